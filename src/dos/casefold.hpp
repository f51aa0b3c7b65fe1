// Unicode's simple case folding, as a table that the build makes from
// Unicode's own CaseFolding.txt (see cmake/casefold.cmake).  Pure data.
#pragma once

#include <cstddef>

namespace dos {

struct foldpair {
    char32_t from, to;
};

// Every code point that simple case folding (CaseFolding.txt's status C
// and S) changes, with the one it becomes, in ascending order of `from`;
// every other code point folds to itself.
extern const foldpair foldtable[];
extern const std::size_t foldcount;

}  // namespace dos
