// libFuzzer target for the matcher.  The input is a pattern and a name,
// cut at the first NUL.  Beyond crashes and undefined behaviour, it checks
// properties that a broken matcher fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.hpp"
#include "reference.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// `s` with each character put in the first or the last letter of its case
// class (its folded form, or another that folds to it).
std::string othercase(std::string_view s, bool last) {
    std::string r;
    for (ref::ch c : ref::decode(s)) {
        const std::vector<ref::ch> v = ref::sameletter(c);
        ref::encode(last ? v.back() : v.front(), &r);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = in.find('\0');
    const std::string_view pattern = in.substr(0, cut);
    const std::string_view name = cut == std::string_view::npos ? in : in.substr(cut + 1);

    // The program's matcher agrees with the one written from the rules.
    require(dos::match(pattern, name) == ref::match(pattern, name));

    for (std::string_view s : {pattern, name}) {
        if (s.empty()) continue;
        // A name matches itself as a pattern, in any case, when it has no
        // wildcard and neither begins nor ends with a dot (trailing dots of
        // a pattern are dropped).
        if (!dos::haswild(s) && s.front() != '.' && s.back() != '.') {
            require(dos::match(s, s));
            for (bool last : {false, true}) {
                require(dos::match(othercase(s, last), s));
                require(dos::match(s, othercase(s, last)));
            }
        }
        // `*` and `*.*` take every name that does not begin with a dot.
        require(dos::match("*", s) && dos::match("*.*", s));
        require(dos::dotfile("*", s) == (s.front() == '.'));
    }
    return 0;
}
