// Reading ahead over POSIX: a large file is read by a second thread a few
// blocks ahead of the caller, and searched by several threads at once.
#include "dos/posix/host.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
        host::growfds(fd);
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
                host::growfds(fd);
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

reader reading;

}  // namespace

namespace host {
namespace ahead {
bool busy() { return reading.busy(); }
bool start(int fd, off_t off) { return reading.start(fd, off); }
ssize_t lend(const char** p, std::size_t n, bool* eof) { return reading.lend(p, n, eof); }
void stop() { reading.stop(); }
int find(int fd, off_t off, int c, bool large, long long* at) {
    return reading.find(fd, off, c, large, at);
}
}  // namespace ahead
}  // namespace host

using host::file;
using host::lookup;
using host::retry;
using host::trapped;
using host::aheadmin;
using host::takebuf;
using host::dropbuf;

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
    if (!host::ahead::busy()) return host::ahead::find(f->fd, r, c, f->size >= aheadmin, at);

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

}  // namespace dos
