// Unnamed files made ahead, over Linux: where many copies are made in one
// directory, helper threads make the next unnamed files there while the
// caller fills the ones before them.  On ext4 the making of an unnamed
// file took some 0.3 ms, more than all the rest of a small file's copy.
//
// A spare is what open() with `tmpfile` would make there and then: a new
// empty file without a name, with the mode asked for, in that directory.
// One that is never taken vanishes when it is closed, as every unnamed
// file does, and so does every one at a kill or a crash: making them
// ahead leaves nothing behind.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace dos {

namespace {

class spares {
public:
    // A spare of the directory handle `dir` (descriptor `dfd`) with mode
    // `mode`, or -1 for the caller to make its own.  The spares start once
    // `few` unnamed files in a row were asked for in one directory.
    int take(int dir, int dfd, mode_t mode) {
        std::unique_lock<std::mutex> g(m_);
        if (dir == dir_ && mode == mode_ && dfd == dfd_) {
            if (n_ > 0) {
                const int fd = ready_[--n_];
                // The helpers are woken for half of the spares at a time,
                // not for each one: a wake is a system call of the caller's.
                const bool wake = n_ == cap / 2 || n_ == 0;
                g.unlock();
                if (wake) work_.notify_all();
                return fd;
            }
            return -1;
        }
        if (dir != asked_ || mode != askedmode_) {
            asked_ = dir;
            askedmode_ = mode;
            streak_ = 0;
        }
        if (++streak_ < few || off_) return -1;
        // Another directory: what was made for the last one goes.
        retire(g);
        if (started_ == 0 && !start(dfd)) {
            off_ = true;
            return -1;
        }
        dir_ = dir;
        dfd_ = dfd;
        mode_ = mode;
        failed_ = false;
        ++gen_;
        g.unlock();
        work_.notify_all();
        return -1;
    }

    // The directory handle `dir` is about to be closed: its spares go, and
    // no helper uses its descriptor any more.
    void forget(int dir) {
        std::unique_lock<std::mutex> g(m_);
        if (dir == asked_) asked_ = -1;
        if (dir != dir_) return;
        retire(g);
    }

    ~spares() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        work_.notify_all();
        for (int k = 0; k < started_; ++k) threads_[k].join();
        for (int i = 0; i < n_; ++i) (void)::close(ready_[i]);
    }

private:
    static constexpr int few = 8;
    static constexpr int cap = 32;
    static constexpr int nthreads = 4;

    // Under m_ (held by `g`): no directory has spares any more, and no
    // helper is still making one.
    void retire(std::unique_lock<std::mutex>& g) {
        dir_ = dfd_ = -1;
        ++gen_;
        done_.wait(g, [this] { return busy_ == 0; });
        for (int i = 0; i < n_; ++i)
            if (!host::postclose(ready_[i])) (void)::close(ready_[i]);
        n_ = 0;
    }

    // Under m_; `fd` is open.  Only where the descriptors allow far more
    // than a full group needs.
    bool start(int fd) {
        struct rlimit rl;
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 ||
            (rl.rlim_cur != RLIM_INFINITY &&
             rl.rlim_cur < static_cast<rlim_t>(2 * (host::nhandles + host::ndirs))))
            return false;
        return host::startthreads(threads_, nthreads, &started_, fd, [this] { run(); });
    }

    void run() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            work_.wait(g, [this] {
                return stopping_ || (dir_ >= 0 && !failed_ && n_ + busy_ < cap);
            });
            if (stopping_) return;
            const int dfd = dfd_;
            const mode_t mode = mode_;
            const unsigned gen = gen_;
            ++busy_;
            g.unlock();
            const int fd = ::openat(dfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
            g.lock();
            --busy_;
            if (fd < 0) {
                // The caller meets the same failure, and answers it.
                if (gen == gen_) failed_ = true;
            } else if (gen == gen_) {
                ready_[n_++] = fd;
            } else {
                g.unlock();
                if (!host::postclose(fd)) (void)::close(fd);
                g.lock();
            }
            if (busy_ == 0) done_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable work_, done_;
    std::thread threads_[nthreads];
    int started_ = 0;
    bool stopping_ = false, off_ = false, failed_ = false;
    int dir_ = -1, dfd_ = -1;  // the directory that has spares
    mode_t mode_ = 0;
    unsigned gen_ = 0;  // moves whenever the spares' directory changes
    int asked_ = -1;    // the directory of the last unnamed files asked for
    mode_t askedmode_ = 0;
    int streak_ = 0;
    int ready_[cap] = {};
    int n_ = 0, busy_ = 0;
};

spares sparing;

}  // namespace

namespace host {
int takespare(int dir, int dfd, mode_t mode) { return sparing.take(dir, dfd, mode); }
void forgetspares(int dir) { sparing.forget(dir); }
}  // namespace host

}  // namespace dos
