// Reading ahead over the next files of a run, over Linux: where a file's
// bytes may have to come from a disk, helper threads ask for the first
// bytes of the next few files while the caller rewrites the ones before
// them, so that the disk has several reads at once.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace dos {

namespace {

// The helpers only open, read ahead and close, with the flags of open():
// nothing is written, no access time moves, a FIFO does not stall them,
// and a read lease of ours (or anyone's) is not broken by a read-only
// open.  What they learn is thrown away: open() looks every file up
// again, so no answer of the layer depends on them.  They block every
// signal, so that a trapped one reaches the main thread as before.
class prefetcher {
public:
    // Queues `path` for a helper: false where the queue is full or no
    // helper could be started (the hint is dropped).
    bool post(const char* path) {
        if (inmemory_.load(std::memory_order_relaxed)) return false;
        std::unique_lock<std::mutex> g(m_);
        if (n_ == cap) return false;
        if (started_ == 0 && !start()) return false;
        try {
            q_[(head_ + n_) % cap].assign(path);
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++n_;
        // A helper that is woken takes what waits until nothing does; one
        // more is woken for every few that wait, not for each.
        const bool wake = n_ == 1 || n_ % 8 == 0;
        g.unlock();
        if (wake) work_.notify_one();
        return true;
    }

    ~prefetcher() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
            n_ = 0;
        }
        work_.notify_all();
        for (int k = 0; k < started_; ++k) threads_[k].join();
    }

private:
    // Enough reads at once for a virtual disk to answer several times as
    // many a second as one at a time.
    static constexpr int nthreads = 8;
    static constexpr int cap = 64;

    // Under m_.
    bool start() {
        // Before the first file of the run is open, a descriptor of the
        // root serves to grow the table.
        const int any = ::open("/", O_PATH | O_CLOEXEC);
        const bool r = host::startthreads(threads_, nthreads, &started_, any, [this] { run(); });
        if (any >= 0) (void)::close(any);
        return r;
    }

    void run() {
        std::string path;
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            work_.wait(g, [this] { return n_ > 0 || stopping_; });
            if (stopping_) return;
            path.swap(q_[head_]);
            head_ = (head_ + 1) % cap;
            --n_;
            g.unlock();
            one(path);
            g.lock();
        }
    }

    void one(const std::string& dospath) {
        std::string path;
        if (host::hostpath(dospath.c_str(), &path) < 0) return;
        const int how = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME;
        int fd = ::open(path.c_str(), how);
        // Without O_NOATIME (not our file): asking to read ahead moves no
        // access time either, only a read does.
        if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), how & ~O_NOATIME);
        if (fd < 0) return;
        // Files in memory gain nothing: where the first file hinted is
        // on a tmpfs, no more hints are taken.
        struct statfs sf;
        if (!checked_.exchange(true) && ::fstatfs(fd, &sf) == 0 &&
            (sf.f_type == TMPFS_MAGIC || sf.f_type == RAMFS_MAGIC))
            inmemory_.store(true, std::memory_order_relaxed);
        if (!inmemory_.load(std::memory_order_relaxed))
            (void)::readahead(fd, 0, host::bufsize);
        (void)::close(fd);
    }

    std::mutex m_;
    std::condition_variable work_;
    std::thread threads_[nthreads];
    int started_ = 0;
    bool stopping_ = false;
    std::string q_[cap];
    int head_ = 0, n_ = 0;  // under m_
    std::atomic<bool> checked_{false}, inmemory_{false};
};

prefetcher prefetching;

}  // namespace

int willread(const char* path) {
    if (path == nullptr || host::hasdrive(path) || !prefetching.post(path)) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

}  // namespace dos
