// Letting go of sources over POSIX, on threads beside the caller.
#include "dos/posix/host.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace dos {

namespace {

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
        if (started_ == 0 && !start(fd)) return false;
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
    static constexpr int take = 4;

    // Under m_; `fd` is open.
    bool start(int fd) {
        return host::startthreads(threads_, nthreads, &started_, fd, [this] { run(); });
    }

    void run() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            // What waits less than a batch is taken after a little while,
            // so that no source stays open for long.
            ++idle_;
            work_.wait_for(g, std::chrono::milliseconds(10), [this] {
                return n_ >= batch || (n_ > 0 && (draining_ || stopping_ || passed_)) ||
                       (n_ == 0 && stopping_);
            });
            --idle_;
            passed_ = false;
            if (n_ == 0) {
                if (stopping_) return;
                continue;
            }
            // A few at a time, and the next thread is woken for the rest:
            // where each close waits for the disk, four threads end a
            // batch in a quarter of the time.
            int fds[take];
            const int k = std::min(n_, static_cast<int>(take));
            for (int i = 0; i < k; ++i) fds[i] = q_[(head_ + i) % cap];
            head_ = (head_ + k) % cap;
            n_ -= k;
            busy_ += k;
            const bool more = n_ > 0 && idle_ > 0;
            passed_ = more;
            g.unlock();
            room_.notify_one();
            if (more) work_.notify_one();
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
    bool passed_ = false;  // the rest of a batch was passed on to the next thread
    int q_[cap] = {};
    int head_ = 0, n_ = 0, busy_ = 0, idle_ = 0;  // under m_
};

closer closing;

}  // namespace

namespace host {
bool drainclose() { return closing.drain(); }
}  // namespace host

using host::file;
using host::lookup;

int release(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->writing) {
        errno = EINVAL;
        return -1;
    }
    if (f->ahead) {
        host::ahead::stop();
        f->ahead = false;
    }
    const int fd = f->fd;
    f->fd = -1;
    f->leased = f->held = false;
    dropbuf(f);
    host::lowfree = std::min(host::lowfree, handle);
    if (!closing.post(fd)) (void)::close(fd);
    return 0;
}

}  // namespace dos
