// The file calls over POSIX: handles with buffers of their own, reading
// ahead, stamps, identities and names.
#include "dos/host.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace dos {

namespace {

using host::bufsize;
using host::retry;

// ---- Reading ahead ----
//
// A large file is read by a second thread a few blocks ahead of the
// caller: while the caller filters one block and writes it out, the host
// is already copying the next ones in, so that reading and writing go on
// at the same time on two processors.  On a file of a gigabyte on tmpfs
// that saved some 8% of the time.  Small files are read as before: a thread
// costs more than it saves there.  One file at a time has the reader; the
// thread ends when its file is closed.
//
// The thread only reads, with pread() into slots of its own, and blocks
// every signal, so that a trapped signal reaches the main thread as before.
// Its failures reach the caller in order, at the block where they happened.
constexpr long long aheadmin = 8 << 20;

class reader {
public:
    // Starts reading `fd` from offset `off`: true, or false (no thread
    // could be started) for the caller to read it itself.
    bool start(int fd, off_t off) {
        fd_ = fd;
        from_ = off;
        head_ = tail_ = 0;
        pos_ = 0;
        lent_ = false;
        stopping_ = false;
        sigset_t all, old;
        sigfillset(&all);
        if (::pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return false;
        bool ok = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            ok = false;
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    // Like read(2) of up to `n` bytes, without a copy: `*p` points at the
    // bytes in their slot, which stays the caller's until the next call.  A
    // short count marks the end of the file, as `*eof` says.
    ssize_t lend(const char** p, std::size_t n, bool* eof) {
        std::unique_lock<std::mutex> g(m_);
        if (lent_) {
            lent_ = false;
            ++tail_;
            room_.notify_one();
        }
        ready_.wait(g, [this] { return head_ != tail_; });
        const int k = tail_ % nslots;
        const ssize_t len = len_[k];
        g.unlock();
        if (len < 0) {
            errno = err_[k];
            return -1;
        }
        std::size_t got = std::min(n, static_cast<std::size_t>(len) - pos_);
        *p = slot_[k] + pos_;
        pos_ += got;
        *eof = false;
        if (pos_ == static_cast<std::size_t>(len)) {
            *eof = static_cast<std::size_t>(len) < bufsize;
            pos_ = 0;
            lent_ = true;
        }
        return static_cast<ssize_t>(got);
    }

    ~reader() {
        if (thread_.joinable()) stop();
    }

    // Whether a file has the reader, from start() until stop().
    bool busy() const { return thread_.joinable(); }

    void stop() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        room_.notify_one();
        thread_.join();
    }

    static constexpr int nslots = 4;
    // The search shares the slots out in smaller pieces, among more
    // threads: on tmpfs, eight threads find the end of a gigabyte in about
    // 0.03 s, four in 0.045 s.
    static constexpr int nsearchers = 8;
    static constexpr std::size_t piece_ = nslots * bufsize / nsearchers;

    // Like scan(), for the bytes of `fd` from `off` on.  A large file is
    // searched by several threads at once, each through a piece of the slots:
    // they take its blocks in order, so that all before the first match
    // found are searched before the answer is given.  Not while busy().
    int find(int fd, off_t off, int c, bool large, long long* at) {
        std::atomic<long long> next{0};
        std::atomic<long long> best{LLONG_MAX};  // the first `c` found
        std::atomic<long long> end{LLONG_MAX};   // where the file ended
        std::atomic<long long> failed{LLONG_MAX};
        int err[nsearchers] = {};
        auto search = [&](int k) {
            char* const piece = slot_[0] + k * piece_;
            for (;;) {
                const long long i = next.fetch_add(1);
                const off_t pos = off + static_cast<off_t>(i) * static_cast<off_t>(piece_);
                if (pos >= best.load() || pos >= end.load() || pos >= failed.load()) return;
                ssize_t r;
                do r = ::pread(fd, piece, piece_, pos);
                while (r < 0 && errno == EINTR && host::trapped == 0);
                if (r < 0 || host::trapped != 0) {
                    err[k] = r < 0 ? errno : EINTR;
                    lower(&failed, pos);
                    return;
                }
                const void* z = std::memchr(piece, c, static_cast<std::size_t>(r));
                if (z != nullptr) {
                    lower(&best, pos + (static_cast<const char*>(z) - piece));
                    return;
                }
                if (static_cast<std::size_t>(r) < piece_) {
                    lower(&end, pos + r);
                    return;
                }
            }
        };

        std::thread helpers[nsearchers - 1];
        int started = 0;
        if (large) {
            sigset_t all, old;
            sigfillset(&all);
            if (::pthread_sigmask(SIG_SETMASK, &all, &old) == 0) {
                const unsigned cores = std::thread::hardware_concurrency();
                for (int k = 1; k < nsearchers && static_cast<unsigned>(k) < cores; ++k) {
                    try {
                        helpers[k - 1] = std::thread(search, k);
                    } catch (const std::system_error&) {
                        break;
                    } catch (const std::bad_alloc&) {
                        break;
                    }
                    ++started;
                }
                (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            }
        }
        search(0);
        for (int k = 0; k < started; ++k) helpers[k].join();
        if (failed.load() < std::min(best.load(), end.load())) {
            for (int k = 0; k < nsearchers; ++k)
                if (err[k] != 0) errno = err[k];
            return -1;
        }
        if (best.load() < end.load()) {
            *at = best.load();
            return 1;
        }
        *at = end.load();
        return 0;
    }

private:
    static void lower(std::atomic<long long>* v, long long to) {
        long long was = v->load();
        while (to < was && !v->compare_exchange_weak(was, to)) {
        }
    }

    void run() {
        off_t off = from_;
        for (;;) {
            std::unique_lock<std::mutex> g(m_);
            room_.wait(g, [this] { return stopping_ || head_ - tail_ < nslots; });
            if (stopping_) return;
            const int k = head_ % nslots;
            g.unlock();
            ssize_t r;
            do r = ::pread(fd_, slot_[k], bufsize, off);
            while (r < 0 && errno == EINTR);
            const int e = errno;
            g.lock();
            len_[k] = r;
            err_[k] = e;
            ++head_;
            g.unlock();
            ready_.notify_one();
            // A failure or a short block ends the file for the caller.
            if (r < static_cast<ssize_t>(bufsize)) return;
            off += r;
        }
    }

    int fd_ = -1;
    off_t from_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable ready_;  // a slot was filled
    std::condition_variable room_;   // a slot was emptied, or stop
    unsigned head_ = 0;  // slots filled, under m_
    unsigned tail_ = 0;  // slots handed out, under m_
    bool stopping_ = false;
    std::size_t pos_ = 0;  // taken of the slot at tail_, by the caller only
    bool lent_ = false;    // the slot at tail_ is lent out whole, by the caller only
    ssize_t len_[nslots] = {};
    int err_[nslots] = {};
    alignas(4096) char slot_[nslots][bufsize];
};

reader ahead;

// ---- Letting go of sources ----
//
// Closing the last descriptor of a file that was removed makes the host
// free its blocks there and then: on ext4 that took some 100 us for a file
// of 4 KiB, more than all the rest of a rewrite.  Sources that were
// replaced are closed by threads of their own, beside the next copies.
// The threads block every signal; they are done before the process ends.
class closer {
public:
    // Waits until every descriptor posted so far is closed: whether there
    // was any.
    bool drain() {
        std::unique_lock<std::mutex> g(m_);
        if (n_ == 0 && busy_ == 0) return false;
        draining_ = true;
        work_.notify_all();
        done_.wait(g, [this] { return n_ == 0 && busy_ == 0; });
        draining_ = false;
        return true;
    }

    // Closes `fd` soon: true, or false when no thread could be had.  The
    // threads are woken for a batch at a time, not for every descriptor.
    bool post(int fd) {
        std::unique_lock<std::mutex> g(m_);
        if (started_ == 0 && !start()) return false;
        room_.wait(g, [this] { return n_ < cap; });
        q_[(head_ + n_++) % cap] = fd;
        const bool wake = n_ >= batch && idle_ > 0;
        g.unlock();
        if (wake) work_.notify_one();
        return true;
    }

    ~closer() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        work_.notify_all();
        for (int k = 0; k < started_; ++k) threads_[k].join();
    }

private:
    static constexpr int nthreads = 4;
    static constexpr int cap = 256;
    static constexpr int batch = 16;

    // Under m_.
    bool start() {
        sigset_t all, old;
        sigfillset(&all);
        if (::pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return false;
        for (; started_ < nthreads; ++started_) {
            try {
                threads_[started_] = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return started_ > 0;
    }

    void run() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            // What waits less than a batch is taken after a little while,
            // so that no source stays open for long.
            ++idle_;
            work_.wait_for(g, std::chrono::milliseconds(10), [this] {
                return n_ >= batch || (n_ > 0 && (draining_ || stopping_)) || (n_ == 0 && stopping_);
            });
            --idle_;
            if (n_ == 0) {
                if (stopping_) return;
                continue;
            }
            int fds[batch];
            const int k = std::min(n_, static_cast<int>(batch));
            for (int i = 0; i < k; ++i) fds[i] = q_[(head_ + i) % cap];
            head_ = (head_ + k) % cap;
            n_ -= k;
            busy_ += k;
            g.unlock();
            room_.notify_one();
            for (int i = 0; i < k; ++i) (void)::close(fds[i]);
            g.lock();
            busy_ -= k;
            if (n_ == 0 && busy_ == 0) done_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable work_, room_, done_;
    std::thread threads_[nthreads];
    int started_ = 0;
    bool stopping_ = false, draining_ = false;
    int q_[cap] = {};
    int head_ = 0, n_ = 0, busy_ = 0, idle_ = 0;  // under m_
};

closer closing;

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
    return writeall(fd, b, bn);
}


}  // namespace

namespace host {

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

void setid(file* f, const struct stat& st) {
    f->id.dev = st.st_dev;
    f->id.ino = st.st_ino;
    f->uid = st.st_uid;
    f->gid = st.st_gid;
    f->idknown = true;
}

file* lookup(int handle) {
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
}

}  // namespace host

using host::file;
using host::files;
using host::flush;
using host::hostpath;
using host::leasesig;
using host::lookup;
using host::nhandles;
using host::setid;
using host::setstamp;
using host::trapped;

// ---- File calls ----

namespace {
int lowfree = 0;

// Opens by `call`; where the descriptors ran out while sources still wait
// to be closed, once more after they are.
template <class Call>
int opened(Call call) {
    int fd = retry(call);
    if (fd < 0 && errno == EMFILE && closing.drain()) fd = retry(call);
    return fd;
}
}  // namespace

int open(const char* path, int oflag, int pmode) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;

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
        fd = opened([&] { return ::open(host.c_str(), how | O_NOATIME); });
        if (fd < 0 && errno == EPERM) fd = opened([&] { return ::open(host.c_str(), how); });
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
            return ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (fd < 0) return -1;
        writing = true;
    } else if (oflag == (wronly | tmpfile | binary)) {
        mode_t mode = static_cast<mode_t>(pmode & (s_iread | s_iwrite));
        fd = opened([&] { return ::open(host.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, mode); });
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
    f.wanted = 0;
    f.fd = fd;
    f.writing = writing;
    f.pos = f.len = 0;
    f.at = 0;
    f.eof = false;
    f.ahead = false;
    f.fresh = true;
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
            ahead.stop();
            f->ahead = false;
        }
        return 0;
    }
    // The first read of a large file hands the file to the reader, once
    // what waits in the buffer is taken.
    if (f->fresh && f->pos == f->len && !ahead.busy() && f->size - f->at >= aheadmin &&
        ahead.start(f->fd, static_cast<off_t>(f->at)))
        f->ahead = true;
    if (f->pos == f->len) f->fresh = false;
    if (f->ahead) {
        ssize_t r = ahead.lend(buf, n, &f->eof);
        if (r == 0) {
            ahead.stop();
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

int scan(int handle, int c, long long* at) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    f->stampknown = false;
    if (trapped != 0) {
        errno = EINTR;
        return -1;
    }
    if (f->writing || !f->fresh || f->at != 0) {
        errno = EINVAL;
        return -1;
    }
    if (f->wanted != 0) {
        errno = EAGAIN;
        return -1;
    }
    // The first block comes into the handle's buffer, where the reads
    // after the search take it from: a small file costs one read in all.
    if (takebuf(f) < 0) return -1;
    ssize_t r = retry([&] { return ::read(f->fd, f->buf, bufsize); });
    if (r < 0) {
        dropbuf(f);
        return -1;
    }
    f->at = r;
    f->pos = 0;
    f->len = static_cast<std::size_t>(r);
    f->eof = f->len < bufsize;
    const void* z = std::memchr(f->buf, c, f->len);
    if (z != nullptr || f->eof) {
        *at = z != nullptr ? static_cast<const char*>(z) - f->buf : r;
        if (f->len == 0) dropbuf(f);
        return z != nullptr ? 1 : 0;
    }
    if (!ahead.busy()) return ahead.find(f->fd, r, c, f->size >= aheadmin, at);

    // The reader's slots are taken by another file: the rest is searched
    // through this handle's buffer, and reading starts over afterwards.
    long long off = r;
    int found = 0;
    for (;;) {
        r = retry([&] { return ::pread(f->fd, f->buf, bufsize, off); });
        if (r < 0) break;
        if ((z = std::memchr(f->buf, c, static_cast<std::size_t>(r))) != nullptr) {
            off += static_cast<const char*>(z) - f->buf;
            found = 1;
            break;
        }
        off += r;
        if (static_cast<std::size_t>(r) < bufsize) break;
    }
    const int save = errno;
    if (lseek(handle, 0, seek_set) < 0) return -1;
    errno = save;
    if (r < 0) return -1;
    *at = off;
    return found;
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
            ahead.stop();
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

namespace {
// The device on which sharing failed for want of support, so that the
// files after the first one there do not ask again.
dev_t noshare = 0;
bool noshareknown = false;
}  // namespace

// Where nothing can be shared, the host copies the blocks itself, as
// `cat` does: they pass through no buffer of ours, on a tmpfs as fast as
// the copy that cat and mv make.  A short count is gone on from; a 0 or a
// failure before the end (some kernels and file systems answer so) leaves
// the copy empty again, to be made the usual way: `len`, or 0, or -1 when
// the copy could not be emptied.
namespace {
long long copyrange(file* src, file* dst, long long len) {
    loff_t in = 0, out = 0;
    while (in < len) {
        ssize_t r = retry([&] {
            return ::copy_file_range(src->fd, &in, dst->fd, &out, static_cast<std::size_t>(len - in),
                                     0);
        });
        if (r <= 0) return ::ftruncate(dst->fd, 0) < 0 ? -1 : 0;
    }
    if (::lseek(dst->fd, static_cast<off_t>(len), SEEK_SET) < 0) return -1;
    dst->at = len;
    return len;
}
}  // namespace

long long share(int from, int to, long long len) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    if (!dst->writing || dst->len != 0 || len < 0) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::fstat(src->fd, &st) < 0) return -1;
    const long long block = st.st_blksize > 0 ? st.st_blksize : 4096;
    len -= len % block;
    if (len == 0) return 0;
    if (noshareknown && noshare == st.st_dev) return copyrange(src, dst, len);

    struct file_clone_range range {};
    range.src_fd = src->fd;
    range.src_offset = 0;
    range.src_length = static_cast<std::uint64_t>(len);
    range.dest_offset = 0;
    if (retry([&] { return ::ioctl(dst->fd, FICLONERANGE, &range); }) == 0) {
        if (::lseek(dst->fd, static_cast<off_t>(len), SEEK_SET) < 0) return -1;
        dst->at = len;
        return len;
    }
    // Where the file system cannot share at all, nothing was done.  Any
    // other failure may have left part of the range in the copy: it is
    // emptied again, and copied the usual way.
    const int e = errno;
    if (e == EOPNOTSUPP || e == ENOTTY || e == EXDEV || e == ENOSYS || e == EINVAL) {
        noshare = st.st_dev;
        noshareknown = true;
        return copyrange(src, dst, len);
    }
    if (::ftruncate(dst->fd, 0) < 0) return -1;
    return 0;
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
        ahead.stop();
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
    f->leased = false;
    dropbuf(f);
    lowfree = std::min(lowfree, handle);
    errno = save;
    return r;
}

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
    // replaces.
    f->leased = ::fcntl(f->fd, F_SETSIG, leasesig) == 0 && ::fcntl(f->fd, F_SETLEASE, F_RDLCK) == 0;
    if (!f->leased && errno == EAGAIN) return -1;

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

int release(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->writing) {
        errno = EINVAL;
        return -1;
    }
    if (f->ahead) {
        ahead.stop();
        f->ahead = false;
    }
    const int fd = f->fd;
    f->fd = -1;
    f->leased = false;
    dropbuf(f);
    lowfree = std::min(lowfree, handle);
    if (!closing.post(fd)) (void)::close(fd);
    return 0;
}

bool disturbed(int handle) {
    file* f = lookup(handle);
    return f == nullptr || f->wanted != 0;
}

int disturbances() { return host::wants; }

long long filelength(int handle, ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    struct stat st;
    if (::fstat(f->fd, &st) < 0) return -1;
    if (ft != nullptr) setstamp(ft, st);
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

int isfile(const char* path, const fileid& id) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    struct stat st;
    if (::fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return errno == ENOENT ? 0 : -1;
    return (st.st_dev == id.dev && st.st_ino == id.ino) ? 1 : 0;
}

int access(const char* path, int amode) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    if (amode != w_ok) {
        errno = EINVAL;
        return -1;
    }
    return ::faccessat(AT_FDCWD, host.c_str(), W_OK, AT_EACCESS);
}

int unlink(const char* path) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    return ::unlink(host.c_str());
}

int rename(const char* from, const char* to) {
    std::string hfrom, hto;
    if (hostpath(from, &hfrom) < 0 || hostpath(to, &hto) < 0) return -1;
    return ::rename(hfrom.c_str(), hto.c_str());
}

int exchange(const char* a, const char* b) {
    std::string ha, hb;
    if (hostpath(a, &ha) < 0 || hostpath(b, &hb) < 0) return -1;
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, ha.c_str(), AT_FDCWD, hb.c_str(), RENAME_EXCHANGE) == 0) return 0;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)
        errno = ENOTSUP;
    return -1;
#else
    errno = ENOTSUP;
    return -1;
#endif
}

int link(int handle, const char* path) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    // Through /proc, which any user may do; where /proc is missing, by the
    // descriptor itself, which needs a privilege.  linkat() never replaces
    // an existing name, nor follows a link that stands there.
    const std::string self = "/proc/self/fd/" + std::to_string(f->fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, host.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(f->fd, "", AT_FDCWD, host.c_str(), AT_EMPTY_PATH);
}

int commitall(const int* handles, int n, int* errs) {
    if (n < 0 || n > nhandles) {
        errno = EINVAL;
        return -1;
    }
    int fds[nhandles];
    for (int i = 0; i < n; ++i) {
        fds[i] = -1;
        errs[i] = 0;
        file* f = lookup(handles[i]);
        if (f == nullptr || flush(f) < 0)
            errs[i] = errno;
        else
            fds[i] = f->fd;
    }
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
    constexpr int nflushers = 64;
    std::thread helpers[nflushers - 1];
    int started = 0;
    sigset_t all, old;
    sigfillset(&all);
    if (slow && n > 2 && ::pthread_sigmask(SIG_SETMASK, &all, &old) == 0) {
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
    for (int i = 0; i < n; ++i)
        if (errs[i] != 0) {
            errno = errs[i];
            return -1;
        }
    return 0;
}

namespace {

// The directory that holddir() keeps open: its name as the host path
// gives it, and who it is.
struct helddir {
    std::string name;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
} held;

// The directory part of a host path, as a path that opens it.
int dirof(const char* path, std::string* dir) {
    if (hostpath(path, dir) < 0) return -1;
    std::size_t cut = dir->rfind('/');
    if (cut == std::string::npos)
        dir->assign(".");
    else
        dir->resize(cut + 1);
    return 0;
}

}  // namespace

int holddir(const char* path) {
    std::string dir;
    if (dirof(path, &dir) < 0) return -1;
    struct stat st;
    if (held.fd >= 0 && held.name == dir) {
        // The same name may meanwhile be another directory.
        if (::stat(dir.c_str(), &st) == 0 && st.st_dev == held.dev && st.st_ino == held.ino)
            return 0;
    }
    int fd = retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return -1;
    if (::fstat(fd, &st) < 0) {
        int save = errno;
        ::close(fd);
        errno = save;
        return -1;
    }
    if (held.fd >= 0) ::close(held.fd);
    held.name.swap(dir);
    held.fd = fd;
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    return 0;
}

int commitdir(const char* path) {
    std::string dir;
    if (dirof(path, &dir) < 0) return -1;
    const bool mine = held.fd < 0 || held.name != dir;
    int fd = held.fd;
    if (mine) {
        fd = retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) return -1;
    }
    int r = ::fsync(fd);
    int save = errno;
    // A file system that cannot flush a directory says EINVAL: the rename
    // is then as durable as that file system makes it.
    if (r < 0 && save == EINVAL) r = 0;
    if (mine) ::close(fd);
    errno = save;
    return r;
}

}  // namespace dos
