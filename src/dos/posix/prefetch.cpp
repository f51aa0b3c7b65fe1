// Reading ahead over the next files of a run, over Linux: where a file's
// bytes may have to come from a disk, helper threads ask for the first
// bytes of the next few files while the caller rewrites the ones before
// them, so that the disk has several reads at once.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// The helpers only open, look whether the first bytes are in memory, read
// ahead and close, with the flags of open():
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
        if (nodisk_.load(std::memory_order_relaxed)) return false;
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
        int started;
        {
            // No helper starts another once it is stopping.
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
            n_ = 0;
            started = started_;
        }
        work_.notify_all();
        for (int k = 0; k < started; ++k) threads_[k].join();
    }

private:
    // Enough reads at once for a virtual disk to answer several times as
    // many a second as one at a time.
    static constexpr int nthreads = 8;
    static constexpr int cap = 64;

    // Under m_.  One helper at first; the others come once a file is
    // found not to be in memory (see more()): where every file is cached
    // already, as right after it was written, eight threads would cost a
    // run of fifty files more than all their hints gain.
    bool start() {
        // Before the first file of the run is open, a descriptor of the
        // root serves to grow the table.
        const int any = ::open("/", O_PATH | O_CLOEXEC);
        const bool r = host::startthreads(threads_, 1, &started_, any, [this] { run(); });
        if (any >= 0) (void)::close(any);
        return r;
    }

    // On a helper: the rest of the helpers start, once.  `fd` is open.
    void more(int fd) {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_ || started_ >= nthreads) return;
        (void)host::startthreads(threads_, nthreads, &started_, fd, [this] { run(); });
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
        // Only files of a file system known to be on a disk are read
        // ahead: elsewhere their bytes are in memory already (tmpfs), or a
        // second reader beside the run is one more client for a server (a
        // FUSE file system, a network one) that gains the run nothing
        // known.  Where the first file hinted is not on a disk, no more
        // hints are taken.
        struct statfs sf;
        const bool disk = ::statfs(path.c_str(), &sf) == 0 && host::ondisk(sf);
        if (!checked_.exchange(true) && !disk) nodisk_.store(true, std::memory_order_relaxed);
        if (!disk) return;
        const int how = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME;
        int opened = how;
        int fd = ::open(path.c_str(), how);
        // Without O_NOATIME (not our file): asking to read ahead moves no
        // access time either, only a read does.
        if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), opened = how & ~O_NOATIME);
        if (fd < 0) return;
        // Only a file's bytes are asked for: a read of a device could take
        // what is meant for another program.
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !cached(fd, opened)) {
            (void)::readahead(fd, 0, host::bufsize);
            more(fd);
        }
        (void)::close(fd);
    }

    // Whether the first bytes of `fd` are in memory: a read that may not
    // wait for the disk says so.  Only where the read moves no access
    // time (O_NOATIME was granted); elsewhere the file counts as one that
    // is not.
    static bool cached(int fd, int how) {
        if ((how & O_NOATIME) == 0) return false;
        char byte;
        struct iovec v = {&byte, 1};
        return ::preadv2(fd, &v, 1, 0, RWF_NOWAIT) >= 0;
    }

    std::mutex m_;
    std::condition_variable work_;
    std::thread threads_[nthreads];
    int started_ = 0;
    bool stopping_ = false;
    std::string q_[cap];
    int head_ = 0, n_ = 0;  // under m_
    std::atomic<bool> checked_{false}, nodisk_{false};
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
