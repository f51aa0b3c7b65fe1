// Identities over Win32: of a file, by its volume and 128-bit ID, and of
// this run, by its process number and the moment it was created, which
// no later process with the same number shares.
#include "dos/win32/host.hpp"

#include <aclapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace dos {

using host::file;
using host::lookup;

int getfkey(int handle, filekey* k) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    // The volume's serial and the 128-bit ID, which NTFS and ReFS never
    // give to another file while the volume lasts.  Some file systems
    // (and Wine on some) refuse that class; the 64-bit index then stands
    // for it, which on NTFS carries the sequence number of its record.
    FILE_ID_INFO fi;
    // Where the volume's IDs are the 64-bit indexes, widened (NTFS), the key
    // is made from the index that open() saw and the volume's serial, asked
    // of the directory once: under Wine, every question about a volume goes
    // to the mount manager, a process of its own.  The directory that the
    // file was opened through may be held no more; one on the same volume
    // (the same short serial) answers as well.
    host::dir* dp = f->dir >= 0 && f->dir < host::ndirs ? &host::dirs[f->dir] : nullptr;
    if (dp != nullptr && (dp->refs <= 0 || !(dp->id.dev == f->id.dev))) dp = nullptr;
    if (dp != nullptr && dp->keyed == 0) {
        FILE_ID_INFO di;
        dp->keyed = -1;
        if (GetFileInformationByHandleEx(dp->h, FileIdInfo, &di, sizeof di)) {
            std::uint64_t high = 0;
            std::memcpy(&high, di.FileId.Identifier + 8, sizeof high);
            if (high == 0) {
                dp->keyed = 1;
                dp->volume = di.VolumeSerialNumber;
            }
        }
    }
    if (dp != nullptr && dp->keyed == 1 && f->id.ino != ~0ULL) {
        std::memset(fi.FileId.Identifier, 0, sizeof fi.FileId.Identifier);
        std::memcpy(fi.FileId.Identifier, &f->id.ino, sizeof f->id.ino);
        fi.VolumeSerialNumber = dp->volume;
    }
    if ((dp != nullptr && dp->keyed == 1 && f->id.ino != ~0ULL) ||
        GetFileInformationByHandleEx(f->h, FileIdInfo, &fi, sizeof fi)) {
        static_assert(sizeof fi.VolumeSerialNumber + sizeof fi.FileId.Identifier <= sizeof k->b,
                      "a key holds the volume and the ID");
        std::memcpy(k->b, &fi.VolumeSerialNumber, sizeof fi.VolumeSerialNumber);
        std::memcpy(k->b + sizeof fi.VolumeSerialNumber, fi.FileId.Identifier,
                    sizeof fi.FileId.Identifier);
        k->n = sizeof fi.VolumeSerialNumber + sizeof fi.FileId.Identifier;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(f->h, &bi)) {
        const DWORD e = GetLastError();
        if (e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION ||
            e == ERROR_NOT_SUPPORTED) {
            errno = ENOTSUP;
            return -1;
        }
        return host::fail(e);
    }
    // A shorter key than the one above, so that the two never compare
    // equal by chance.
    const std::uint32_t v = bi.dwVolumeSerialNumber;
    const std::uint64_t idx =
        (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
    std::memcpy(k->b, &v, sizeof v);
    std::memcpy(k->b + sizeof v, &idx, sizeof idx);
    k->n = sizeof v + sizeof idx;
    return 0;
}

namespace {

// The owner's SID of an open file, in `*sd` to be freed with LocalFree:
// 0 or -1.
int ownerof(HANDLE h, PSID* owner, PSECURITY_DESCRIPTOR* sd) {
    const DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                                    nullptr, nullptr, sd);
    if (r != ERROR_SUCCESS) return host::fail(r);
    if (*owner == nullptr) {
        // A file system that keeps no owners gives none.
        LocalFree(*sd);
        *sd = nullptr;
        errno = ENOTSUP;
        return -1;
    }
    return 0;
}

}  // namespace

int sameowner(int a, int b) {
    file* fa = lookup(a);
    file* fb = lookup(b);
    if (fa == nullptr || fb == nullptr) return -1;
    PSID oa = nullptr, ob = nullptr;
    PSECURITY_DESCRIPTOR sa = nullptr, sb = nullptr;
    if (ownerof(fa->h, &oa, &sa) < 0) return -1;
    if (ownerof(fb->h, &ob, &sb) < 0) {
        const int save = errno;
        LocalFree(sa);
        errno = save;
        return -1;
    }
    const int r = EqualSid(oa, ob) ? 1 : 0;
    LocalFree(sa);
    LocalFree(sb);
    return r;
}

int ownalone(int dir, int handle) {
    file* f = lookup(handle);
    if (f == nullptr || host::lookdir(dir) == nullptr) return -1;
    // Who may remove a file is for the system to say, by the rights on the
    // file and its directory; what can be told here is whether it is a
    // link of a file that has another name.
    host::look l;
    if (host::lookat(f->h, &l) < 0) return -1;
    return l.links == 1 && (l.attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 ? 1 : 0;
}

int nlinks(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    host::look l;
    if (host::lookat(f->h, &l) < 0) return -1;
    return static_cast<int>(l.links);
}

int othersmaywrite(int dir) { return host::lookdir(dir) == nullptr ? -1 : 1; }

int listdir(int dir, const char* prefix, std::vector<std::string>* names,
            const std::function<bool(const char*)>& keep) {
    const host::dir* dp = host::lookdir(dir);
    if (dp == nullptr) return -1;
    std::wstring pattern;
    if (host::widen(prefix, &pattern) < 0) return -1;
    WIN32_FIND_DATAW fd;
    HANDLE h;
    try {
        names->clear();
        // The system matches its pattern against short names too, and
        // takes some characters of a prefix as wildcards of its own: it
        // only narrows the search, and every name is checked below.
        if (pattern.find_first_of(L"*?<>\"") != std::wstring::npos) pattern.clear();
        pattern = dp->path + L"\\" + pattern + L"*";
        h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                             FIND_FIRST_EX_LARGE_FETCH);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES ? 0 : host::fail(e);
    }
    const std::size_t pl = std::strlen(prefix);
    int r = 0;
    std::string name;
    for (;;) {
        if (std::wcscmp(fd.cFileName, L".") != 0 && std::wcscmp(fd.cFileName, L"..") != 0) {
            // A name that is no valid UTF-16 has no UTF-8 either; no path
            // of ours can name it, and it is passed by.
            if (host::narrow(fd.cFileName, &name) == 0) {
                if (name.compare(0, pl, prefix) == 0 && (!keep || keep(name.c_str()))) {
                    try {
                        names->push_back(name);
                    } catch (const std::bad_alloc&) {
                        errno = ENOMEM;
                        r = -1;
                        break;
                    }
                }
            } else if (errno == ENOMEM) {
                r = -1;
                break;
            }
        }
        if (!FindNextFileW(h, &fd)) {
            const DWORD e = GetLastError();
            if (e != ERROR_NO_MORE_FILES) r = host::fail(e);
            break;
        }
    }
    const int save = errno;
    FindClose(h);
    errno = save;
    return r;
}

namespace {

// When a process was created, in FILETIME ticks: 0 or -1.
int created(HANDLE p, std::uint64_t* at) {
    FILETIME c, e, k, u;
    if (!GetProcessTimes(p, &c, &e, &k, &u)) return host::fail();
    *at = (static_cast<std::uint64_t>(c.dwHighDateTime) << 32) | c.dwLowDateTime;
    return 0;
}

char selfid[48];

}  // namespace

const char* runid() {
    if (selfid[0] == '\0') {
        std::uint64_t at = 0;
        // The current process's own handle always answers; should it not,
        // the number alone still keeps runs at once apart.
        (void)created(GetCurrentProcess(), &at);
        std::snprintf(selfid, sizeof selfid, "%lx-%llx",
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long long>(at));
    }
    return selfid;
}

int alive(const char* id) {
    unsigned long long pid = 0, at = 0;
    char tail;
    if (std::sscanf(id, "%llx-%llx%c", &pid, &at, &tail) != 2 || pid > 0xffffffffULL) return 0;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (p == nullptr) {
        // No process has that number (any more); one that we may not ask
        // about runs, for all we know.
        return GetLastError() == ERROR_INVALID_PARAMETER ? 0 : 1;
    }
    std::uint64_t now = 0;
    int r = 1;
    DWORD code = 0;
    if (at == 0 || created(p, &now) < 0)
        r = 1;
    else if (now != at)
        r = 0;  // the number went to another process
    else if (GetExitCodeProcess(p, &code) && code != STILL_ACTIVE)
        r = 0;
    CloseHandle(p);
    return r;
}

}  // namespace dos
