// Path split and merge.  Pure: no I/O.
#include <cstring>

#include "dos/dos.hpp"

namespace dos {

namespace {

bool issep(char c) { return c == '\\' || c == '/'; }

// A null out skips this part; otherwise it needs room for n + 1 bytes.
void put(char* out, const char* from, std::size_t n) {
    if (out == nullptr) return;
    std::memcpy(out, from, n);
    out[n] = '\0';
}

}  // namespace

void fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
    std::size_t d = (path[0] != '\0' && path[1] == ':') ? 2 : 0;
    put(drive, path, d);
    path += d;

    const char* file = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (issep(*p)) file = p + 1;
    put(dir, path, static_cast<std::size_t>(file - path));

    // The search starts at file, so a dot in a directory name does not count. The last dot cuts:
    // a.tar.gz gives a.tar and .gz, while .rc gives an empty name.
    const char* dot = std::strrchr(file, '.');
    if (dot == nullptr) dot = file + std::strlen(file);
    put(name, file, static_cast<std::size_t>(dot - file));
    put(ext, dot, std::strlen(dot));
}

void fnmerge(char* out, const char* drive, const char* dir, const char* name,
             const char* ext) {
    if (drive != nullptr && drive[0] != '\0') {
        *out++ = drive[0];
        *out++ = ':';
    }
    if (dir != nullptr && dir[0] != '\0') {
        std::size_t n = std::strlen(dir);
        std::memcpy(out, dir, n);
        out += n;
        // A directory from fnsplit() already ends in its separator and gets no second one.
        if (!issep(dir[n - 1])) *out++ = '/';
    }
    // No dot is put in between, so ext must bring its own.
    for (const char* s : {name, ext}) {
        if (s == nullptr) continue;
        std::size_t n = std::strlen(s);
        std::memcpy(out, s, n);
        out += n;
    }
    *out = '\0';
}

}  // namespace dos
