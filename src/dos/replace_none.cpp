// Giving an unnamed copy its file's name in place of the file, where the
// host's links cannot replace a name: the caller links and exchanges.
#include <cerrno>

#include "dos/dos.hpp"

namespace dos {

int replace(int, int, const char*) {
    errno = ENOTSUP;
    return -1;
}

}  // namespace dos
