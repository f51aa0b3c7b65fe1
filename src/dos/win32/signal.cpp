// Ctrl+C over Win32: the console's handler only marks the process, and
// the program ends with the status of a Ctrl+C once it has cleaned up.
#include "dos/win32/host.hpp"

namespace dos {

namespace host {
std::atomic<int> trapped{0};
HANDLE stopped = nullptr;
}  // namespace host

namespace {

// The process ends as a console program ended by Ctrl+C does.
constexpr UINT ctrlcstatus = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

// Called by the system on a thread of its own.
BOOL WINAPI onctrl(DWORD what) {
    switch (what) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    int none = 0;
    (void)host::trapped.compare_exchange_strong(none, static_cast<int>(what) + 1);
    if (host::stopped != nullptr) SetEvent(host::stopped);
    // The system ends the process as soon as the handler of a closed
    // console returns: it waits here instead, while the program cleans up
    // and ends itself, until the system's own time for that runs out.
    // The mark of deletion on every copy covers that end too.
    if (what == CTRL_CLOSE_EVENT || what == CTRL_LOGOFF_EVENT || what == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

}  // namespace

int trapsignals() {
    if (host::stopped == nullptr) host::stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A process started with Ctrl+C ignored keeps ignoring it: the
    // system calls no handler for it then.
    const bool ok = SetConsoleCtrlHandler(onctrl, TRUE) != 0;
    return ok && host::stopped != nullptr ? 0 : -1;
}

bool interrupted() { return host::trapped.load() != 0; }

int raisetrapped() {
    if (host::trapped.load() == 0) return 0;
    ExitProcess(ctrlcstatus);
}

}  // namespace dos
