// Flushes to stable storage over Win32: FlushFileBuffers, for files and
// for directories.
#include "dos/win32/host.hpp"

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

namespace dos {

using host::file;
using host::lookup;
using host::ndirs;
using host::nhandles;

namespace {

// Flushes a directory: 0 or the errno of the failure.  FlushFileBuffers
// wants a handle that may write, which for a directory takes backup
// semantics; where the file system or the caller's rights give no such
// handle, or the file system cannot flush a directory, Windows offers no
// other way, and the directory counts as flushed: its renames are then as
// durable as the file system makes them (NTFS logs every change of its
// metadata, so that a rename is whole or undone after a crash, but
// promises no moment by which it reached the disk).  The handle that
// flushes is opened once for all the directory's flushes; it writes
// nothing, and stands in nobody's way.
int flushdir(int d) {
    host::dir* dp = host::lookdir(d);
    if (dp == nullptr) return errno;
    if (dp->noflush) return 0;
    if (dp->flusher == INVALID_HANDLE_VALUE) {
        dp->flusher = CreateFileW(dp->path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (dp->flusher == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_PARAMETER ||
                e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED) {
                dp->noflush = true;
                return 0;
            }
            host::fail(e);
            return errno;
        }
    }
    if (!FlushFileBuffers(dp->flusher)) {
        const DWORD e = GetLastError();
        if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED ||
            e == ERROR_INVALID_PARAMETER) {
            dp->noflush = true;
            return 0;
        }
        host::fail(e);
        return errno;
    }
    return 0;
}

}  // namespace

int commit(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (host::flush(f) < 0) return -1;
    // What reached stable storage and was not changed since needs no
    // second flush.
    if (!f->dirty) return 0;
    BOOL ok;
    if (f->named) {
        // A copy under its name holds no right to write, which a flush
        // wants: a handle of its own, for the flush alone.
        constexpr DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE w = ReOpenFile(f->h, GENERIC_WRITE, all, 0);
        if (w == INVALID_HANDLE_VALUE) {
            // Wine reopens a handle by the name it was opened under, which
            // the rename took away: by the new name, then, where that is
            // still the same file.
            w = CreateFileW(f->path.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (w == INVALID_HANDLE_VALUE) return host::fail();
            host::look l;
            if (host::lookin(w, f->id.dev, &l) < 0 || !(l.id == f->id)) {
                CloseHandle(w);
                errno = EAGAIN;
                return -1;
            }
        }
        ok = FlushFileBuffers(w);
        const DWORD e = GetLastError();
        CloseHandle(w);
        SetLastError(e);
    } else {
        ok = FlushFileBuffers(f->h);
    }
    if (!ok) return host::fail();
    f->dirty = false;
    return 0;
}

namespace {

// Flushes the system handles of `hs` (INVALID_HANDLE_VALUE: none), each
// one's error code in `codes`.  The flushes are issued from several
// threads at once, so that the file system can commit them together, and
// each still answers for its own file.  That pays only where a flush waits
// for a disk: the first one is made alone, and only when it took long do
// the threads come.  Threads that cannot be had leave their share to the
// ones that could.
void flushall(const HANDLE* hs, DWORD* codes, int n) {
    std::atomic<int> next{0};
    auto one = [&](int i) {
        codes[i] = 0;
        if (hs[i] != INVALID_HANDLE_VALUE && !FlushFileBuffers(hs[i])) codes[i] = GetLastError();
    };
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < n;) one(i);
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (n > 0) one(next.fetch_add(1));
    const bool slow = std::chrono::steady_clock::now() - t0 > std::chrono::microseconds(50);
    constexpr int nflushers = 32;
    std::thread helpers[nflushers - 1];
    int started = 0;
    if (slow && n > 2) {
        for (; started < nflushers - 1 && started < n - 2; ++started) {
            try {
                helpers[started] = std::thread(work);
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
                break;
            }
        }
    }
    work();
    for (int k = 0; k < started; ++k) helpers[k].join();
}

}  // namespace

int commitall(const int* handles, int n, int* errs) {
    if (n < 0 || n > nhandles) {
        errno = EINVAL;
        return -1;
    }
    // What waits in the buffers is written out here, one file after the
    // other; only the flushes themselves go to the threads.  A copy under
    // its name is flushed through a handle of its own (see commit()).
    static HANDLE hs[nhandles];
    static DWORD codes[nhandles];
    for (int i = 0; i < n; ++i) {
        errs[i] = 0;
        hs[i] = INVALID_HANDLE_VALUE;
        file* f = lookup(handles[i]);
        if (f == nullptr || host::flush(f) < 0)
            errs[i] = errno;
        else if (f->named)
            errs[i] = commit(handles[i]) == 0 ? 0 : errno;
        else if (f->dirty)
            hs[i] = f->h;
    }
    flushall(hs, codes, n);
    int r = 0;
    for (int i = 0; i < n; ++i) {
        if (hs[i] != INVALID_HANDLE_VALUE) {
            if (codes[i] != 0) {
                host::fail(codes[i]);
                errs[i] = errno;
            } else {
                host::files[handles[i]].dirty = false;
            }
        }
        if (errs[i] != 0) r = errs[i];
    }
    if (r == 0) return 0;
    errno = r;
    return -1;
}

int commitall(const int* handles, int n, int* errs, const std::function<void(int)>& each) {
    // The flushes are all over before the first file is handed on.
    const int r = commitall(handles, n, errs);
    if (n < 0 || n > nhandles) return r;
    const int save = errno;
    for (int i = 0; i < n; ++i) each(i);
    errno = save;
    return r;
}

int commitdir(int d) {
    const int e = flushdir(d);
    if (e == 0) return 0;
    errno = e;
    return -1;
}

int commitdirs(const int* ds, int n, int* errs) {
    if (n < 0 || n > ndirs) {
        errno = EINVAL;
        return -1;
    }
    int r = 0;
    for (int i = 0; i < n; ++i) {
        errs[i] = flushdir(ds[i]);
        if (errs[i] != 0) r = errs[i];
    }
    if (r == 0) return 0;
    errno = r;
    return -1;
}

}  // namespace dos
