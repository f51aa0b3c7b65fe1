// Leases over Linux: a source that is being copied is held so that
// another program that opens it for writing waits, and we learn of it.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>

namespace dos {

using host::file;
using host::lookup;
using host::leasesig;
using host::retry;

namespace {

bool nfs(int fd) {
    struct statfs sf;
    return ::fstatfs(fd, &sf) == 0 && sf.f_type == NFS_SUPER_MAGIC;
}

}  // namespace

int lease(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->writing || f->ahead) {
        errno = EINVAL;
        return -1;
    }
    if (leasesig == 0 || f->leased) return 0;
    // A writer that opens the file after this point waits for us, and the
    // kernel tells us by the lease signal, which must be chosen before the
    // lease exists.  The lease is refused while any process has the file
    // open for writing: what it writes would go to the file that the copy
    // replaces.  The handle counts as leased before the lease is asked
    // for: the kernel signals a writer's open as soon as the lease exists,
    // which may be before the call that made it returns, and a signal for
    // a handle not yet marked would be lost.  One that came meanwhile is
    // taken as a refusal.
    f->wanted = 0;
    f->leased = true;
    if (::fcntl(f->fd, F_SETSIG, leasesig) != 0 || ::fcntl(f->fd, F_SETLEASE, F_RDLCK) != 0) {
        const int save = errno;
        f->leased = false;
        f->wanted = 0;
        errno = save;
        // An NFS 4 client grants a lease only while the server lent it the
        // file (a delegation), which the server gives as it sees fit: a
        // refusal there says nothing of a writer, and the file goes on as
        // on a file system without leases.
        if (errno == EAGAIN && !nfs(f->fd)) return -1;
    }
    if (f->wanted != 0) {
        errno = EAGAIN;
        return -1;
    }

    // What was written before the lease, since the file was opened, shows
    // in its length and times; and what was read before it is read again,
    // for a file system that moves no time on a write (FAT through FUSE).
    struct stat st;
    if (::fstat(f->fd, &st) < 0) return -1;
    if (st.st_size != f->size || st.st_mtim.tv_sec != f->stamp.ft_msec ||
        st.st_mtim.tv_nsec != f->stamp.ft_mnsec || st.st_ctim.tv_sec != f->csec ||
        st.st_ctim.tv_nsec != f->cnsec) {
        errno = EAGAIN;
        return -1;
    }
    f->leasest = st;
    f->leasestknown = true;
    if (f->len > 0) {
        const long long at = f->at - static_cast<long long>(f->len);
        ssize_t r = retry([&] { return ::pread(f->fd, f->buf, f->len, static_cast<off_t>(at)); });
        if (r < 0) return -1;
        if (static_cast<std::size_t>(r) != f->len) {
            errno = EAGAIN;
            return -1;
        }
    }
    return 0;
}

int unlease(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (!f->leased) return 0;
    // Without the lease, a writer's wish means nothing to us any more:
    // the file reads as any other.
    f->leased = f->held = false;
    f->wanted = 0;
    return ::fcntl(f->fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : -1;
}

int hold(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->leased || leasesig == 0) {
        errno = f->leased ? EINVAL : ENOLCK;
        return -1;
    }
    // A write lease is granted only where no other descriptor has the file
    // open, for reading or for writing, whatever ours is; as in lease(),
    // the handle counts as leased before the lease exists.
    f->wanted = 0;
    f->leased = true;
    f->held = true;
    if (::fcntl(f->fd, F_SETSIG, leasesig) == 0 && ::fcntl(f->fd, F_SETLEASE, F_WRLCK) == 0)
        return 1;
    const int save = errno;
    f->leased = f->held = false;
    f->wanted = 0;
    if (save == EAGAIN || save == EBUSY) return 0;
    errno = ENOLCK;
    return -1;
}

bool disturbed(int handle) {
    file* f = lookup(handle);
    if (f == nullptr || f->wanted != 0) return true;
    if (!f->leased) return false;
    // The lease itself says at once when a writer waits for it: its type
    // goes to F_UNLCK while the break is under way.  The signal that says
    // the same may come later, or be taken by another thread.
    const int type = ::fcntl(f->fd, F_GETLEASE);
    if (type == (f->held ? F_WRLCK : F_RDLCK)) return false;
    f->wanted = 1;
    return true;
}

int disturbances() { return host::wants; }

}  // namespace dos
