// Directories over Win32: held open once they were looked up, so that
// they cannot be renamed or removed meanwhile.
#include "dos/win32/host.hpp"

#include <cwchar>
#include <new>
#include <vector>

namespace dos {

namespace host {

dir dirs[ndirs];

dir* lookdir(int d) {
    if (d < 0 || d >= ndirs || dirs[d].refs <= 0) {
        errno = EBADF;
        return nullptr;
    }
    return &dirs[d];
}

}  // namespace host

using host::dirs;
using host::ndirs;

namespace {

// The name by which the system itself knows the open directory, so that
// the entries' names are built on what was opened rather than on what was
// typed: `\\?\` and the full name, without a trailing `\`.
int finalpath(HANDLE h, std::wstring* out) {
    try {
        std::vector<wchar_t> buf(MAX_PATH);
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n >= buf.size()) {
            buf.resize(n + 1);
            n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        }
        if (n == 0 || n >= buf.size()) return host::fail();
        out->assign(buf.data(), n);
        while (!out->empty() && out->back() == L'\\') out->pop_back();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

}  // namespace

int opendir(const char* path) {
    std::wstring full;
    if (host::fullpath(path, &full) < 0) return -1;
    // Sharing reading and writing but not deletion: while we hold it, the
    // directory can be neither renamed nor removed, and its entries come
    // and go as usual.
    HANDLE h = CreateFileW(full.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return host::fail();
    host::look l;
    int err = 0;
    if (host::lookat(h, &l) < 0)
        err = errno;
    else if (!(l.attrs & FILE_ATTRIBUTE_DIRECTORY))
        err = ENOTDIR;
    int slot = -1;
    for (int d = 0; err == 0 && d < ndirs; ++d) {
        if (dirs[d].refs > 0 && dirs[d].id == l.id) {
            CloseHandle(h);
            ++dirs[d].refs;
            return d;
        }
        if (dirs[d].refs == 0 && slot < 0) slot = d;
    }
    if (err == 0 && slot < 0) err = EMFILE;
    std::wstring name;
    if (err == 0) {
        if (finalpath(h, &name) < 0) {
            // Some redirectors know no final name: the one we built will do.
            name = full;
            while (!name.empty() && name.back() == L'\\') name.pop_back();
        }
    }
    if (err != 0) {
        CloseHandle(h);
        errno = err;
        return -1;
    }
    dirs[slot].h = h;
    dirs[slot].id = l.id;
    dirs[slot].path.swap(name);
    dirs[slot].refs = 1;
    return slot;
}

int dupdir(int d) {
    host::dir* dp = host::lookdir(d);
    if (dp == nullptr) return -1;
    ++dp->refs;
    return 0;
}

int closedir(int d) {
    host::dir* dp = host::lookdir(d);
    if (dp == nullptr) return -1;
    if (--dp->refs > 0) return 0;
    if (dp->flusher != INVALID_HANDLE_VALUE) CloseHandle(dp->flusher);
    const BOOL ok = CloseHandle(dp->h);
    *dp = host::dir{};
    return ok ? 0 : host::fail();
}

int getdid(int d, fileid* id) {
    host::dir* dp = host::lookdir(d);
    if (dp == nullptr) return -1;
    *id = dp->id;
    return 0;
}

}  // namespace dos
