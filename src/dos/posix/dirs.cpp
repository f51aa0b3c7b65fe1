// Directories over POSIX: held open once they were looked up, and flushed.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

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

bool ondisk(int fd) {
    struct statfs sf;
    return ::fstatfs(fd, &sf) == 0 && ondisk(sf);
}

bool ondisk(const struct statfs& sf) {
    switch (sf.f_type) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

void fsyncall(const int* fds, int n, int* errs, bool regular, const std::function<void(int)>& each) {
    // The flushes are issued from several threads at once, so that the
    // file system can commit them together, and each still answers for
    // its own file.  That pays only where a flush waits for a disk: on a
    // file system known to be on one the threads come at once; on any
    // other the first flush is made alone, and only when it took long do
    // they come (on tmpfs they would cost more than all the flushes).
    // One thread for every eight flushes, 64 at most: a thread costs
    // some 75 us to start here, and once every copy's writing has been
    // started a flush is short, so that for a group of fifty, eight
    // threads were faster than fifty.  Threads that cannot be had leave
    // their share to the ones that could.
    //
    // With threads, the caller makes no flush itself: it takes the files
    // in order as their flushes end and hands each to `each`, so that what
    // it does with one (the rename) goes on beside the flushes of the
    // next ones, which would otherwise all wait for the slowest.
    std::atomic<int> next{0};
    std::mutex m;
    std::condition_variable ended;
    std::vector<char> over;  // the flushes that ended, under m
    bool pipelined = false;
    auto one = [&](int i) {
        int r = 0;
        if (fds[i] >= 0) {
            do r = ::fsync(fds[i]);
            while (r < 0 && errno == EINTR);
        }
        const int e = r < 0 ? errno : 0;
        if (!pipelined) {
            if (e != 0) errs[i] = e;
            return;
        }
        {
            std::lock_guard<std::mutex> g(m);
            if (e != 0) errs[i] = e;
            over[i] = 1;
        }
        ended.notify_one();
    };
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < n;) one(i);
    };
    int done = 0;  // the files handed to `each`
    bool slow = n > 0 && ondisk(fds[0]);
    if (!slow && n > 0) {
        const auto t0 = std::chrono::steady_clock::now();
        one(next.fetch_add(1));
        slow = std::chrono::steady_clock::now() - t0 > std::chrono::microseconds(50);
        if (each) each(done++);
    }
    // Where a flush waits for the disk, every file's writing is started
    // first, so that the disk has all of them at once and the flushes that
    // follow mostly wait for the journal's commit, which they share.  Its
    // failure is none of ours: the flush reports what matters.
    if (slow && regular)
        for (int i = next.load(); i < n; ++i)
            if (fds[i] >= 0) (void)::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
    constexpr int nflushers = 64;
    std::thread helpers[nflushers];
    const int left = n - next.load();
    int want = std::min(nflushers - 1, left / 8);
    if (each && slow && left >= 8) {
        // The caller waits for the files in order: one more thread makes
        // the flushes it would have made.  Not for a few files, which
        // have nothing to gain from it that would pay for a thread.
        ++want;
        try {
            over.assign(static_cast<std::size_t>(n), 0);
            pipelined = true;
        } catch (const std::bad_alloc&) {
        }
        // Without the record of which flushes ended, the caller could not
        // tell when to go on: it flushes the files itself.
        if (!pipelined) want = 0;
    }
    int started = 0;
    sigset_t all, old;
    sigfillset(&all);
    if (slow && want > 0 && ::pthread_sigmask(SIG_SETMASK, &all, &old) == 0) {
        host::growfds(fds[0]);
        for (; started < want; ++started) {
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
    if (pipelined && started > 0) {
        for (; done < n; ++done) {
            {
                std::unique_lock<std::mutex> g(m);
                ended.wait(g, [&] { return over[static_cast<std::size_t>(done)] != 0; });
            }
            each(done);
        }
    } else if (each) {
        // Without a thread (none could be had, or none pays), the caller
        // flushes the files itself, and hands each on once it is flushed.
        pipelined = false;
        for (int i; (i = next.fetch_add(1)) < n;) {
            one(i);
            each(i);
        }
    } else {
        work();
    }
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
    // On btrfs the directory's flush is not enough: it writes the new
    // names to the file system's log, and the log's replay after a crash
    // can bring those names back over empty files (seen with Debian 12's
    // kernel, on files that another kernel wrote), although each copy was
    // flushed before it took its name.  A commit of the file system's
    // transaction (syncfs) makes the names durable with the data they
    // name, and leaves nothing to replay.  Once for each file system.
    dev_t synced[ndirs];
    int nsynced = 0;
    for (int i = 0; i < n; ++i) {
        struct statfs sf;
        struct stat st;
        if (fds[i] < 0 || ::fstatfs(fds[i], &sf) != 0 || sf.f_type != BTRFS_SUPER_MAGIC ||
            ::fstat(fds[i], &st) != 0)
            continue;
        int j = 0;
        while (j < nsynced && synced[j] != st.st_dev) ++j;
        if (j == nsynced) {
            if (::syncfs(fds[i]) != 0) errs[i] = errno;
            synced[nsynced++] = st.st_dev;
        }
        fds[i] = -1;
    }
    host::fsyncall(fds, n, errs, false, nullptr);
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

int commitall(const int* handles, int n, int* errs) { return commitall(handles, n, errs, nullptr); }

int commitall(const int* handles, int n, int* errs, const std::function<void(int)>& each) {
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
    host::fsyncall(fds, n, errs, true, each);
    for (int i = 0; i < n; ++i)
        if (errs[i] != 0) {
            errno = errs[i];
            return -1;
        }
    return 0;
}

}  // namespace dos
