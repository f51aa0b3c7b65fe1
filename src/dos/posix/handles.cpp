// Handles over POSIX: the table of open files, each with a buffer of its
// own while bytes are on their way, and the calls on an open file.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace dos {

using host::bufsize;
using host::retry;

namespace {

// Writes `an` bytes from `a`, then `bn` from `b`, in as few calls as the
// host allows.  0 or -1.
int writeall2(int fd, const char* a, std::size_t an, const char* b, std::size_t bn) {
    while (an > 0) {
        iovec v[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
        ssize_t w = retry([&] { return ::writev(fd, v, 2); });
        if (w < 0) return -1;
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        std::size_t done = static_cast<std::size_t>(w);
        if (done >= an) {
            b += done - an;
            bn -= done - an;
            an = 0;
        } else {
            a += done;
            an -= done;
        }
    }
    return host::writeall(fd, b, bn);
}

}  // namespace

namespace host {

int writeall(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = retry([&] { return ::write(fd, p, n); });
        if (w < 0) return -1;
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}


// A process with threads waits for the end of a grace period each time its
// table of descriptors grows, until no thread can still be reading the old
// one: with eight threads, some 0.16 s over a group that opens 2,000
// descriptors.  The table is grown once, before the first thread starts,
// by a duplicate at the highest number that a full group may need, closed
// at once; the table keeps its size.
void growfds(int fd) {
    static bool grown = false;
    if (grown || fd < 0) return;
    grown = true;
    int want = nhandles + ndirs + 64;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur <= static_cast<rlim_t>(want))
        want = static_cast<int>(rl.rlim_cur) - 1;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, want);
    if (high >= 0) (void)::close(high);
}

bool threaded = false;

bool startthreads(std::thread* t, int n, int* started, int fd, const std::function<void()>& body) {
    sigset_t all, old;
    sigfillset(&all);
    if (::pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return *started > 0;
    growfds(fd);
    for (; *started < n; ++*started) {
        try {
            t[*started] = std::thread(body);
            threaded = true;
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return *started > 0;
}

int hostpath(const char* path, std::string* out) {
    if (hasdrive(path)) {
        errno = ENOENT;
        return -1;
    }
    try {
        out->assign(path);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    std::replace(out->begin(), out->end(), '\\', '/');
    return 0;
}

file files[nhandles];
int lowfree = 0;

void setid(file* f, const struct stat& st) {
    f->id.dev = st.st_dev;
    f->id.ino = st.st_ino;
    f->uid = st.st_uid;
    f->gid = st.st_gid;
    f->idknown = true;
}

int lastlook = -1;
struct stat lastst;

file* lookup(int handle) {
    lastlook = -1;
    if (handle < 0 || handle >= nhandles || files[handle].fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    return &files[handle];
}

namespace {
// Most of the time two buffers are in use, the source's and the copy's;
// more come from the heap, should the caller ever want them.
constexpr int npool = 4;
alignas(4096) char pool[npool][bufsize];
bool pooled[npool];
}  // namespace

int takebuf(file* f) {
    if (f->buf != nullptr) return 0;
    for (int k = 0; k < npool; ++k)
        if (!pooled[k]) {
            pooled[k] = true;
            f->buf = pool[k];
            return 0;
        }
    f->buf = new (std::nothrow) char[bufsize];
    if (f->buf != nullptr) return 0;
    errno = ENOMEM;
    return -1;
}

void dropbuf(file* f) {
    if (f->buf == nullptr) return;
    bool found = false;
    for (int k = 0; k < npool; ++k)
        if (f->buf == pool[k]) {
            pooled[k] = false;
            found = true;
        }
    if (!found) delete[] f->buf;
    f->buf = nullptr;
    f->pos = f->len = 0;
}

int flush(file* f) {
    if (!f->writing || f->len == 0) return 0;
    int r = writeall(f->fd, f->buf, f->len);
    dropbuf(f);
    return r;
}

void setstamp(ftime* ft, const struct stat& st) {
    ft->ft_asec = st.st_atim.tv_sec;
    ft->ft_ansec = st.st_atim.tv_nsec;
    ft->ft_msec = st.st_mtim.tv_sec;
    ft->ft_mnsec = st.st_mtim.tv_nsec;
    ft->ft_csec = st.st_ctim.tv_sec;
    ft->ft_cnsec = st.st_ctim.tv_nsec;
}


}  // namespace host

using host::file;
using host::files;
using host::flush;
using host::aheadmin;
using host::leasesig;
using host::lookup;
using host::nhandles;
using host::setid;
using host::setstamp;
using host::lowfree;
using host::trapped;


// ---- File calls ----

namespace {

// Opens by `call`; where the descriptors ran out while sources still wait
// to be closed, once more after they are.
template <class Call>
int opened(Call call) {
    int fd = retry(call);
    if (fd < 0 && errno == EMFILE && host::drainclose()) fd = retry(call);
    return fd;
}
}  // namespace

int open(int dir, const char* name, int oflag, int pmode) {
    const int dfd = host::dirfd(dir);
    if (dfd < 0) return -1;
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        ((oflag & tmpfile) != 0) != (std::strcmp(name, ".") == 0)) {
        errno = EINVAL;
        return -1;
    }

    // Slots below `lowfree` are all taken.
    int slot = lowfree;
    while (slot < nhandles && files[slot].fd >= 0) ++slot;
    if (slot == nhandles) {
        errno = EMFILE;
        return -1;
    }

    int fd;
    bool writing;
    struct stat st {};
    if (oflag == (rdonly | binary)) {
        // O_NONBLOCK: a FIFO put in the file's place must not stall us; it
        // is refused below like every other file that is not regular.
        // O_NOATIME, where the host lets us (our own file, or root): a file
        // that is only read and then left as it is keeps its access time.
        const int how = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        fd = opened([&] { return ::openat(dfd, name, how | O_NOATIME); });
        if (fd < 0 && errno == EPERM) fd = opened([&] { return ::openat(dfd, name, how); });
        if (fd < 0) return -1;
        int save = 0;
        if (::fstat(fd, &st) < 0)
            save = errno;
        else if (!S_ISREG(st.st_mode))
            save = EINVAL;
        if (save != 0) {
            ::close(fd);
            errno = save;
            return -1;
        }
        writing = false;
    } else if (oflag == (wronly | creat | excl | binary)) {
        // O_EXCL never follows a link and never takes an existing file.
        mode_t mode = static_cast<mode_t>(pmode & (s_iread | s_iwrite));
        fd = retry([&] {
            return ::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (fd < 0) return -1;
        writing = true;
    } else if (oflag == (wronly | append | binary)) {
        fd = opened([&] {
            return ::openat(dfd, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        });
        if (fd < 0) return -1;
        if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
            const int save = S_ISREG(st.st_mode) ? errno : EINVAL;
            ::close(fd);
            errno = save;
            return -1;
        }
        writing = true;
    } else if (oflag == (wronly | tmpfile | binary)) {
        mode_t mode = static_cast<mode_t>(pmode & (s_iread | s_iwrite));
        fd = opened([&] { return ::openat(dfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode); });
        if (fd < 0) {
            // Kernels and file systems without unnamed files answer in
            // more than one way.
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS)
                errno = ENOTSUP;
            return -1;
        }
        writing = true;
    } else {
        errno = EINVAL;
        return -1;
    }

    file& f = files[slot];
    f.leased = false;
    f.held = false;
    f.leasestknown = false;
    f.wanted = 0;
    f.fd = fd;
    f.writing = writing;
    f.pos = f.len = 0;
    f.at = 0;
    f.eof = false;
    f.ahead = false;
    f.fresh = true;
    f.gave = false;
    f.dosgiven = file::nodos;
    f.size = writing ? 0 : static_cast<long long>(st.st_size);
    f.idknown = f.stampknown = !writing;
    if (!writing) {
        setid(&f, st);
        setstamp(&f.stamp, st);
        f.csec = st.st_ctim.tv_sec;
        f.cnsec = st.st_ctim.tv_nsec;
    }
    lowfree = slot + 1;
    return slot;
}

int read(int handle, void* buf, unsigned n) {
    const char* p;
    const int r = readp(handle, &p, n);
    if (r > 0) std::memcpy(buf, p, static_cast<std::size_t>(r));
    return r;
}

int readp(int handle, const char** buf, unsigned n) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    // What the last call lent is given back.
    if (f->buf != nullptr && f->pos == f->len) dropbuf(f);
    f->stampknown = false;  // a read may move the access time
    if (trapped != 0) {
        errno = EINTR;
        return -1;
    }
    if (f->wanted != 0) {
        errno = EAGAIN;
        return -1;
    }
    if (f->writing) {
        errno = EBADF;
        return -1;
    }
    if (f->pos == f->len && f->eof) {
        // The end, all of it taken: the reader is free for the next file,
        // while this one may wait in a group for its rename.
        if (f->ahead) {
            host::ahead::stop();
            f->ahead = false;
        }
        return 0;
    }
    // The first read of a large file hands the file to the reader, once
    // what waits in the buffer is taken.
    if (f->fresh && f->pos == f->len && !host::ahead::busy() && f->size - f->at >= aheadmin &&
        host::ahead::start(f->fd, static_cast<off_t>(f->at)))
        f->ahead = true;
    if (f->pos == f->len) f->fresh = false;
    if (f->ahead) {
        ssize_t r = host::ahead::lend(buf, n, &f->eof);
        if (r == 0) {
            host::ahead::stop();
            f->ahead = false;
        }
        return r < 0 ? -1 : static_cast<int>(r);
    }
    if (f->pos == f->len) {
        if (takebuf(f) < 0) return -1;
        ssize_t r = retry([&] { return ::read(f->fd, f->buf, bufsize); });
        if (r < 0) return -1;
        f->at += r;
        f->pos = 0;
        f->len = static_cast<std::size_t>(r);
        f->eof = f->len < bufsize;
        if (r == 0) {
            dropbuf(f);
            return 0;
        }
    }
    std::size_t take = std::min<std::size_t>(n, f->len - f->pos);
    *buf = f->buf + f->pos;
    f->pos += take;
    return static_cast<int>(take);
}

long long lseek(int handle, long long offset, int fromwhere) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (fromwhere != seek_set || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (f->writing) {
        if (flush(f) < 0) return -1;
    } else {
        if (f->ahead) {
            host::ahead::stop();
            f->ahead = false;
        }
        dropbuf(f);
        f->eof = false;
        f->fresh = true;
    }
    off_t r = ::lseek(f->fd, static_cast<off_t>(offset), SEEK_SET);
    if (r < 0) return -1;
    f->at = r;
    return r;
}

int write(int handle, const void* buf, unsigned n) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (trapped != 0) {
        errno = EINTR;
        return -1;
    }
    if (!f->writing) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    if (n >= bufsize / 2) {
        // A large block is not copied either: it goes out at once, after
        // what waits, in one call.
        const int r = writeall2(f->fd, f->buf, f->len, p, n);
        dropbuf(f);
        return r < 0 ? -1 : static_cast<int>(n);
    }
    std::size_t left = n;
    while (left > 0) {
        if (takebuf(f) < 0) return -1;
        std::size_t put = std::min(left, bufsize - f->len);
        std::memcpy(f->buf + f->len, p, put);
        f->len += put;
        p += put;
        left -= put;
        if (f->len == bufsize && flush(f) < 0) return -1;
    }
    return static_cast<int>(n);
}

int close(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->ahead) {
        host::ahead::stop();
        f->ahead = false;
    }
    int r = flush(f);
    int save = errno;
    // No retry of close() on EINTR: on Linux the descriptor is gone anyway.
    if (::close(f->fd) < 0 && r == 0) {
        r = -1;
        save = errno;
    }
    f->fd = -1;
    f->leased = f->held = false;
    dropbuf(f);
    lowfree = std::min(lowfree, handle);
    errno = save;
    return r;
}

long long filelength(int handle, ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    struct stat st;
    if (::fstat(f->fd, &st) < 0) return -1;
    if (ft != nullptr) setstamp(ft, st);
    host::lastlook = handle;
    host::lastst = st;
    return static_cast<long long>(st.st_size);
}

int commit(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (flush(f) < 0) return -1;
    return ::fsync(f->fd);
}

bool operator==(const ftime& a, const ftime& b) {
    return a.ft_asec == b.ft_asec && a.ft_ansec == b.ft_ansec && a.ft_msec == b.ft_msec &&
           a.ft_mnsec == b.ft_mnsec;
}

int getftime(int handle, ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->stampknown) {
        *ft = f->stamp;
        return 0;
    }
    struct stat st;
    if (::fstat(f->fd, &st) < 0) return -1;
    setstamp(ft, st);
    return 0;
}

int setftime(int handle, const ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    f->stampknown = false;
    // Bytes still in the buffer would move the modification time again
    // when they reach the file, so they go first.
    if (flush(f) < 0) return -1;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(ft->ft_asec);
    ts[0].tv_nsec = ft->ft_ansec;
    ts[1].tv_sec = static_cast<time_t>(ft->ft_msec);
    ts[1].tv_nsec = ft->ft_mnsec;
    return ::futimens(f->fd, ts);
}


bool operator==(const fileid& a, const fileid& b) { return a.dev == b.dev && a.ino == b.ino; }

int getfid(int handle, fileid* id) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (!f->idknown) {
        struct stat st;
        if (::fstat(f->fd, &st) < 0) return -1;
        setid(f, st);
    }
    *id = f->id;
    return 0;
}

}  // namespace dos
