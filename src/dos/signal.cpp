// Trapped signals over POSIX: a signal only marks the process, and the
// program ends by it once it has cleaned up.
#include "dos/host.hpp"

#include <cstring>

namespace dos {

namespace host {
volatile sig_atomic_t trapped = 0;
}  // namespace host

using host::trapped;

namespace {

void ontrap(int sig) { trapped = sig; }

}  // namespace

int trapsignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ontrap;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a long call returns and is checked
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) < 0) return -1;
    return 0;
}

bool interrupted() { return trapped != 0; }

void raisetrapped() {
    int sig = trapped;
    if (sig == 0) return;
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

}  // namespace dos
