// Directories over POSIX: held open once they were looked up, and flushed.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace dos {

using host::dirs;
using host::file;
using host::hostpath;
using host::lookup;
using host::ndirs;
using host::nhandles;
using host::retry;

namespace host {

dir dirs[ndirs];

int dirfd(int d) {
    lastlook = -1;  // a call on a name comes between
    if (d < 0 || d >= ndirs || dirs[d].refs <= 0) {
        errno = EBADF;
        return -1;
    }
    return dirs[d].fd;
}

void fsyncall(const int* fds, int n, int* errs, bool regular) {
    // The flushes are issued from several threads at once, so that the
    // file system can commit them together, and each still answers for
    // its own file.  That pays only where a flush waits for a disk: the
    // first one is made alone, and only when it took long do the threads
    // come (on tmpfs they would cost more than all the flushes).  Threads
    // that cannot be had leave their share to the ones that could.
    std::atomic<int> next{0};
    auto one = [&](int i) {
        if (fds[i] < 0) return;
        int r;
        do r = ::fsync(fds[i]);
        while (r < 0 && errno == EINTR);
        if (r < 0) errs[i] = errno;
    };
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < n;) one(i);
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (n > 0) one(next.fetch_add(1));
    const bool slow = std::chrono::steady_clock::now() - t0 > std::chrono::microseconds(50);
    // Where a flush waits for the disk, every file's writing is started
    // first, so that the disk has all of them at once and the flushes that
    // follow mostly wait for the journal's commit, which they share.  Its
    // failure is none of ours: the flush reports what matters.
    if (slow && regular)
        for (int i = next.load(); i < n; ++i)
            if (fds[i] >= 0) (void)::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
    constexpr int nflushers = 64;
    std::thread helpers[nflushers - 1];
    int started = 0;
    sigset_t all, old;
    sigfillset(&all);
    if (slow && n > 2 && ::pthread_sigmask(SIG_SETMASK, &all, &old) == 0) {
        host::growfds(fds[0]);
        for (; started < nflushers - 1 && started < n - 2; ++started) {
            try {
                helpers[started] = std::thread(work);
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    work();
    for (int k = 0; k < started; ++k) helpers[k].join();
}

}  // namespace host

ffblk::~ffblk() {
    if (ff_dir >= 0) (void)closedir(ff_dir);
}

int opendir(const char* path) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    if (host.empty()) host = ".";
    // One directory seen through two mounts (a bind mount, read-only, of a
    // writable one) is two directories here: what is refused through one
    // must not be done through the other.
    const unsigned want = STATX_TYPE | STATX_INO | STATX_MNT_ID;
    const auto same = [](const host::dir& d, const struct statx& sx) {
        const std::uint64_t mnt = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
        return d.refs > 0 && d.dev == makedev(sx.stx_dev_major, sx.stx_dev_minor) &&
               d.ino == sx.stx_ino && d.mnt == mnt;
    };
    // Files named one by one look their directory up again and again: where
    // it is held already, a look at the path finds it without opening it
    // once more (the open would only be closed again).
    bool held = false;
    for (int d = 0; d < ndirs && !held; ++d) held = dirs[d].refs > 0;
    struct statx sx;
    if (held && ::statx(AT_FDCWD, host.c_str(), 0, want, &sx) == 0 && S_ISDIR(sx.stx_mode))
        for (int d = 0; d < ndirs; ++d)
            if (same(dirs[d], sx)) {
                ++dirs[d].refs;
                return d;
            }
    const auto call = [&] { return ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
    int fd = retry(call);
    if (fd < 0 && errno == EMFILE && host::drainclose()) fd = retry(call);
    if (fd < 0) return -1;
    if (::statx(fd, "", AT_EMPTY_PATH, want, &sx) < 0) {
        const int save = errno;
        ::close(fd);
        errno = save;
        return -1;
    }
    int slot = -1;
    for (int d = 0; d < ndirs; ++d) {
        if (same(dirs[d], sx)) {
            ::close(fd);
            ++dirs[d].refs;
            return d;
        }
        if (dirs[d].refs == 0 && slot < 0) slot = d;
    }
    if (slot < 0) {
        ::close(fd);
        errno = EMFILE;
        return -1;
    }
    dirs[slot].fd = fd;
    dirs[slot].dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    dirs[slot].ino = sx.stx_ino;
    dirs[slot].mnt = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
    dirs[slot].refs = 1;
    return slot;
}

int dupdir(int d) {
    if (host::dirfd(d) < 0) return -1;
    ++dirs[d].refs;
    return 0;
}

int getdid(int d, fileid* id) {
    if (host::dirfd(d) < 0) return -1;
    id->dev = dirs[d].dev;
    id->ino = dirs[d].ino;
    return 0;
}

int closedir(int d) {
    if (host::dirfd(d) < 0) return -1;
    if (--dirs[d].refs > 0) return 0;
    const int fd = dirs[d].fd;
    dirs[d] = host::dir{};
    return ::close(fd);
}

int commitdir(int d) {
    int err = 0;
    return commitdirs(&d, 1, &err);
}

int commitdirs(const int* ds, int n, int* errs) {
    if (n < 0 || n > ndirs) {
        errno = EINVAL;
        return -1;
    }
    int fds[ndirs] = {};
    for (int i = 0; i < n; ++i) {
        errs[i] = 0;
        fds[i] = host::dirfd(ds[i]);
        if (fds[i] < 0) errs[i] = errno;
    }
    host::fsyncall(fds, n, errs, false);
    int r = 0;
    for (int i = 0; i < n; ++i) {
        // A file system that cannot flush a directory says EINVAL: the
        // renames are then as durable as that file system makes them.
        if (errs[i] == EINVAL && fds[i] >= 0) errs[i] = 0;
        if (errs[i] != 0) {
            errno = errs[i];
            r = -1;
        }
    }
    return r;
}

int commitall(const int* handles, int n, int* errs) {
    if (n < 0 || n > nhandles) {
        errno = EINVAL;
        return -1;
    }
    int fds[nhandles] = {};
    for (int i = 0; i < n; ++i) {
        fds[i] = -1;
        errs[i] = 0;
        file* f = lookup(handles[i]);
        if (f == nullptr || host::flush(f) < 0)
            errs[i] = errno;
        else
            fds[i] = f->fd;
    }
    host::fsyncall(fds, n, errs, true);
    for (int i = 0; i < n; ++i)
        if (errs[i] != 0) {
            errno = errs[i];
            return -1;
        }
    return 0;
}

}  // namespace dos
