// Handles over Win32: the table of open files, each with a buffer of its
// own while bytes are on their way, and the calls on an open file.
#include "dos/win32/host.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace dos {

namespace host {

file files[nhandles];
int lowfree = 0;

file* lookup(int handle) {
    if (handle >= 0 && handle < nhandles && files[handle].gone)
        return revive(&files[handle]) == 0 ? &files[handle] : nullptr;
    if (handle < 0 || handle >= nhandles || files[handle].h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return nullptr;
    }
    return &files[handle];
}

void letgo(int d) {
    for (file& f : files)
        if (f.h != INVALID_HANDLE_VALUE && !f.writing && f.dir == d) {
            CloseHandle(f.h);
            f.h = INVALID_HANDLE_VALUE;
            f.gone = true;
        }
}

int revive(file* f) {
    // With the sharing it had: a file under a lease refuses writers again.
    const DWORD share = f->locked ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                  : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = openread(f->path, share);
    look l;
    LARGE_INTEGER to;
    to.QuadPart = f->at;
    // A change time that moved with the number of the file's names was
    // moved by a name that came or went (our own rename over another name
    // of the file does that), which changed nothing of what was open.
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || lookin(h, f->id.dev, &l) < 0 ||
        !(l.id == f->id) || l.size != f->size || l.mtime != f->mtime ||
        (l.ctime != f->ctime && l.links == f->links) ||
        !SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        errno = EAGAIN;
        return -1;
    }
    f->ctime = l.ctime;
    f->links = l.links;
    f->h = h;
    f->gone = false;
    return 0;
}

void forget(int handle) {
    file& f = files[handle];
    dropbuf(&f);
    f = file{};
    lowfree = std::min(lowfree, handle);
}

int setmark(file* f, bool on) {
    FILE_DISPOSITION_INFO di{};
    di.DeleteFile = on ? TRUE : FALSE;
    if (!SetFileInformationByHandle(f->h, FileDispositionInfo, &di, sizeof di)) return fail();
    f->marked = on;
    return 0;
}

namespace {
constexpr int npool = 4;
alignas(4096) char pool[npool][bufsize];
bool pooled[npool];
}  // namespace

int takebuf(file* f) {
    if (f->buf != nullptr) return 0;
    for (int k = 0; k < npool; ++k)
        if (!pooled[k]) {
            pooled[k] = true;
            f->buf = pool[k];
            return 0;
        }
    f->buf = new (std::nothrow) char[bufsize];
    if (f->buf != nullptr) return 0;
    errno = ENOMEM;
    return -1;
}

void dropbuf(file* f) {
    if (f->buf != nullptr) {
        bool found = false;
        for (int k = 0; k < npool; ++k)
            if (f->buf == pool[k]) {
                pooled[k] = false;
                found = true;
            }
        if (!found) delete[] f->buf;
        f->buf = nullptr;
    }
    f->pos = f->len = 0;
}

int writeall(HANDLE h, const char* p, std::size_t n) {
    while (n > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(h, p, want, &put, nullptr)) return fail();
        if (put == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += put;
        n -= put;
    }
    return 0;
}

int flush(file* f) {
    if (!f->writing || f->len == 0) return 0;
    const int r = writeall(f->h, f->buf, f->len);
    f->at += static_cast<long long>(f->len);
    dropbuf(f);
    return r;
}

long long readat(HANDLE h, void* buf, DWORD n, long long off) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<unsigned long long>(off) & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(off) >> 32);
    DWORD got = 0;
    if (!ReadFile(h, buf, n, &got, &ov)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return fail();
    }
    return got;
}

HANDLE openread(const std::wstring& path, DWORD share) {
    // With the right to write its attributes, where the caller has it, a
    // handle can tell the system to leave the file's access time alone
    // for what it does (a time of all ones, as SetFileTime() documents).
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, share, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FILETIME keep{0xFFFFFFFFu, 0xFFFFFFFFu};
        (void)SetFileTime(h, nullptr, &keep, nullptr);
        return h;
    }
    const DWORD e = GetLastError();
    if (e != ERROR_ACCESS_DENIED && e != ERROR_WRITE_PROTECT) return h;
    return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

namespace {

// The file's index on its volume, as NtQueryInformationFile gives it
// (FileInternalInformation), which no call of Win32 gives without also
// asking for the volume.
struct ioblock {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
using ntquery = LONG(WINAPI*)(HANDLE, ioblock*, PVOID, ULONG, int);
constexpr int fileinternal = 6;

bool indexof(HANDLE h, std::uint64_t* ino) {
    static const ntquery query = [] {
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        return nt != nullptr ? reinterpret_cast<ntquery>(reinterpret_cast<void (*)()>(
                                   GetProcAddress(nt, "NtQueryInformationFile")))
                             : nullptr;
    }();
    if (query == nullptr) return false;
    ioblock io{};
    LARGE_INTEGER index{};
    if (query(h, &io, &index, sizeof index, fileinternal) < 0) return false;
    *ino = static_cast<std::uint64_t>(index.QuadPart);
    return true;
}

}  // namespace

int lookin(HANDLE h, std::uint64_t serial, look* l) {
    FILE_BASIC_INFO b;
    FILE_STANDARD_INFO si;
    std::uint64_t ino;
    if (!indexof(h, &ino)) return lookat(h, l);
    if (basic(h, &b) < 0 ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &si, sizeof si))
        return fail();
    l->id.dev = serial;
    l->id.ino = ino;
    l->size = si.EndOfFile.QuadPart;
    l->mtime = b.LastWriteTime.QuadPart;
    l->ctime = b.ChangeTime.QuadPart;
    l->attrs = b.FileAttributes;
    l->links = si.NumberOfLinks;
    return 0;
}

int lookat(HANDLE h, look* l) {
    BY_HANDLE_FILE_INFORMATION bi;
    FILE_BASIC_INFO b;
    if (!GetFileInformationByHandle(h, &bi) || basic(h, &b) < 0) return fail();
    l->id.dev = bi.dwVolumeSerialNumber;
    l->id.ino = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
    l->size = static_cast<long long>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) |
                                     bi.nFileSizeLow);
    l->mtime = b.LastWriteTime.QuadPart;
    l->ctime = b.ChangeTime.QuadPart;
    l->attrs = bi.dwFileAttributes;
    l->links = bi.nNumberOfLinks;
    return 0;
}

// ---- Time ----

namespace {
// From 1601-01-01 to 1970-01-01, in ticks of 100 ns.
constexpr std::int64_t epoch = 116444736000000000LL;
constexpr std::int64_t persec = 10000000LL;
}  // namespace

bool toticks(std::int64_t sec, long nsec, std::int64_t* ticks) {
    if (nsec < 0 || nsec >= 1000000000L) return false;
    if (sec < (LLONG_MIN + epoch) / persec + 1 || sec > (LLONG_MAX - epoch) / persec - 1)
        return false;
    const std::int64_t t = epoch + sec * persec + nsec / 100;
    if (t <= 0) return false;
    *ticks = t;
    return true;
}

void fromticks(std::int64_t ticks, std::int64_t* sec, long* nsec) {
    const std::int64_t d = ticks - epoch;
    std::int64_t s = d / persec;
    std::int64_t r = d % persec;
    if (r < 0) {
        r += persec;
        --s;
    }
    *sec = s;
    *nsec = static_cast<long>(r * 100);
}

int basic(HANDLE h, FILE_BASIC_INFO* bi) {
    return GetFileInformationByHandleEx(h, FileBasicInfo, bi, sizeof *bi) ? 0 : fail();
}

void stampof(const FILE_BASIC_INFO& bi, ftime* ft) {
    fromticks(bi.LastAccessTime.QuadPart, &ft->ft_asec, &ft->ft_ansec);
    fromticks(bi.LastWriteTime.QuadPart, &ft->ft_msec, &ft->ft_mnsec);
    const LONGLONG changed =
        bi.ChangeTime.QuadPart != 0 ? bi.ChangeTime.QuadPart : bi.LastWriteTime.QuadPart;
    fromticks(changed, &ft->ft_csec, &ft->ft_cnsec);
}

}  // namespace host

namespace {

// The hidden name of a copy made with `tmpfile`: `.utodc.`, the run's
// identity, `.new` and a number in hex.
constexpr char hiddenprefix[] = ".utodc.";

// The run that made the hidden name `name`, into `run` (48 bytes): false
// where `name` is no such name.
bool hiddenrun(const std::string& name, char* run) {
    const std::size_t pl = sizeof hiddenprefix - 1;
    const std::size_t dot = name.find('.', pl);
    if (name.compare(0, pl, hiddenprefix) != 0 || dot == std::string::npos || dot == pl ||
        dot - pl >= 48 || name.compare(dot, 4, ".new") != 0 || dot + 4 == name.size())
        return false;
    for (std::size_t i = pl; i < dot; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f') ||
              name[i] == '-'))
            return false;
    for (std::size_t i = dot + 4; i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    name.copy(run, dot - pl, pl);
    run[dot - pl] = '\0';
    return true;
}

// Removes from `dir`, once a run for each directory, the copies that runs
// which ended left under hidden names: a copy bears its mark of deletion
// until link() gives it a name, but a run killed in between, or a power
// cut, leaves it.  No file ever took its place, so it is nobody's.
void sweep(int dir) {
    static fileid swept[host::ndirs];
    static bool seen[host::ndirs];
    fileid id;
    if (dir < 0 || dir >= host::ndirs || getdid(dir, &id) < 0) return;
    if (seen[dir] && swept[dir] == id) return;
    seen[dir] = true;
    swept[dir] = id;
    std::vector<std::string> left;
    if (listdir(dir, hiddenprefix, &left) < 0) return;
    char run[48];
    for (const std::string& n : left) {
        std::wstring path;
        if (hiddenrun(n, run) && alive(run) == 0 && host::entry(dir, n.c_str(), &path) == 0)
            (void)DeleteFileW(path.c_str());
    }
}

}  // namespace

using host::bufsize;
using host::file;
using host::files;
using host::lookup;
using host::nhandles;
using host::trapped;

int open(int dir, const char* name, int oflag, int pmode) {
    (void)pmode;  // see below: the copy is private by its sharing
    std::wstring path;
    // Windows makes no file without a name: a copy made with `tmpfile`
    // takes a hidden one of its own, which no other run and no other copy
    // of this run uses (the run's identity and a number), and which is no
    // working name of the program's (those say more), until link() gives
    // it the name asked for.
    const bool unnamed = name != nullptr && std::strcmp(name, ".") == 0 && (oflag & tmpfile) != 0;
    static unsigned long long made = 0;
    char own[96];
    if (unnamed) {
        if (oflag != (wronly | tmpfile | binary)) {
            errno = EINVAL;
            return -1;
        }
        sweep(dir);
        std::snprintf(own, sizeof own, "%s%s.new%llx", hiddenprefix, runid(), made++);
        name = own;
    }
    if (host::entry(dir, name, &path) < 0) return -1;

    int slot = host::lowfree;
    while (slot < nhandles && (files[slot].h != INVALID_HANDLE_VALUE || files[slot].gone)) ++slot;
    if (slot == nhandles) {
        errno = EMFILE;
        return -1;
    }

    HANDLE h;
    bool writing;
    bool marked = false;
    host::look l;
    FILE_BASIC_INFO bi{};
    if (oflag == (rdonly | binary)) {
        // Shared with writers, so that a file that is only searched never
        // stands in another program's way; lease() takes that sharing
        // away once the file is to be copied.  A link is opened itself and
        // refused below, like a directory, a device or a pipe (Wine opens
        // a FIFO as one).
        h = host::openread(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (h == INVALID_HANDLE_VALUE) {
            // A directory opens only with backup semantics: the system
            // refuses it as access denied.
            const DWORD e = GetLastError();
            const DWORD a = GetFileAttributesW(path.c_str());
            if (e == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES &&
                (a & FILE_ATTRIBUTE_DIRECTORY)) {
                errno = EINVAL;
                return -1;
            }
            return host::fail(e);
        }
        // The stamp first: under Wine, GetFileType() reads the start of
        // the file, which moves its access time.
        int save = 0;
        if (host::basic(h, &bi) < 0)
            save = errno;
        else if (GetFileType(h) != FILE_TYPE_DISK)
            save = EINVAL;
        else if (host::lookin(h, host::dirs[dir].id.dev, &l) < 0)
            save = errno;
        else if (l.attrs & FILE_ATTRIBUTE_REPARSE_POINT)
            save = ELOOP;
        else if (l.attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
            save = EINVAL;
        if (save != 0) {
            CloseHandle(h);
            errno = save;
            return -1;
        }
        writing = false;
    } else if (oflag == (wronly | creat | excl | binary) || unnamed) {
        // CREATE_NEW never takes an existing name, a link included.  While
        // the copy is made it bears the mark of deletion, and nobody can
        // open it; once it took its name, readers can, but no writer while
        // this handle lasts.  The rights are those that copyfattr() and
        // rename() need.
        const DWORD access =
            GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES;
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
        const DWORD attrs = unnamed ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
        h = CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                        attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // A hidden name that is taken (a power cut left it, with the same
        // identity of a run before the machine started again) is passed by.
        for (int k = 0; unnamed && k < 64 && h == INVALID_HANDLE_VALUE &&
                        (GetLastError() == ERROR_FILE_EXISTS ||
                         GetLastError() == ERROR_ALREADY_EXISTS);
             ++k) {
            std::snprintf(own, sizeof own, "%s%s.new%llx", hiddenprefix, runid(), made++);
            if (host::entry(dir, name, &path) < 0) return -1;
            h = CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                            attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        }
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (unnamed) return host::fail(e);
            // Another process's copy that bears the mark of deletion is
            // refused as access denied, though the name is taken.
            if (e == ERROR_ACCESS_DENIED) {
                WIN32_FIND_DATAW fd;
                HANDLE s = FindFirstFileExW(path.c_str(), FindExInfoBasic, &fd,
                                            FindExSearchNameMatch, nullptr, 0);
                if (s != INVALID_HANDLE_VALUE) {
                    FindClose(s);
                    e = ERROR_FILE_EXISTS;
                }
            }
            // Whoever has it may be about to give one of our files its
            // name, which our handles on that file would keep it from.
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) host::letgo(dir);
            return host::fail(e);
        }
        // Marked for deletion at once: whatever ends the run, a kill
        // included, the system removes the copy when its last handle goes.
        // FILE_FLAG_DELETE_ON_CLOSE would do the same but could not be
        // taken back before the rename.
        FILE_DISPOSITION_INFO di{};
        di.DeleteFile = TRUE;
        marked = SetFileInformationByHandle(h, FileDispositionInfo, &di, sizeof di) != 0;
        // A copy without a name must vanish with its handle, whatever
        // happens: where the mark cannot be had, there is none.
        if (unnamed && !marked) {
            CloseHandle(h);
            DeleteFileW(path.c_str());
            errno = ENOTSUP;
            return -1;
        }
        if (host::lookin(h, host::dirs[dir].id.dev, &l) < 0) {
            const int save = errno;
            CloseHandle(h);
            if (!marked) DeleteFileW(path.c_str());
            errno = save;
            return -1;
        }
        writing = true;
    } else {
        errno = EINVAL;
        return -1;
    }

    file& f = files[slot];
    try {
        f.path = path;
        f.name = name;
    } catch (const std::bad_alloc&) {
        CloseHandle(h);
        f = file{};
        errno = ENOMEM;
        return -1;
    }
    f.h = h;
    f.gone = false;
    f.writing = writing;
    f.dir = dir;
    f.pos = f.len = 0;
    f.at = 0;
    f.eof = false;
    f.fresh = true;
    f.id = l.id;
    f.size = l.size;
    f.mtime = l.mtime;
    f.ctime = l.ctime;
    f.links = l.links;
    f.stampknown = !writing;
    if (!writing) host::stampof(bi, &f.stamp);
    f.locked = false;
    f.named = false;
    f.dirty = writing;
    f.marked = marked;
    f.unnamed = unnamed;
    f.gave = false;
    f.given = false;
    host::lowfree = slot + 1;
    return slot;
}

int read(int handle, void* buf, unsigned n) {
    const char* p;
    const int r = readp(handle, &p, n);
    if (r > 0) std::memcpy(buf, p, static_cast<std::size_t>(r));
    return r;
}

int readp(int handle, const char** buf, unsigned n) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->buf != nullptr && f->pos == f->len) host::dropbuf(f);
    f->stampknown = false;  // a read may move the access time
    if (trapped.load() != 0) {
        errno = EINTR;
        return -1;
    }
    if (f->writing) {
        errno = EBADF;
        return -1;
    }
    f->fresh = false;
    if (f->pos == f->len) {
        if (f->eof) return 0;
        if (host::takebuf(f) < 0) return -1;
        DWORD got = 0;
        if (!ReadFile(f->h, f->buf, static_cast<DWORD>(bufsize), &got, nullptr)) {
            host::dropbuf(f);
            return host::fail();
        }
        f->at += got;
        f->pos = 0;
        f->len = got;
        f->eof = got < bufsize;
        if (got == 0) {
            host::dropbuf(f);
            return 0;
        }
    }
    const std::size_t take = std::min<std::size_t>(n, f->len - f->pos);
    *buf = f->buf + f->pos;
    f->pos += take;
    return static_cast<int>(take);
}

int scan(int handle, int c, long long* at) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    f->stampknown = false;
    if (trapped.load() != 0) {
        errno = EINTR;
        return -1;
    }
    if (f->writing || !f->fresh || f->at != 0) {
        errno = EINVAL;
        return -1;
    }
    // The first block stays in the handle's buffer, where the reads after
    // the search take it from: a small file costs one read in all.
    if (host::takebuf(f) < 0) return -1;
    DWORD got = 0;
    if (!ReadFile(f->h, f->buf, static_cast<DWORD>(bufsize), &got, nullptr)) {
        host::dropbuf(f);
        return host::fail();
    }
    f->at = got;
    f->pos = 0;
    f->len = got;
    f->eof = got < bufsize;
    const void* z = std::memchr(f->buf, c, f->len);
    if (z != nullptr || f->eof) {
        *at = z != nullptr ? static_cast<const char*>(z) - f->buf : static_cast<long long>(got);
        if (f->len == 0) host::dropbuf(f);
        return z != nullptr ? 1 : 0;
    }
    // The rest is searched through a block of its own; the handle's
    // position is then put back after the first block, for read().
    alignas(4096) static char more[bufsize];
    long long off = got;
    int found = 0;
    long long r;
    for (;;) {
        if (trapped.load() != 0) {
            errno = EINTR;
            r = -1;
            break;
        }
        r = host::readat(f->h, more, static_cast<DWORD>(bufsize), off);
        if (r < 0) break;
        if ((z = std::memchr(more, c, static_cast<std::size_t>(r))) != nullptr) {
            off += static_cast<const char*>(z) - more;
            found = 1;
            break;
        }
        off += r;
        if (static_cast<std::size_t>(r) < bufsize) break;
    }
    const int save = errno;
    LARGE_INTEGER to;
    to.QuadPart = f->at;
    if (!SetFilePointerEx(f->h, to, nullptr, FILE_BEGIN)) return host::fail();
    if (r < 0) {
        errno = save;
        return -1;
    }
    *at = off;
    return found;
}

long long lseek(int handle, long long offset, int fromwhere) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (fromwhere != seek_set || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (f->writing) {
        if (host::flush(f) < 0) return -1;
    } else {
        host::dropbuf(f);
        f->eof = false;
        f->fresh = true;
    }
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(f->h, to, nullptr, FILE_BEGIN)) return host::fail();
    f->at = offset;
    return offset;
}

int write(int handle, const void* buf, unsigned n) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (trapped.load() != 0) {
        errno = EINTR;
        return -1;
    }
    if (!f->writing) {
        errno = EBADF;
        return -1;
    }
    f->dirty = true;
    const char* p = static_cast<const char*>(buf);
    if (n >= bufsize / 2) {
        // A large block goes out as it is, after what waits.
        if (host::flush(f) < 0 || host::writeall(f->h, p, n) < 0) return -1;
        f->at += n;
        return static_cast<int>(n);
    }
    std::size_t left = n;
    while (left > 0) {
        if (host::takebuf(f) < 0) return -1;
        const std::size_t put = std::min(left, bufsize - f->len);
        std::memcpy(f->buf + f->len, p, put);
        f->len += put;
        p += put;
        left -= put;
        if (f->len == bufsize && host::flush(f) < 0) return -1;
    }
    return static_cast<int>(n);
}

int close(int handle) {
    if (handle >= 0 && handle < nhandles && files[handle].gone) {
        host::forget(handle);
        return 0;
    }
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    int r = host::flush(f);
    int save = errno;
    if (!CloseHandle(f->h) && r == 0) {
        r = host::fail();
        save = errno;
    }
    host::forget(handle);
    errno = save;
    return r;
}

int release(int handle) {
    if (handle >= 0 && handle < nhandles && files[handle].gone) {
        host::forget(handle);
        return 0;
    }
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->writing) {
        errno = EINVAL;
        return -1;
    }
    CloseHandle(f->h);
    host::forget(handle);
    return 0;
}

int lease(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->writing) {
        errno = EINVAL;
        return -1;
    }
    if (f->locked) return 0;
    // Windows has no lease; its sharing does the same work from here on.
    // The file is opened once more, sharing reading and deletion but not
    // writing: the system refuses that open while another program has the
    // file open for writing, and refuses every such open of another
    // program while we hold it.  It is the same file, unchanged since the
    // first open, or it is left alone.
    // Another run's look at whether it may write the file (access())
    // holds it open for writing for an instant: a refusal is tried again
    // for a few milliseconds before it counts as a writer's.
    HANDLE h = host::openread(f->path, FILE_SHARE_READ | FILE_SHARE_DELETE);
    for (int k = 0; k < 20 && h == INVALID_HANDLE_VALUE &&
                    GetLastError() == ERROR_SHARING_VIOLATION && trapped.load() == 0;
         ++k) {
        Sleep(1);
        h = host::openread(f->path, FILE_SHARE_READ | FILE_SHARE_DELETE);
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) {
            errno = EAGAIN;
            return -1;
        }
        return host::fail(e);
    }
    host::look l;
    int err = 0;
    if (GetFileType(h) != FILE_TYPE_DISK)
        err = EAGAIN;
    else if (host::lookin(h, f->id.dev, &l) < 0)
        err = errno;
    else if (!(l.id == f->id) || l.size != f->size || l.mtime != f->mtime || l.ctime != f->ctime)
        err = EAGAIN;
    // What the first handle read is read again through the new one, which
    // is left where the first one was.
    if (err == 0 && f->len > 0) {
        const long long from = f->at - static_cast<long long>(f->len);
        const long long r = host::readat(h, f->buf, static_cast<DWORD>(f->len), from);
        if (r < 0)
            err = errno;
        else if (static_cast<std::size_t>(r) != f->len)
            err = EAGAIN;
    }
    LARGE_INTEGER to;
    to.QuadPart = f->at;
    if (err == 0 && !SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) {
        host::fail();
        err = errno;
    }
    if (err != 0) {
        CloseHandle(h);
        errno = err;
        return -1;
    }
    CloseHandle(f->h);
    f->h = h;
    f->locked = true;
    return 0;
}

bool disturbed(int handle) { return lookup(handle) == nullptr; }

int disturbances() { return 0; }

long long share(int from, int to, long long len) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    if (!dst->writing || dst->len != 0 || len < 0) {
        errno = EINVAL;
        return -1;
    }
    // Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) exists on ReFS
    // alone; everywhere else the copy is made the usual way.
    return 0;
}

long long filelength(int handle, ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    FILE_STANDARD_INFO si;
    if (!GetFileInformationByHandleEx(f->h, FileStandardInfo, &si, sizeof si)) return host::fail();
    if (ft != nullptr) {
        FILE_BASIC_INFO bi;
        if (host::basic(f->h, &bi) < 0) return -1;
        host::stampof(bi, ft);
    }
    return si.EndOfFile.QuadPart;
}

bool operator==(const ftime& a, const ftime& b) {
    return a.ft_asec == b.ft_asec && a.ft_ansec == b.ft_ansec && a.ft_msec == b.ft_msec &&
           a.ft_mnsec == b.ft_mnsec;
}

int getftime(int handle, ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->stampknown) {
        *ft = f->stamp;
        return 0;
    }
    FILE_BASIC_INFO bi;
    if (host::basic(f->h, &bi) < 0) return -1;
    host::stampof(bi, ft);
    return 0;
}

int setftime(int handle, const ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    f->stampknown = false;
    f->dirty = true;
    // Bytes still in the buffer would move the time again when they reach
    // the file.  Once a time is set through a handle, the system no longer
    // moves it for what that handle does.
    if (host::flush(f) < 0) return -1;
    std::int64_t a, m;
    if (!host::toticks(ft->ft_asec, ft->ft_ansec, &a) ||
        !host::toticks(ft->ft_msec, ft->ft_mnsec, &m)) {
        errno = EINVAL;
        return -1;
    }
    // Zero leaves a time and the attributes as they are.
    FILE_BASIC_INFO bi{};
    bi.LastAccessTime.QuadPart = a;
    bi.LastWriteTime.QuadPart = m;
    return SetFileInformationByHandle(f->h, FileBasicInfo, &bi, sizeof bi) ? 0 : host::fail();
}

bool operator==(const fileid& a, const fileid& b) { return a.dev == b.dev && a.ino == b.ino; }

int getfid(int handle, fileid* id) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    *id = f->id;
    return 0;
}

}  // namespace dos
