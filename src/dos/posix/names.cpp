// Names in a held directory over POSIX: every call goes through the
// directory's descriptor, never through a path.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace dos {

using host::dirfd;
using host::file;
using host::lookup;

namespace {

// The descriptor of `dir`, where `name` is a single component of it.
int at(int dir, const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return dirfd(dir);
}

}  // namespace

namespace {

// Makes `call` (-1 with errno on failure) once more, for up to ten
// seconds, while it fails as smbnetfs fails for a while: EBUSY, since an
// SMB server removes no file that is open and through FUSE a close
// reaches it only some time after it returned here (or, after a kill,
// after the process ended); EIO, since smbnetfs fails every call for a
// few seconds after it lost its helper process (a writer that it refused
// does that).  A working file is not left for that.  A server that is
// gone fails them all: once one call waited in vain, the others of the
// run do not wait.
template <class Call>
int patient(int dir, int dfd, Call call) {
    static bool invain = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int r = call();
        if (r >= 0) return r;
        if ((errno != EBUSY && errno != EIO) || invain || !host::smbnetfs(dfd, host::dirs[dir].dev))
            return -1;
        if (std::chrono::steady_clock::now() > until) {
            invain = true;
            return -1;
        }
        ::usleep(20000);
    }
}

}  // namespace

int isfile(int dir, const char* name, const fileid& id) {
    const int dfd = at(dir, name);
    if (dfd < 0) return -1;
    struct stat st;
    if (patient(dir, dfd, [&] { return ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW); }) < 0)
        return errno == ENOENT ? 0 : -1;
    return (st.st_dev == id.dev && st.st_ino == id.ino) ? 1 : 0;
}

int access(int dir, const char* name, int amode) {
    const int dfd = at(dir, name);
    if (dfd < 0) return -1;
    if (amode != w_ok) {
        errno = EINVAL;
        return -1;
    }
    return ::faccessat(dfd, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}

int unlink(int dir, const char* name) {
    const int dfd = at(dir, name);
    if (dfd < 0) return -1;
    return patient(dir, dfd, [&] { return ::unlinkat(dfd, name, 0); });
}

int rename(int dir, const char* from, const char* to) {
    const int dfd = at(dir, from);
    if (dfd < 0 || at(dir, to) < 0) return -1;
    return ::renameat(dfd, from, dfd, to);
}

bool onebyone(int dir) {
    const int dfd = dirfd(dir);
    return dfd >= 0 && host::fuseserver(dfd, host::dirs[dir].dev) == "fusefat";
}

bool overopen(int dir) {
    const int dfd = dirfd(dir);
    struct statfs sf;
    if (dfd < 0 || ::fstatfs(dfd, &sf) != 0) return false;
    const auto type = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFUL;
    return type != CIFS_SUPER_MAGIC && type != SMB2_SUPER_MAGIC && type != SMB_SUPER_MAGIC &&
           type != NFS_SUPER_MAGIC && type != FUSE_SUPER_MAGIC;
}

bool moveopen(int dir) {
    const int dfd = dirfd(dir);
    return dfd >= 0 && !host::smbnetfs(dfd, host::dirs[dir].dev);
}

int renamenew(int dir, const char* from, const char* to) {
    const int dfd = at(dir, from);
    if (dfd < 0 || at(dir, to) < 0) return -1;
#ifdef RENAME_NOREPLACE
    if (::renameat2(dfd, from, dfd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
#endif
    // A file system that cannot refuse in the same step: a look first.
    struct stat st;
    if (::fstatat(dfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(dfd, from, dfd, to);
}

int exchange(int dir, const char* a, const char* b) {
    const int dfd = at(dir, a);
    if (dfd < 0 || at(dir, b) < 0) return -1;
#ifdef RENAME_EXCHANGE
    if (::renameat2(dfd, a, dfd, b, RENAME_EXCHANGE) == 0) return 0;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)
        errno = ENOTSUP;
    return -1;
#else
    errno = ENOTSUP;
    return -1;
#endif
}

int link(int handle, int dir, const char* name) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    const int dfd = at(dir, name);
    if (dfd < 0) return -1;
    // Through /proc, which any user may do; where /proc is missing, by the
    // descriptor itself, which needs a privilege.  linkat() never replaces
    // an existing name, nor follows a link that stands there.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", f->fd);
    if (::linkat(AT_FDCWD, self, dfd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(f->fd, "", dfd, name, AT_EMPTY_PATH);
}

}  // namespace dos
