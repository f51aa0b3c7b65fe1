// A run shared among processes over POSIX: copies of the process made by
// fork(), which the first waits for at the end.  Processes, not threads:
// each has the layer's tables to itself, and the calls on one file stay
// in one process, as in a run that was never split.
#include "dos/posix/host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace dos {

namespace {

constexpr int maxparts = 16;
int parts = 1;  // processes that share the run
int part = 0;   // this one's place among them: 0 for the first
pid_t others[maxparts];
int nothers = 0;

int cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int spread(int n) {
    if (parts > 1 || host::threaded) return parts;
    n = std::min({n, cores(), maxparts});
    if (n <= 1) return 1;
    // The copies learn how many they are only once all were made: a fork
    // that fails leaves fewer than were asked for, and every process must
    // share the list by the same count.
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
            if (r != 1 || ::getppid() != first) ::_exit(1);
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

bool mine(std::uint64_t ino) {
    if (parts == 1) return true;
    // File numbers are often given out in order: they are mixed first, so
    // that every process gets its share of any run of them.
    const std::uint64_t h = (ino * 0x9E3779B97F4A7C15ULL) >> 32;
    return static_cast<int>(h % static_cast<std::uint64_t>(parts)) == part;
}

int gather(int status) {
    if (part != 0) return status;
    bool failed = false, passed = false;
    for (int i = 0; i < nothers; ++i) {
        int ws = 0;
        for (;;) {
            // A signal that stops the first stops the others too: they
            // clean up as it does.
            if (host::trapped != 0 && !passed) {
                for (int j = i; j < nothers; ++j) (void)::kill(others[j], host::trapped);
                passed = true;
            }
            const pid_t r = ::waitpid(others[i], &ws, WNOHANG);
            if (r == others[i]) break;
            if (r < 0 && errno != EINTR) {
                ws = -1;
                break;
            }
            // Looked at again soon, or at once where a signal came.
            const struct timespec t {0, 5 * 1000 * 1000};
            (void)::nanosleep(&t, nullptr);
        }
        if (!(ws != -1 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) failed = true;
    }
    nothers = 0;
    return status == 0 && failed ? 1 : status;
}

}  // namespace dos
