// The directory search over POSIX: one pass over the directory, every
// match collected and sorted before the first is handed out.
#include "dos/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace dos {

using host::hasdrive;
using host::hostpath;
using host::issep;
using host::retry;

namespace {

bool regular(int dirfd, const dirent* e) {
#ifdef DT_REG
    if (e->d_type == DT_REG) return true;
    if (e->d_type != DT_UNKNOWN) return false;
#endif
    struct stat st;
    return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names of a file's extended attributes, each NUL-terminated; empty

}  // namespace

int findfirst(const char* spec, ffblk* ff, int attrib) {
    ff->ff_found.clear();
    ff->ff_next = 0;
    ff->ff_name = nullptr;
    if (attrib != 0) {
        errno = EINVAL;
        return -1;
    }

    // The directory and the pattern are cut where fnsplit() cuts them, so
    // that the caller's merge of its split with a found name names the
    // file that was found.
    const char* p = spec;
    while (*p == ' ') ++p;
    if (hasdrive(p)) {
        errno = ENOENT;
        return -1;
    }
    const char* last = p;
    for (const char* q = p; *q != '\0'; ++q)
        if (issep(*q)) last = q + 1;
    const std::string_view pattern(last);
    const bool nodir = last == p;
    if (pattern.empty()) {
        errno = ENOENT;
        return -1;
    }

    int save = 0;
    try {
        std::string dir;
        if (nodir)
            dir = ".";
        else if (hostpath(std::string(p, last).c_str(), &dir) < 0)
            return -1;

        int dfd = retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (dfd < 0) return -1;
        DIR* d = ::fdopendir(dfd);
        if (d == nullptr) {
            save = errno;
            ::close(dfd);
            errno = save;
            return -1;
        }

        const bool wild = haswild(pattern);
        bool exact = false, exactregular = false;
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (!wild && name == pattern) {
                exact = true;
                exactregular = regular(dfd, e);
                break;
            }
            if (!match(pattern, name)) continue;
            // A name that a path cannot carry: `\` would split it, and a
            // drive-like start would be taken for a drive.
            if (name.find('\\') != std::string_view::npos) continue;
            if (nodir && hasdrive(e->d_name)) continue;
            if (!regular(dfd, e)) continue;
            ff->ff_found.emplace_back(name);
            errno = 0;
        }
        save = errno;
        ::closedir(d);
        if (save != 0) {
            ff->ff_found.clear();
            errno = save;
            return -1;
        }
        if (exact) {
            ff->ff_found.clear();
            if (exactregular) ff->ff_found.emplace_back(pattern);
        }
        std::sort(ff->ff_found.begin(), ff->ff_found.end());
    } catch (const std::bad_alloc&) {
        ff->ff_found.clear();
        errno = ENOMEM;
        return -1;
    }
    return findnext(ff);
}

int findnext(ffblk* ff) {
    if (ff->ff_next >= ff->ff_found.size()) {
        ff->ff_name = nullptr;
        errno = ENOENT;
        return -1;
    }
    ff->ff_name = ff->ff_found[ff->ff_next++].c_str();
    return 0;
}

}  // namespace dos
