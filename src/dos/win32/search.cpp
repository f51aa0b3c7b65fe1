// The directory search over Win32: one pass over the directory, every
// entry matched by the layer's own rules, and the matches sorted before
// the first is handed out.
#include "dos/win32/host.hpp"

#include <algorithm>
#include <new>

namespace dos {

namespace {

// Directories, links and other reparse points, devices, and hidden and
// system files (a boot disk's IO.SYS, a folder's Thumbs.db) are never
// found.  Wine shows a FIFO as a plain file: open() refuses it.  A name
// that begins with a dot hides nothing here.
constexpr DWORD skipped = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                          FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

int fail(ffblk* ff) {
    const int save = errno;
    ff->ff_found.clear();
    if (ff->ff_dir >= 0) (void)closedir(ff->ff_dir);
    ff->ff_dir = -1;
    errno = save;
    return -1;
}

// The entry's name as the layer's UTF-8, where a path can carry it.
bool usable(const wchar_t* wname, std::string* name) {
    if (host::narrow(wname, name) < 0) return false;
    return *name != "." && *name != ".." && host::single(name->c_str());
}

}  // namespace

ffblk::~ffblk() {
    if (ff_dir >= 0) (void)closedir(ff_dir);
}

int findfirst(const char* spec, ffblk* ff, int attrib) {
    ff->ff_found.clear();
    ff->ff_next = 0;
    ff->ff_name = nullptr;
    if (ff->ff_dir >= 0) {
        (void)closedir(ff->ff_dir);
        ff->ff_dir = -1;
    }
    if (attrib != 0) {
        errno = EINVAL;
        return -1;
    }

    // Cut where fnsplit() cuts: a drive, the directory up to the last
    // separator, and the pattern after it.
    const char* p = spec;
    const char* rest = (p[0] != '\0' && p[1] == ':') ? p + 2 : p;
    const char* last = rest;
    for (const char* q = rest; *q != '\0'; ++q)
        if (host::issep(*q)) last = q + 1;
    // The system drops the blanks and dots that end a name it is given
    // (`type "a.txt "` reads a.txt): so do we, but for the dots among them,
    // which match() drops in its own way (`*.` takes the names without a
    // dot).  A name of the system's own namespace (`\\?\`) is what it
    // spells, as the system takes it.
    std::string pattern;
    try {
        pattern = last;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    const std::size_t spelled = pattern.find_last_not_of(" .") + 1;
    const bool raw = host::issep(p[0]) && host::issep(p[1]) && p[2] == '?' && host::issep(p[3]);
    if (!raw)
        pattern.erase(std::remove(pattern.begin() + static_cast<std::ptrdiff_t>(spelled),
                                  pattern.end(), ' '),
                      pattern.end());
    if (pattern.empty()) {
        errno = ENOENT;
        return -1;
    }

    try {
        const int d = opendir(std::string(p, last).c_str());
        if (d < 0) return -1;
        ff->ff_dir = d;
        const std::wstring& dpath = host::dirs[d].path;
        WIN32_FIND_DATAW fd;

        // A name without wildcards is first looked up alone, without a
        // listing of the directory, and without the dots that end it.  The
        // system finds a name regardless of case, and by its short name
        // too (QUAR~I04.TXT, as `dir /x` shows it and a batch file's %~s1
        // hands it on): what it found counts where its real name or its
        // short one matches by the layer's rules, and is then taken under
        // its real name, so that a rename keeps it.  A pattern is matched
        // against real names only.
        bool listed = true;
        if (!haswild(pattern) && pattern != "." && pattern != "..") {
            std::wstring path;
            if (host::entry(d, pattern.substr(0, spelled).c_str(), &path) == 0) {
                HANDLE h = FindFirstFileExW(path.c_str(), FindExInfoStandard, &fd,
                                            FindExSearchNameMatch, nullptr, 0);
                if (h != INVALID_HANDLE_VALUE) {
                    FindClose(h);
                    std::string name, alias;
                    if (usable(fd.cFileName, &name) &&
                        (match(pattern, name) ||
                         (fd.cAlternateFileName[0] != L'\0' &&
                          host::narrow(fd.cAlternateFileName, &alias) == 0 &&
                          match(pattern, alias)))) {
                        listed = false;
                        if (!(fd.dwFileAttributes & skipped)) {
                            ff->ff_found.push_back(name);
                        } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                            errno = EISDIR;
                            return fail(ff);
                        }
                    }
                }
            }
        }

        if (listed) {
            // The pattern `*` alone: Wine would match any other against the
            // short names that it makes up.
            HANDLE h = FindFirstFileExW((dpath + L"\\*").c_str(), FindExInfoBasic, &fd,
                                        FindExSearchNameMatch, nullptr,
                                        FIND_FIRST_EX_LARGE_FETCH);
            if (h == INVALID_HANDLE_VALUE) {
                if (GetLastError() != ERROR_FILE_NOT_FOUND) {
                    host::fail();
                    return fail(ff);
                }
            } else {
                DWORD err;
                std::string name;
                for (;;) {
                    if (!(fd.dwFileAttributes & skipped) && usable(fd.cFileName, &name) &&
                        match(pattern, name))
                        ff->ff_found.push_back(name);
                    if (!FindNextFileW(h, &fd)) {
                        err = GetLastError();
                        break;
                    }
                }
                FindClose(h);
                if (err != ERROR_NO_MORE_FILES) {
                    host::fail(err);
                    return fail(ff);
                }
                std::sort(ff->ff_found.begin(), ff->ff_found.end());
            }
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return fail(ff);
    }
    if (ff->ff_found.empty()) {
        errno = enmfile;
        return fail(ff);
    }
    return findnext(ff);
}

}  // namespace dos
