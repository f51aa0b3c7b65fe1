// Names over Win32: UTF-8 inside, UTF-16 at the system, absolute `\\?\`
// paths, and the calls on the entries of a held directory.
#include "dos/win32/host.hpp"

#include <cstring>
#include <new>
#include <vector>

namespace dos {

namespace host {

thread_local DWORD lastcode = 0;
thread_local int lasterrno = 0;

int fail(DWORD code) {
    int e;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
        case ERROR_NOT_READY:
        case ERROR_NO_MORE_FILES: e = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_CANNOT_MAKE:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_INVALID_OWNER: e = EACCES; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE: e = EBUSY; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: e = EEXIST; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: e = ENOSPC; break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES: e = ENOMEM; break;
        case ERROR_FILENAME_EXCED_RANGE: e = ENAMETOOLONG; break;
        case ERROR_INVALID_HANDLE: e = EBADF; break;
        case ERROR_TOO_MANY_OPEN_FILES: e = EMFILE; break;
        case ERROR_WRITE_PROTECT: e = EROFS; break;
        case ERROR_NOT_SAME_DEVICE: e = EXDEV; break;
        case ERROR_DIR_NOT_EMPTY: e = ENOTEMPTY; break;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
        case ERROR_CALL_NOT_IMPLEMENTED: e = ENOTSUP; break;
        case ERROR_INVALID_PARAMETER: e = EINVAL; break;
        case ERROR_NO_UNICODE_TRANSLATION: e = EILSEQ; break;
        case ERROR_OPERATION_ABORTED: e = EINTR; break;
        default: e = EIO; break;
    }
    lastcode = code;
    lasterrno = e;
    errno = e;
    return -1;
}

int fail() { return fail(GetLastError()); }

int widen(std::string_view in, std::wstring* out) {
    try {
        out->clear();
        if (in.empty()) return 0;
        const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(),
                                          static_cast<int>(in.size()), nullptr, 0);
        if (n <= 0) return fail();
        out->resize(static_cast<std::size_t>(n));
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(),
                                static_cast<int>(in.size()), out->data(), n) != n)
            return fail();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int narrow(std::wstring_view in, std::string* out) {
    try {
        out->clear();
        if (in.empty()) return 0;
        const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(),
                                          static_cast<int>(in.size()), nullptr, 0, nullptr,
                                          nullptr);
        if (n <= 0) return fail();
        out->resize(static_cast<std::size_t>(n));
        if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(),
                                static_cast<int>(in.size()), out->data(), n, nullptr,
                                nullptr) != n)
            return fail();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int fullpath(const char* path, std::wstring* out) {
    std::wstring w;
    if (widen(path, &w) < 0) return -1;
    try {
        for (wchar_t& c : w)
            if (c == L'/') c = L'\\';
        // Already a name of the system's own namespace: taken as it is.
        if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) {
            *out = w;
            return 0;
        }
        if (w.empty()) w = L".";
        // The system makes the name absolute by the current directory (of
        // the drive, for `A:NAME`), once, here; from then on no call cuts
        // it at MAX_PATH or drops its trailing dots and blanks.
        std::vector<wchar_t> buf(w.size() + MAX_PATH);
        DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
        if (n >= buf.size()) {
            buf.resize(n + 1);
            n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
        }
        if (n == 0 || n >= buf.size()) return fail();
        std::wstring full(buf.data(), n);
        if (full.rfind(L"\\\\", 0) == 0)
            *out = L"\\\\?\\UNC\\" + full.substr(2);
        else
            *out = L"\\\\?\\" + full;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

bool single(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strpbrk(name, "/\\:") == nullptr;
}

int entry(int d, const char* name, std::wstring* out) {
    const dir* dp = lookdir(d);
    if (dp == nullptr) return -1;
    if (!single(name)) {
        errno = EINVAL;
        return -1;
    }
    std::wstring w;
    if (widen(name, &w) < 0) return -1;
    try {
        *out = dp->path + L"\\" + w;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int lookup(int d, const std::wstring& path, look* l) {
    const dir* dp = lookdir(d);
    if (dp == nullptr) return -1;
    // No access asked for: such an open meets no other program's sharing,
    // and a link is looked at itself.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail();
    const int r = lookin(h, dp->id.dev, l);
    const int save = errno;
    CloseHandle(h);
    errno = save;
    return r;
}

}  // namespace host

using host::entry;
using host::file;
using host::files;
using host::nhandles;

int isfile(int dir, const char* name, const fileid& id) {
    std::wstring path;
    if (entry(dir, name, &path) < 0) return -1;
    host::look l;
    if (host::lookup(dir, path, &l) < 0) return errno == ENOENT ? 0 : -1;
    return l.id == id ? 1 : 0;
}

bool onebyone(int) { return false; }

int access(int dir, const char* name, int amode) {
    std::wstring path;
    if (entry(dir, name, &path) < 0) return -1;
    if (amode != w_ok) {
        errno = EINVAL;
        return -1;
    }
    // The system is asked for write access, which it grants or refuses
    // without a write, by the read-only attribute and the file's DACL.
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // The system weighs the sharing of those who have the file open
        // (another run that copies it refuses writers) only once it
        // granted the access.
        const DWORD e = GetLastError();
        return e == ERROR_SHARING_VIOLATION ? 0 : host::fail(e);
    }
    // Windows refuses a read-only file to everyone; Wine, run by root,
    // grants it as its host does.
    FILE_BASIC_INFO bi;
    const bool readonly = GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi) &&
                          (bi.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    CloseHandle(h);
    return readonly ? host::fail(ERROR_ACCESS_DENIED) : 0;
}

int unlink(int dir, const char* name) {
    std::wstring path;
    if (entry(dir, name, &path) < 0) return -1;
    return DeleteFileW(path.c_str()) ? 0 : host::fail();
}

namespace host {

// With POSIX semantics (Windows 10 1709 on, on NTFS), a file that is open
// elsewhere, with delete sharing, can be replaced; without them, no file
// that any handle holds open.
bool renameby(HANDLE h, const std::wstring& to, bool posix, bool replace) {
    std::vector<unsigned char> buf;
    try {
        buf.assign(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t), 0);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    // The class and flags of the POSIX rename, as Windows documents them.
    // The flags share their place with ReplaceIfExists, which older
    // headers know alone; a 1 there is TRUE for either.
    constexpr DWORD replaceit = 0x1, posixsem = 0x2;
    constexpr auto renameex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    posix = posix && replace;
    const DWORD flags = (replace ? replaceit : 0) | (posix ? posixsem : 0);
    std::memcpy(buf.data(), &flags, sizeof flags);
    ri->RootDirectory = nullptr;
    ri->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(ri->FileName, to.data(), to.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(h, posix ? renameex : FileRenameInfo, ri,
                                      static_cast<DWORD>(buf.size())) != 0;
}

}  // namespace host

namespace {

using host::renameby;

bool refused(DWORD e) {
    return e == ERROR_INVALID_PARAMETER || e == ERROR_SHARING_VIOLATION ||
           e == ERROR_ACCESS_DENIED || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION;
}

// Where only a name that no handle holds can be replaced, the layer lets
// go of its own handles on the file that `path` names (see `gone`).  The file is then
// looked at by its name once more: it must still be what those handles
// saw when they were opened, else a change made meanwhile would be lost
// with it.  0, or -1 (errno EAGAIN where the file changed, EBUSY where
// one of ours writes it).
int letgo(int d, const std::wstring& path) {
    // Which file that is, our own handle opened by that name says, where
    // there is one; else the name is looked at first.
    host::look was;
    bool known = false;
    for (int h = 0; h < nhandles && !known; ++h) {
        const file& f = files[h];
        if (f.h != INVALID_HANDLE_VALUE && !f.writing && f.path == path) {
            was.id = f.id;
            known = true;
        }
    }
    if (!known && host::lookup(d, path, &was) < 0) return errno == ENOENT ? 0 : -1;
    const file* seen = nullptr;
    for (int h = 0; h < nhandles; ++h) {
        const file& f = files[h];
        if (f.h == INVALID_HANDLE_VALUE || !(f.id == was.id)) continue;
        if (f.writing) {
            errno = EBUSY;
            return -1;
        }
        seen = &f;
    }
    if (seen == nullptr) return 0;
    const long long size = seen->size;
    const std::int64_t mtime = seen->mtime;
    for (int h = 0; h < nhandles; ++h) {
        file& f = files[h];
        if (f.h == INVALID_HANDLE_VALUE || !(f.id == was.id)) continue;
        CloseHandle(f.h);
        f.h = INVALID_HANDLE_VALUE;
        f.gone = true;
    }
    host::look now;
    if (host::lookup(d, path, &now) < 0) return -1;
    if (!(now.id == was.id) || now.size != size || now.mtime != mtime) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

// Opens again our handles on the file at `path` that letgo() let go of:
// 0, or -1 (errno EAGAIN where the file is no longer what they had open).
int holdagain(const std::wstring& path) {
    for (int h = 0; h < nhandles; ++h) {
        file& f = files[h];
        if (f.gone && f.path == path && host::revive(&f) < 0) return -1;
    }
    return 0;
}

// Gives the file at `fpath` in `dir`, or the file that we made `own`
// where it is that one, the name `to` at `tpath`, replacing what is there.
int moveover(int dir, file* own, const std::wstring& fpath, const std::wstring& tpath,
             const char* to) {
    HANDLE h;
    if (own != nullptr) {
        h = own->h;
    } else {
        h = CreateFileW(fpath.c_str(), DELETE | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE) return host::fail();
    }
    // Once the copy bears its name, it is held by a handle that neither
    // writes nor deletes it, so that a reader who shares neither gets in:
    // one opened from the copy's own handle, before the rename, since a
    // copy that bears the mark of deletion cannot be opened.
    HANDLE after = INVALID_HANDLE_VALUE;
    const bool marked = own != nullptr && own->marked;
    // Another program's handle on the file to be replaced (a reader, an
    // indexer, a virus scanner) refuses the rename for as long as it is
    // open: the rename is tried again, for a second at most.
    const ULONGLONG until = GetTickCount64() + 1000;
    bool ok = false;
    DWORD err = 0;
    int save = 0;
    for (;;) {
        // Our own handles on it that an earlier try let go of are taken
        // again, so that a change made meanwhile is seen.
        if (holdagain(tpath) < 0) {
            save = errno;
            break;
        }
        // The mark comes off right before the rename, and back on if the
        // rename fails: a run that ends in between leaves the copy behind,
        // in the few instructions where nothing else can.
        if (marked && host::setmark(own, false) < 0) {
            save = errno;
            break;
        }
        if (own != nullptr && after == INVALID_HANDLE_VALUE)
            after = ReOpenFile(h, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL |
                                      WRITE_DAC | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        host::dir* dp = host::lookdir(dir);
        ok = dp != nullptr && !dp->noposix && renameby(h, tpath, true);
        err = ok ? 0 : GetLastError();
        // A file system that knows no POSIX renames says so every time.
        if (!ok && dp != nullptr && !dp->noposix &&
            (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
             err == ERROR_INVALID_FUNCTION))
            dp->noposix = true;
        if (!ok && (dp == nullptr || dp->noposix || refused(err))) {
            if (letgo(dir, tpath) == 0) {
                ok = renameby(h, tpath, false);
                err = ok ? 0 : GetLastError();
            } else {
                err = 0;  // errno says why
                save = errno;
            }
        }
        if (ok) break;
        if (marked) (void)host::setmark(own, true);
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
            GetTickCount64() >= until)
            break;
        if (host::trapped.load() != 0 ||
            (host::stopped != nullptr && WaitForSingleObject(host::stopped, 2) == WAIT_OBJECT_0)) {
            err = 0;
            save = EINTR;
            break;
        }
        if (host::stopped == nullptr) Sleep(2);
    }
    if (own == nullptr) CloseHandle(h);
    if (ok) {
        if (own != nullptr) {
            if (after != INVALID_HANDLE_VALUE) {
                CloseHandle(own->h);
                own->h = after;
                own->named = true;
            }
            own->path = tpath;
            try {
                own->name = to;
            } catch (const std::bad_alloc&) {
                own->name.clear();
            }
        }
        return 0;
    }
    if (after != INVALID_HANDLE_VALUE) CloseHandle(after);
    if (err != 0) return host::fail(err);
    errno = save;
    return -1;
}

}  // namespace

int rename(int dir, const char* from, const char* to) {
    std::wstring fpath, tpath;
    if (entry(dir, from, &fpath) < 0 || entry(dir, to, &tpath) < 0) return -1;

    // A file that we made and still hold is renamed through its own
    // handle: opened again by its name, it could be another file by now,
    // and one marked for deletion cannot be opened at all.
    file* own = nullptr;
    for (int h = 0; h < nhandles; ++h) {
        file& f = files[h];
        if (f.h != INVALID_HANDLE_VALUE && f.writing && f.dir == dir && f.name == from) own = &f;
    }
    return moveover(dir, own, fpath, tpath, to);
}

int renamenew(int dir, const char* from, const char* to) {
    std::wstring fpath, tpath;
    if (entry(dir, from, &fpath) < 0 || entry(dir, to, &tpath) < 0) return -1;
    // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name.
    return MoveFileExW(fpath.c_str(), tpath.c_str(), 0) ? 0 : host::fail();
}

bool overopen(int) { return true; }

bool moveopen(int) { return true; }

int exchange(int dir, const char* a, const char* b) {
    std::wstring pa, pb;
    if (entry(dir, a, &pa) < 0 || entry(dir, b, &pb) < 0) return -1;
    errno = ENOTSUP;
    return -1;
}

int link(int handle, int dir, const char* name) {
    file* f = host::lookup(handle);
    if (f == nullptr) return -1;
    std::wstring path;
    if (entry(dir, name, &path) < 0) return -1;
    if (!f->unnamed) {
        errno = EINVAL;
        return -1;
    }
    std::string to;
    try {
        to = name;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    // The hidden name is given up for `name` by a rename that replaces
    // nothing.  The mark comes off right before it and back on if it
    // fails: a run that ends in between leaves the copy under its hidden
    // name, and the next run's open() of a copy in this directory removes
    // it.
    if (f->marked && host::setmark(f, false) < 0) return -1;
    if (!renameby(f->h, path, false, false)) {
        DWORD e = GetLastError();
        // Another process's copy that bears the mark of deletion takes the
        // name too, though it answers as access denied.
        if (e == ERROR_ACCESS_DENIED) {
            WIN32_FIND_DATAW fd;
            HANDLE s = FindFirstFileExW(path.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                        nullptr, 0);
            if (s != INVALID_HANDLE_VALUE) {
                FindClose(s);
                e = ERROR_ALREADY_EXISTS;
            }
        }
        (void)host::setmark(f, true);
        return host::fail(e);
    }
    f->path.swap(path);
    f->name.swap(to);
    f->dir = dir;
    f->unnamed = false;
    return 0;
}

int replace(int handle, int dir, const char* name) {
    file* f = host::lookup(handle);
    if (f == nullptr) return -1;
    std::wstring path;
    if (entry(dir, name, &path) < 0) return -1;
    if (!f->unnamed || f->dir != dir) {
        errno = EINVAL;
        return -1;
    }
    // The hidden name goes straight over the file's, by the rename that
    // rename() makes of a copy that we hold: the mark comes off right
    // before it, and back on while a refusal is waited out.  A run that
    // ends in between leaves the copy under its hidden name, for the next
    // run's sweep.
    if (moveover(dir, f, f->path, path, name) < 0) return -1;
    f->unnamed = false;
    return 0;
}

}  // namespace dos
