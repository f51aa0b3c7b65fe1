// A run shared among processes over POSIX: copies of the process made by
// fork(), which the first waits for at the end.  Processes, not threads:
// each has the layer's tables to itself, and the calls on one file stay
// in one process, as in a run that was never split.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace dos {

namespace {

constexpr int maxparts = 16;
// The status of a process that ended before it took up its share.
constexpr int unshared = 125;
int parts = 1;  // processes that share the run
int part = 0;   // this one's place among them: 0 for the first
pid_t others[maxparts];  // -1 once reaped
int nothers = 0;

// SIGCHLD only wakes the first from its wait in gather(); with its own
// handler, the others are never reaped by the kernel alone, as they
// would be where the caller left SIGCHLD ignored.
void onchild(int) {}

int cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// What each directory handle was found to make, by the directory that it
// held then: handles are given out again.
struct made {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false, unnamed = false;
};
made dirsmake[host::ndirs];

// Whether the held directory `d` makes unnamed files, by its file system:
// one of those known to make them.  Asked of the file system rather than
// tried, since a run over files that need no rewrite makes nothing; a
// file system that is not known counts as one that makes none, whose
// files all go to the first process: the run is as it would have been.
bool unnamed(int d) {
    const int dfd = host::dirfd(d);
    if (dfd < 0) return false;
    made& m = dirsmake[d];
    if (m.known && m.dev == host::dirs[d].dev && m.ino == host::dirs[d].ino) return m.unnamed;
    struct statfs sf;
    bool yes = false;
    if (::fstatfs(dfd, &sf) == 0) {
        switch (static_cast<unsigned long>(sf.f_type)) {
            case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
            case XFS_SUPER_MAGIC:
            case BTRFS_SUPER_MAGIC:
            case TMPFS_MAGIC:
            case F2FS_SUPER_MAGIC:
                yes = true;
                break;
            default:
                break;
        }
    }
    m.dev = host::dirs[d].dev;
    m.ino = host::dirs[d].ino;
    m.known = true;
    m.unnamed = yes;
    return yes;
}

}  // namespace

int spread(int n) {
    if (parts > 1 || host::threaded) return parts;
    n = std::min({n, cores(), maxparts});
    if (n <= 1) return 1;
    // The copies learn how many they are only once all were made: a fork
    // that fails leaves fewer than were asked for, and every process must
    // share the list by the same count.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onchild;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &sa, nullptr) < 0) return 1;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return 1;
    const pid_t first = ::getpid();
    for (int k = 1; k < n; ++k) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            // A kill of the first ends the others too, as it would have
            // ended a run that was never split; one that came before this
            // line left the copy to another parent.
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            (void)::close(p[1]);
            unsigned char count = 0;
            const ssize_t r = host::retry([&] { return ::read(p[0], &count, 1); });
            (void)::close(p[0]);
            if (r != 1 || ::getppid() != first) ::_exit(unshared);
            parts = count;
            part = k;
            nothers = 0;
            return parts;
        }
        others[nothers++] = pid;
    }
    parts = nothers + 1;
    unsigned char c[maxparts];
    std::fill(c, c + nothers, static_cast<unsigned char>(parts));
    (void)host::writeall(p[1], reinterpret_cast<const char*>(c), static_cast<std::size_t>(nothers));
    (void)::close(p[0]);
    (void)::close(p[1]);
    return parts;
}

bool mine(std::uint64_t ino, int dir) {
    if (parts == 1) return true;
    if (!unnamed(dir)) return part == 0;
    // File numbers are often given out in order: they are mixed first, so
    // that every process gets its share of any run of them.
    const std::uint64_t h = (ino * 0x9E3779B97F4A7C15ULL) >> 32;
    return static_cast<int>(h % static_cast<std::uint64_t>(parts)) == part;
}

bool lead() { return part == 0; }

int gather(int status, bool* lost) {
    *lost = false;
    if (part != 0) return status;
    // Every signal is held back but while the wait lasts, so that one that
    // comes just before it is not missed: SIGCHLD, or one that is trapped,
    // ends the wait at once.  Each of the others is waited for by its
    // number, which no failed call of ours can leave open as a descriptor
    // could be.  The wait lets SIGCHLD through even where the caller had
    // blocked it, since nothing else says that one of the others ended;
    // the rest of the caller's mask holds while it lasts.
    sigset_t all, old, waiting;
    sigfillset(&all);
    const bool masked = ::sigprocmask(SIG_BLOCK, &all, &old) == 0;
    waiting = old;
    sigdelset(&waiting, SIGCHLD);
    bool passed = false, failed = false;
    int tries = 0;  // waits that failed one after another
    for (int left = nothers; left > 0;) {
        // A signal that stops the first stops the others too: they clean
        // up as it does.
        if (host::trapped != 0 && !passed) {
            for (int j = 0; j < nothers; ++j)
                if (others[j] > 0) (void)::kill(others[j], host::trapped);
            passed = true;
        }
        bool reaped = false, again = false;
        for (int i = 0; i < nothers; ++i) {
            if (others[i] <= 0) continue;
            int ws = 0;
            const pid_t r = ::waitpid(others[i], &ws, masked ? WNOHANG : 0);
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            // A wait that failed otherwise is tried again, for a while:
            // were the process given up, it would be ended in the middle
            // of its files as we exit (see spread()).  Not in sigsuspend(),
            // since its SIGCHLD may have come already.
            if (r < 0 && errno != ECHILD && tries < 1000) {
                again = true;
                continue;
            }
            if (r != others[i] || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) failed = true;
            if (r == others[i] && WIFEXITED(ws) && WEXITSTATUS(ws) == unshared) *lost = true;
            others[i] = -1;
            --left;
            reaped = true;
        }
        tries = again ? tries + 1 : 0;
        if (again)
            (void)::usleep(1000);
        else if (left > 0 && !reaped && masked)
            (void)::sigsuspend(&waiting);
    }
    if (masked) (void)::sigprocmask(SIG_SETMASK, &old, nullptr);
    nothers = 0;
    return status == 0 && failed ? 1 : status;
}

}  // namespace dos
