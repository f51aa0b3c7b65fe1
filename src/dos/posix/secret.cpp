// The user's own key over POSIX: a file that only the user may read, under
// the user's state directory.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace dos {

using host::retry;

namespace {

// $XDG_STATE_HOME, or .local/state under the home.
bool statedir(std::string* out) {
    const char* x = std::getenv("XDG_STATE_HOME");
    if (x != nullptr && x[0] == '/') {
        *out = x;
        return true;
    }
    const char* h = std::getenv("HOME");
    if (h == nullptr || h[0] != '/') {
        const passwd* pw = ::getpwuid(::geteuid());
        h = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (h == nullptr || h[0] != '/') return false;
    *out = std::string(h) + "/.local/state";
    return true;
}

// Makes every directory of the absolute `path` that is missing, private.
void makepath(const std::string& path) {
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string p = path.substr(0, at);
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return;
        if (at == std::string::npos) return;
    }
}

// Whether the look `st` is of something that only this user may write:
// its own, with no write for group or others.
bool private_to_us(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the key `key` of `dfd`: 0, or -1.  A file of another owner, of
// more than one name, or that group or others may read or write is no
// key of ours: anyone could know it.
int readkey(int dfd, unsigned char* key) {
    const int fd = retry([&] { return ::openat(dfd, "key", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return errno == ELOOP ? (errno = EPERM, -1) : -1;
    struct stat st;
    int r = -1;
    if (::fstat(fd, &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
            (st.st_mode & 077) != 0 || st.st_size != secretlen)
            errno = EPERM;
        else if (retry([&] { return ::read(fd, key, secretlen); }) == secretlen)
            r = 0;
        else if (errno == 0)
            errno = EIO;
    }
    const int save = errno;
    ::close(fd);
    errno = save;
    return r;
}

// Makes the key of `dfd`: written in full and flushed under a name of
// this process's own, then linked to `key`, which never replaces one
// that another process made meanwhile.  0 or -1.
int makekey(int dfd) {
    unsigned char k[secretlen];
    if (retry([&] { return ::getrandom(k, sizeof k, 0); }) != static_cast<ssize_t>(sizeof k)) return -1;
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, "key.%ld", static_cast<long>(::getpid()));
    (void)::unlinkat(dfd, tmp, 0);
    const int fd = retry([&] { return ::openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0) return -1;
    int r = host::writeall(fd, reinterpret_cast<const char*>(k), sizeof k) == 0 &&
                    retry([&] { return ::fsync(fd); }) == 0
                ? 0
                : -1;
    int save = errno;
    if (::close(fd) != 0 && r == 0) {
        r = -1;
        save = errno;
    }
    if (r == 0 && ::linkat(dfd, tmp, dfd, "key", 0) != 0 && errno != EEXIST) {
        r = -1;
        save = errno;
    }
    (void)::unlinkat(dfd, tmp, 0);
    // The name, made or found, is on stable storage before the key is used.
    if (r == 0 && retry([&] { return ::fsync(dfd); }) != 0) {
        r = -1;
        save = errno;
    }
    errno = save;
    return r;
}

}  // namespace

int secret(unsigned char* key, bool make) {
    std::string dir;
    try {
        if (!statedir(&dir)) {
            errno = ENOENT;
            return -1;
        }
        dir += "/unctrlz";
        if (make) makepath(dir);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    const int dfd = retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (dfd < 0) return errno == ELOOP || errno == ENOTDIR ? (errno = EPERM, -1) : -1;
    struct stat st;
    int r = ::fstat(dfd, &st);
    if (r == 0 && !private_to_us(st)) {
        errno = EPERM;
        r = -1;
    }
    if (r == 0) {
        r = readkey(dfd, key);
        if (r < 0 && errno == ENOENT && make && makekey(dfd) == 0) r = readkey(dfd, key);
    }
    const int save = errno;
    ::close(dfd);
    errno = save;
    return r;
}

}  // namespace dos
