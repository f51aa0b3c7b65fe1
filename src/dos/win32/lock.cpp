// A lock on an open file that nobody waits for, and the leases that
// Windows does not have, over Win32.
#include "dos/win32/host.hpp"

namespace dos {

int trylock(int handle) {
    host::file* f = host::lookup(handle);
    if (f == nullptr) return -1;
    // Windows' locks keep others from the bytes they cover: this one covers
    // a byte at the far end of the largest file there can be, where no file
    // has data, so that it keeps nobody from reading or writing.
    OVERLAPPED o = {};
    o.Offset = 0xFFFFFFFEu;
    o.OffsetHigh = 0x7FFFFFFFu;
    if (LockFileEx(f->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) return 0;
    const DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
        errno = EWOULDBLOCK;
        return -1;
    }
    errno = ENOLCK;
    return -1;
}

// Windows has no lease: its sharing keeps writers off a file that is
// being copied, and a copy has no writer but us.
int unlease(int handle) { return host::lookup(handle) == nullptr ? -1 : 0; }

int hold(int handle) {
    if (host::lookup(handle) == nullptr) return -1;
    errno = ENOLCK;
    return -1;
}

}  // namespace dos
