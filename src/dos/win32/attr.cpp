// What a copy keeps besides its bytes and stamp, over Win32: the
// attributes that belong to the file (hidden, system, archive, not
// indexed), its creation time, its owner and the entries of its DACL that
// are its own, its alternate data streams (Zone.Identifier among them),
// and its compression.
#include "dos/win32/host.hpp"

#include <aclapi.h>
#include <winioctl.h>

#include <new>
#include <string>
#include <vector>

namespace dos {

using host::file;
using host::lookup;

namespace {

// The attributes that a copy is given.  Read-only is not among them: a
// read-only file is never replaced (see access()), and one that became
// read-only meanwhile counts as changed.
constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD watched = kept | FILE_ATTRIBUTE_READONLY;

// A file's owner and DACL, as far as a copy takes them.  The entries that
// the DACL inherited from the directory are the copy's already, since it
// is made in the same directory; the file's own entries, whether it
// inherits at all, and its owner are what a copy must be given.
struct security {
    bool kept = false;  // false where the file system keeps none (FAT)
    std::string owner;
    bool nulldacl = false;
    bool noinherit = false;  // the DACL is protected
    std::vector<std::string> own, inherited;

    std::string key() const {
        std::string k = owner;
        k += nulldacl ? 'n' : 'd';
        k += noinherit ? 'p' : 'u';
        for (const std::string& a : own) k += a;
        return k;
    }
};

int getsec(HANDLE h, security* s) {
    // Asked of the handle directly, into a buffer that holds most
    // descriptors: one question of the system where GetSecurityInfo()
    // asks several.
    alignas(8) unsigned char small[2048];
    std::vector<unsigned char> large;
    PSECURITY_DESCRIPTOR sd = small;
    constexpr SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    DWORD r = ERROR_SUCCESS;
    if (!GetKernelObjectSecurity(h, what, sd, sizeof small, &need)) {
        r = GetLastError();
        if (r == ERROR_INSUFFICIENT_BUFFER) {
            try {
                large.resize(need);
            } catch (const std::bad_alloc&) {
                errno = ENOMEM;
                return -1;
            }
            sd = large.data();
            r = GetKernelObjectSecurity(h, what, sd, need, &need) ? ERROR_SUCCESS : GetLastError();
        }
    }
    *s = security{};
    if (r == ERROR_NOT_SUPPORTED || r == ERROR_INVALID_FUNCTION) return 0;
    if (r != ERROR_SUCCESS) return host::fail(r);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
        return host::fail();
    if (!present) dacl = nullptr;
    try {
        s->kept = true;
        if (owner != nullptr && IsValidSid(owner))
            s->owner.assign(static_cast<const char*>(owner), GetLengthSid(owner));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (GetSecurityDescriptorControl(sd, &control, &revision))
            s->noinherit = (control & SE_DACL_PROTECTED) != 0;
        s->nulldacl = dacl == nullptr;
        for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) return host::fail();
            const auto* head = static_cast<const ACE_HEADER*>(ace);
            std::string bytes(static_cast<const char*>(ace), head->AceSize);
            (head->AceFlags & INHERITED_ACE ? s->inherited : s->own).push_back(std::move(bytes));
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// Lets the process set any owner, where its token holds the privilege for
// that (an administrator's does, though not enabled): once.
void mayrestore() {
    static bool tried = false;
    if (tried) return;
    tried = true;
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp.Privileges[0].Luid))
        (void)AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    CloseHandle(token);
}

// Gives the copy `dst` the owner of `want`.  The copy's handle may not
// change an owner, so the file is opened once more for that, and the mark
// of deletion, which forbids every open, is off meanwhile.
int setowner(file* dst, const security& want) {
    const bool marked = dst->marked;
    if (marked && host::setmark(dst, false) < 0) return -1;
    int r = -1;
    for (int attempt = 0; attempt < 2 && r < 0; ++attempt) {
        if (attempt == 1) mayrestore();
        HANDLE h = ReOpenFile(dst->h, WRITE_OWNER,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_FLAG_BACKUP_SEMANTICS);
        if (h == INVALID_HANDLE_VALUE) {
            host::fail();
            continue;
        }
        std::string sid = want.owner;
        const DWORD e = SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                        reinterpret_cast<PSID>(sid.data()), nullptr, nullptr,
                                        nullptr);
        CloseHandle(h);
        r = e == ERROR_SUCCESS ? 0 : host::fail(e);
    }
    const int save = errno;
    if (marked && host::setmark(dst, true) < 0 && r == 0) return -1;
    errno = save;
    return r;
}

// Gives the copy `dst` the DACL entries of `want` and its inheritance,
// keeping the entries that the copy inherited itself.
int setdacl(file* dst, const security& want, const security& have) {
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    what |= want.noinherit ? PROTECTED_DACL_SECURITY_INFORMATION
                           : UNPROTECTED_DACL_SECURITY_INFORMATION;
    std::vector<std::string> aces = want.own;
    if (!want.noinherit) aces.insert(aces.end(), have.inherited.begin(), have.inherited.end());
    DWORD size = sizeof(ACL);
    for (const std::string& a : aces) size += static_cast<DWORD>(a.size());
    size = (size + 3) & ~3u;
    std::vector<unsigned char> buf(size);
    auto* acl = reinterpret_cast<PACL>(buf.data());
    if (!want.nulldacl) {
        if (!InitializeAcl(acl, size, ACL_REVISION_DS)) return host::fail();
        for (std::string& a : aces)
            if (!AddAce(acl, ACL_REVISION_DS, MAXDWORD, a.data(), static_cast<DWORD>(a.size())))
                return host::fail();
    }
    const DWORD e = SetSecurityInfo(dst->h, SE_FILE_OBJECT, what, nullptr, nullptr,
                                    want.nulldacl ? nullptr : acl, nullptr);
    return e == ERROR_SUCCESS ? 0 : host::fail(e);
}

// Copies the stream `stream` (":name:$DATA") of `src` to `dst`: 0 or -1.
int copystream(const file* src, const file* dst, const std::wstring& stream) {
    HANDLE in = CreateFileW((src->path + stream).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) return host::fail();
    HANDLE out = CreateFileW((dst->path + stream).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        const int r = host::fail();
        CloseHandle(in);
        return r;
    }
    static char block[64 * 1024];
    int r = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, block, sizeof block, &got, nullptr)) {
            r = host::fail();
            break;
        }
        if (got == 0) break;
        if (host::writeall(out, block, got) < 0) {
            r = -1;
            break;
        }
    }
    const int save = errno;
    if (!CloseHandle(out) && r == 0) r = host::fail();
    CloseHandle(in);
    if (r < 0) errno = save;
    return r;
}

// The alternate data streams of `src`, given to `dst`: 0 or -1.  A file
// system without streams (FAT), and Wine, list none.
int copystreams(const file* src, file* dst) {
    std::vector<std::wstring> streams;
    WIN32_FIND_STREAM_DATA sd;
    HANDLE f = FindFirstStreamW(src->path.c_str(), FindStreamInfoStandard, &sd, 0);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF || e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED ||
            e == ERROR_INVALID_FUNCTION || e == ERROR_CALL_NOT_IMPLEMENTED)
            return 0;
        return host::fail(e);
    }
    DWORD e;
    for (;;) {
        if (std::wstring(sd.cStreamName) != L"::$DATA") streams.emplace_back(sd.cStreamName);
        if (!FindNextStreamW(f, &sd)) {
            e = GetLastError();
            break;
        }
    }
    FindClose(f);
    if (e != ERROR_HANDLE_EOF) return host::fail(e);
    if (streams.empty()) return 0;
    // No stream of a file marked for deletion can be opened: the copy is
    // without its mark while its streams are made.
    const bool marked = dst->marked;
    if (marked && host::setmark(dst, false) < 0) return -1;
    int r = 0;
    for (const std::wstring& s : streams)
        if ((r = copystream(src, dst, s)) < 0) break;
    const int save = errno;
    if (marked && host::setmark(dst, true) < 0 && r == 0) return -1;
    errno = save;
    return r;
}

}  // namespace

int copyflags(int from, int to) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    // Compression is the one such flag of NTFS that a file's owner sets;
    // a copy may have it from its directory.  It takes on an empty file.
    FILE_BASIC_INFO s, d;
    if (host::basic(src->h, &s) < 0 || host::basic(dst->h, &d) < 0) return -1;
    const bool want = (s.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    if (want == ((d.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0)) return 0;
    USHORT format = want ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD n = 0;
    if (!DeviceIoControl(dst->h, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &n,
                         nullptr))
        return host::fail();
    return 0;
}

int copyfattr(int from, int to) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    if (host::flush(dst) < 0) return -1;
    dst->dirty = true;
    FILE_BASIC_INFO sb;
    if (host::basic(src->h, &sb) < 0) return -1;
    try {
        security want, have;
        if (getsec(src->h, &want) < 0 || getsec(dst->h, &have) < 0) return -1;
        if (want.kept) {
            // A call that fails is judged by what the copy shows in the end.
            int err = EPERM;
            const bool owner = want.owner != have.owner;
            const bool dacl = want.nulldacl != have.nulldacl ||
                              want.noinherit != have.noinherit || want.own != have.own;
            if (owner && setowner(dst, want) < 0) err = errno;
            if (dacl && setdacl(dst, want, have) < 0) err = errno;
            if ((owner || dacl) && getsec(dst->h, &have) < 0) return -1;
            if (!have.kept || have.owner != want.owner || have.nulldacl != want.nulldacl ||
                have.noinherit != want.noinherit || have.own != want.own) {
                errno = err;
                return -1;
            }
        }
        if (copystreams(src, dst) < 0) return -1;
        src->gavesec = want.key();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    // The attributes and the creation time last: writing a stream could
    // move them.  Zero leaves the other times as they are, and NORMAL
    // stands for no attribute at all.
    FILE_BASIC_INFO db{};
    db.CreationTime = sb.CreationTime;
    db.FileAttributes = (sb.FileAttributes & kept) != 0 ? sb.FileAttributes & kept
                                                         : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(dst->h, FileBasicInfo, &db, sizeof db)) return host::fail();
    dst->given = true;
    dst->givenattrs = sb.FileAttributes & kept;
    src->gave = true;
    src->gavectime = sb.ChangeTime.QuadPart;
    src->gaveattrs = sb.FileAttributes & watched;
    // The copy is complete.  A source read to its end is let go of until
    // it is used again (see `gone`), so that, while its copy waits to take
    // its name, our handle does not refuse another run's rename of it (it
    // would, where renames know no POSIX semantics).  The next call on it
    // finds the file as it was, or answers EAGAIN as for a writer.
    if (src->locked && src->eof && src->pos == src->len) {
        CloseHandle(src->h);
        src->h = INVALID_HANDLE_VALUE;
        src->gone = true;
    }
    return 0;
}

int refattr(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (!f->given) return 0;
    FILE_BASIC_INFO b;
    if (host::basic(f->h, &b) < 0) return -1;
    if ((b.FileAttributes & kept) == f->givenattrs) return 0;
    // Zero leaves every time as it is.
    FILE_BASIC_INFO db{};
    db.FileAttributes = f->givenattrs != 0 ? f->givenattrs : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(f->h, FileBasicInfo, &db, sizeof db)) return host::fail();
    f->dirty = true;
    return 1;
}

int sameattr(int from, bool renamed) {
    file* src = lookup(from);
    if (src == nullptr) return -1;
    if (!src->gave) {
        errno = EINVAL;
        return -1;
    }
    FILE_BASIC_INFO b;
    if (host::basic(src->h, &b) < 0) return -1;
    if ((b.FileAttributes & watched) != src->gaveattrs) return 0;
    // Every change of the owner or the DACL moves the change time: where it
    // still is what it was, they need no look of their own.
    if (!renamed) return b.ChangeTime.QuadPart == src->gavectime ? 1 : 0;
    try {
        security now;
        if (getsec(src->h, &now) < 0) return -1;
        if (now.key() != src->gavesec) return 0;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 1;
}

}  // namespace dos
