// Trapped signals over POSIX: a signal only marks the process, and the
// program ends by it once it has cleaned up.  The kernel's word that a
// leased file is wanted by a writer comes as a signal too, and marks that
// file alone.
#include "dos/posix/host.hpp"

#include <cstring>

namespace dos {

namespace host {
volatile sig_atomic_t trapped = 0;
volatile sig_atomic_t wants = 0;
int leasesig = 0;
}  // namespace host

using host::files;
using host::leasesig;
using host::nhandles;
using host::trapped;
using host::wants;

namespace {

// Whether the lease signal and SIGIO were ignored when the program
// started: then only the kernel's own use of them counts.
bool leaseignored = false;
bool sioignored = false;

void onsignal(int sig, siginfo_t* si, void*) {
    // The kernel sends the lease signal with POLL_MSG and the descriptor;
    // where its queue of signals is full it falls back on a plain SIGIO,
    // which names no file, so every leased file counts as wanted.
    if (sig == leasesig && si->si_code == POLL_MSG) {
        for (int h = 0; h < nhandles; ++h)
            if (files[h].leased && files[h].fd == si->si_fd) files[h].wanted = 1;
        wants = wants + 1;
        return;
    }
    if (sig == SIGIO && si->si_code == SI_KERNEL) {
        for (int h = 0; h < nhandles; ++h)
            if (files[h].leased) files[h].wanted = 1;
        wants = wants + 1;
        return;
    }
    if ((sig == leasesig && leaseignored) || (sig == SIGIO && sioignored)) return;
    trapped = sig;
}

}  // namespace

int trapsignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onsignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a long call returns and is checked
    const int lease = SIGRTMIN;
    int r = 0;
    // Every signal whose default action ends the process, but for SIGKILL
    // and SIGSTOP, which cannot be caught, and the faults (SIGSEGV,
    // SIGBUS, SIGFPE, SIGILL), after which the program's own state cannot
    // be trusted.  SIGABRT is among them: the program's own abort() still
    // ends it at once, since abort() raises it again with the default
    // action once the handler has returned.  A signal that the caller had
    // ignored stays ignored (nohup, trap '' INT).
    auto trap = [&](int sig) {
        struct sigaction old;
        if (::sigaction(sig, &sa, &old) < 0) {
            r = -1;
            return;
        }
        const bool ignored = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN;
        // The kernel says by these two that a leased file is wanted: they
        // are caught even where they were ignored, and then only the
        // kernel's word counts.
        if (sig == lease) {
            leaseignored = ignored;
            leasesig = lease;
        } else if (sig == SIGIO) {
            sioignored = ignored;
        } else if (ignored && ::sigaction(sig, &old, nullptr) < 0) {
            r = -1;
        }
    };
    // Blocked meanwhile: one that comes in before its old disposition is
    // back is then discarded if that was to ignore it.
    sigset_t all, before;
    sigfillset(&all);
    if (::sigprocmask(SIG_BLOCK, &all, &before) < 0) return -1;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE,
                    SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                    SIGSYS})
        trap(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) trap(sig);
    // A write past the file-size limit then fails with EFBIG, like any
    // other failed write, instead of ending the process.
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (::sigaction(SIGXFSZ, &ign, nullptr) < 0) r = -1;
    // The mask that the caller left is kept, but for the two signals by
    // which the kernel tells of a writer: a lease whose word cannot arrive
    // would protect nothing.  Where the real-time signal cannot be queued
    // (its limit is 0), the kernel sends SIGIO instead.
    sigdelset(&before, lease);
    sigdelset(&before, SIGIO);
    if (::sigprocmask(SIG_SETMASK, &before, nullptr) < 0) r = -1;
    return r;
}

bool interrupted() { return trapped != 0; }

int raisetrapped() {
    int sig = trapped;
    if (sig == 0) return 0;
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Still here: the process is the first of a PID namespace, which a
    // signal with the default action from within that namespace does not
    // end.
    return sig;
}

}  // namespace dos
