// Messages over POSIX: one line to the standard error, whatever became of
// it.
#include "dos/posix/host.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace dos {

void errline(const char* text, std::size_t n) {
    const int save = errno;
    // A standard error that is a pipe whose reader has gone answers with
    // SIGPIPE, which is trapped and would stop the run: it is blocked for
    // the write, and the one that the write raised on this thread is
    // taken back.  One that was pending before stays.
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe, &old) == 0;
    const bool before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    // Whole, in one call, unless the line is longer than a pipe takes at
    // once: then the rest follows.
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
    if (masked) {
        if (!before && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            (void)::sigtimedwait(&pipe, nullptr, &now);
        }
        (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    errno = save;
}

std::string errtext(int err) {
    const char* t = ::strerror(err);
    return t != nullptr ? t : "Unknown error";
}

}  // namespace dos
