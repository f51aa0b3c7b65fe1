// libFuzzer target for the path split and merge.  Buffers are exactly as
// large as the contracts say, so that AddressSanitizer sees any write past
// them.  The input is a path up to its first NUL; after a NUL, the four
// parts of a merge, cut by 0x01.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool issep(char c) { return c == '/' || c == '\\'; }

void split(const std::string& path) {
    const std::size_t n = path.size() + 1;
    char drive[3];
    std::unique_ptr<char[]> dir(new char[n]), name(new char[n]), ext(new char[n]);
    dos::fnsplit(path.c_str(), drive, dir.get(), name.get(), ext.get());
    const std::string_view d(drive), di(dir.get()), na(name.get()), ex(ext.get());

    require(d.empty() || (d.size() == 2 && d[1] == ':'));
    require(di.empty() || issep(di.back()));
    for (char c : std::string(na) + std::string(ex)) require(!issep(c));
    require(ex.empty() || (ex[0] == '.' && ex.find('.', 1) == std::string_view::npos));
    require(!ex.empty() || na.find('.') == std::string_view::npos);

    // Merged again, the parts give the path back, blanks and all.
    std::unique_ptr<char[]> out(new char[d.size() + di.size() + na.size() + ex.size() + 3]);
    dos::fnmerge(out.get(), drive, dir.get(), name.get(), ext.get());
    require(out.get() == path);

    // Null outputs are allowed.
    dos::fnsplit(path.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void merge(const std::vector<std::string>& part) {
    std::size_t sum = 0;
    for (const auto& p : part) sum += p.size();
    std::unique_ptr<char[]> out(new char[sum + 3]);
    dos::fnmerge(out.get(), part[0].c_str(), part[1].c_str(), part[2].c_str(), part[3].c_str());
    std::string want;
    if (!part[0].empty()) want += std::string{part[0][0], ':'};
    want += part[1];
    if (!part[1].empty() && !issep(part[1].back())) want += '/';
    want += part[2] + part[3];
    require(out.get() == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = in.find('\0');
    split(in.substr(0, cut));
    if (cut == std::string::npos) return 0;

    std::vector<std::string> part(4);
    std::size_t i = 0;
    for (char c : in.substr(cut + 1)) {
        if (c == '\x01' && i < 3)
            ++i;
        else if (c != '\0')
            part[i] += c;
    }
    merge(part);
    return 0;
}
