// The directory search over POSIX: one pass over the directory, every
// match collected and sorted before the first is handed out.
#include "dos/posix/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace dos {

using host::hasdrive;
using host::issep;
using host::retry;

namespace {

bool regular(int dirfd, const dirent* e) {
#ifdef DT_REG
    if (e->d_type == DT_REG) return true;
    if (e->d_type != DT_UNKNOWN) return false;
#endif
    struct stat st;
    return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// DOS's hidden and system attributes, where the file system keeps them
// and its driver shows them: FAT through the kernel's own driver (an
// ioctl; exFAT's answers it in later kernels), NTFS through ntfs-3g or the
// kernel's ntfs3 (an extended attribute, the attributes' word in big-endian
// order).  Nowhere else has a file either attribute.
class dosattrs {
public:
    explicit dosattrs(int dirfd) : dirfd_(dirfd) {
        struct statfs sf;
        if (::fstatfs(dirfd, &sf) != 0) return;
        // ntfs3's own number, which <linux/magic.h> does not name.
        constexpr unsigned long ntfs3 = 0x7366746e;
        switch (static_cast<unsigned long>(sf.f_type)) {
            case MSDOS_SUPER_MAGIC:  // vfat and msdos
            case EXFAT_SUPER_MAGIC:
                how_ = ioctl;
                break;
            case ntfs3:
                how_ = xattr;
                break;
            case FUSE_SUPER_MAGIC: {  // ntfs-3g among others
                // Not smbnetfs, whose helper process dies of some of the
                // questions (see copyfattr()) and which shows no DOS
                // attributes.
                struct stat st;
                if (::fstat(dirfd, &st) == 0 && !host::smbnetfs(dirfd, st.st_dev)) how_ = xattr;
                break;
            }
            default:
                break;
        }
    }
    // Whether the entry `name` is a file with the hidden or the system
    // attribute.  A driver that shows no attributes is asked once.
    bool hiddenorsystem(const char* name) {
        if (how_ == none) return false;
        const int fd = retry([&] {
            return ::openat(dirfd_, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        });
        if (fd < 0) return false;
        std::uint32_t a = 0;
        bool known = false;
        if (how_ == ioctl) {
            known = ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &a) == 0;
            if (!known && (errno == ENOTTY || errno == EINVAL || errno == ENOSYS)) how_ = none;
        } else {
            unsigned char be[4];
            known = ::fgetxattr(fd, "system.ntfs_attrib_be", be, sizeof be) == sizeof be;
            if (known)
                a = static_cast<std::uint32_t>(be[0]) << 24 | static_cast<std::uint32_t>(be[1]) << 16 |
                    static_cast<std::uint32_t>(be[2]) << 8 | be[3];
            else if (errno == ENOTSUP || errno == ENOSYS)
                how_ = none;
        }
        ::close(fd);
        return known && (a & (hidden | system)) != 0;
    }

private:
    enum { hidden = 0x02, system = 0x04 };  // as FAT and NTFS store them
    enum { none, ioctl, xattr } how_ = none;
    int dirfd_;
};

// What is known of the case of names in the directory last searched for a
// name without wildcards.  Files named one by one take their directory
// again for each name, and may let it go in between: kept here, it is
// learnt once for all of them.
struct casedir {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mnt = 0;
    int fd = -1;  // the directory's, while it is searched
    // Whether names are found regardless of case: not known yet, no, maybe
    // (a name was found in its other case, maybe as another file's), or
    // surely (the file system says so, or a name that no entry bears was
    // found).  `asked`: the file system was asked.
    enum { unknown, sensitive, maybe, surely } nocase = unknown;
    bool asked = false;
    // Where not sensitive: the entries' names by foldhash(), sorted, once
    // a name called for them.
    bool listed = false;
    std::vector<std::pair<std::uint64_t, std::string>> names;
};
casedir last;

// The record of the directory handle `d`, whose descriptor is `fd`.
casedir& casedirof(int d, int fd) {
    const host::dir& hd = host::dirs[d];
    if (last.dev != hd.dev || last.ino != hd.ino || last.mnt != hd.mnt) {
        last = casedir{};
        last.dev = hd.dev, last.ino = hd.ino, last.mnt = hd.mnt;
    }
    last.fd = fd;
    return last;
}

// What the file system of the directory `c` says of the case of names, as
// c.nocase: exFAT finds them regardless of it, and so does an ext4, F2FS
// or tmpfs directory that folds case (its casefold flag); the others of
// those, and btrfs, tell case apart.  Of any other it says nothing: FAT
// through the kernel's vfat finds names regardless of case with some
// character sets and not with others (utf8, which most mount it with), and
// a FUSE or network file system (fusefat, exfat-fuse, a Windows share)
// may.
void asktype(casedir& c) {
    if (c.asked) return;
    struct statfs sf;
    if (::fstatfs(c.fd, &sf) != 0) return;
    c.asked = true;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case EXFAT_SUPER_MAGIC:
            c.nocase = casedir::surely;
            break;
        case EXT4_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC: {
            int flags = 0;  // the kernel reads and writes an int, whatever the header says
            c.nocase = ::ioctl(c.fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0
                           ? casedir::surely
                           : casedir::sensitive;
            break;
        }
        case BTRFS_SUPER_MAGIC:
            c.nocase = casedir::sensitive;
            break;
        default:
            break;
    }
}

// Whether the directory `c` may find a name regardless of its case, where
// its file system does not say: the name `name`, which was found, is
// looked up once more with its ASCII letters in the other case.  Where
// that finds no file, case is told apart.  Where it finds one, it may be
// another file (FUSE numbers a file by each name that it was looked up by,
// so that the numbers cannot tell): ownname() then finds whether the name
// as typed is an entry's own.  A name without such letters tells nothing,
// and the next one is asked.
bool nocase(casedir& c, const std::string& name) {
    asktype(c);
    if (c.nocase == casedir::unknown) {
        std::string other(name);
        bool letters = false;
        for (char& ch : other)
            if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
                ch = static_cast<char>(ch ^ 0x20);
                letters = true;
            }
        if (!letters) return false;
        struct stat ot;
        if (::fstatat(c.fd, other.c_str(), &ot, AT_SYMLINK_NOFOLLOW) == 0)
            c.nocase = casedir::maybe;
        else if (errno == ENOENT)
            c.nocase = casedir::sensitive;
        else
            return false;
    }
    return c.nocase != casedir::sensitive;
}

// Reads the names of the directory `c`: 0, or -1 with errno.
int list(casedir& c) {
    c.listed = false;
    c.names.clear();
    const int fd = retry([&] { return ::openat(c.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return -1;
    DIR* dd = ::fdopendir(fd);
    if (dd == nullptr) {
        const int save = errno;
        ::close(fd);
        errno = save;
        return -1;
    }
    int save = 0;
    try {
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dd);
            if (e == nullptr) break;
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            c.names.emplace_back(foldhash(name), name);
        }
        save = errno;
    } catch (const std::bad_alloc&) {
        save = ENOMEM;
    }
    ::closedir(dd);
    if (save != 0) {
        c.names.clear();
        errno = save;
        return -1;
    }
    std::sort(c.names.begin(), c.names.end());
    c.listed = true;
    return 0;
}

// The name by which the directory `c`, which may find names regardless of
// case, holds the file that `typed` finds there (the file `*st`, where it
// was looked up): `typed` itself where it is an entry's own name, else
// the entry that `typed` matches and that is that file.  Renamed under
// the name as typed, the file would lose its own.  The names are read once
// for many files named one by one, and again where they have no entry
// that is surely the file: another may have made or renamed it since.
// Where the file numbers cannot tell (FUSE), or before the file was looked
// up, the one entry that `typed` matches is the file where the directory
// surely finds names regardless of case: no other entry can match.  Names
// just read that lack `typed`, which was found, show that it does.
// `typed` where no entry is found, as the directory cannot be read or
// folds case otherwise than match().
std::string ownname(casedir& c, const std::string& typed, const struct stat* st) {
    const std::uint64_t h = foldhash(typed);
    // `typed`'s own entry, or the one that is surely the file; and the one
    // entry that `typed` matches, if there is one, in `*only`.  Where that
    // one is taken anyway, the file numbers are not looked up: on FUSE each
    // look is a round trip to the daemon.
    bool own = false;
    const auto find = [&](const std::string** only) -> const std::string* {
        const auto lo = std::lower_bound(c.names.begin(), c.names.end(), h,
                                         [](const auto& e, std::uint64_t v) { return e.first < v; });
        const auto hi = std::find_if(lo, c.names.end(), [&](const auto& e) { return e.first != h; });
        int matched = 0;
        *only = nullptr;
        own = false;
        for (auto e = lo; e != hi; ++e) {
            if (e->second == typed) {
                own = true;
                return &e->second;
            }
            if (match(typed, e->second) && ++matched == 1) *only = &e->second;
        }
        if (matched != 1) *only = nullptr;
        if (st == nullptr || (*only != nullptr && c.nocase == casedir::surely)) return nullptr;
        for (auto e = lo; e != hi; ++e) {
            struct stat et;
            if (match(typed, e->second) && ::fstatat(c.fd, e->second.c_str(), &et, AT_SYMLINK_NOFOLLOW) == 0 &&
                et.st_dev == st->st_dev && et.st_ino == st->st_ino)
                return &e->second;
        }
        return nullptr;
    };
    const std::string* only = nullptr;
    const std::string* found = nullptr;
    if (c.listed) {
        found = find(&only);
        if (found == nullptr && c.nocase == casedir::surely) found = only;
    }
    if (found == nullptr) {
        if (list(c) < 0) return typed;
        found = find(&only);
        if (st != nullptr && !own && c.nocase == casedir::maybe) c.nocase = casedir::surely;
        if (found == nullptr && c.nocase == casedir::surely) found = only;
    }
    return found != nullptr ? *found : typed;
}

// Ends a search that found nothing: the directory is let go.  -1, with
// errno as it was.
int fail(ffblk* ff) {
    const int save = errno;
    ff->ff_found.clear();
    ff->ff_inos.clear();
    if (ff->ff_dir >= 0) (void)closedir(ff->ff_dir);
    ff->ff_dir = -1;
    errno = save;
    return -1;
}

}  // namespace

int findfirst(const char* spec, ffblk* ff, int attrib) {
    ff->ff_found.clear();
    ff->ff_inos.clear();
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

    // The directory and the pattern are cut where fnsplit() cuts them, so
    // that the caller's merge of its split with a found name names the
    // file that was found.
    const char* p = spec;
    if (hasdrive(p)) {
        errno = ENOENT;
        return -1;
    }
    const char* last = p;
    for (const char* q = p; *q != '\0'; ++q)
        if (issep(*q)) last = q + 1;
    const std::string_view pattern(last);
    const bool nodir = last == p;
    if (pattern.empty()) {
        errno = ENOENT;
        return -1;
    }

    int save = 0;
    try {
        const int d = opendir(std::string(p, last).c_str());
        if (d < 0) return -1;
        ff->ff_dir = d;
        const int dfd = host::dirfd(d);

        // A name without wildcards is first looked up as it stands: where
        // an entry bears it, that entry alone is the answer, and the
        // directory is not read.  Files named one by one then cost one
        // look each, however large their directory.
        //
        // Where the directory finds names regardless of case, the file is
        // found under the name that its entry bears.  Where its file system
        // says so, that name is taken from the directory's names before any
        // lookup: the kernel keeps the name by which a file was found with
        // the file for a while, and exFAT's driver names a file renamed over
        // it by that name, not by the one that the rename asked for.
        const bool wild = haswild(pattern);
        const std::string exact_name(pattern);
        struct stat st;
        dosattrs attrs(dfd);
        const bool single = !wild && exact_name != "." && exact_name != "..";
        casedir* c = single ? &casedirof(d, dfd) : nullptr;
        std::string entry = exact_name;
        bool early = false;
        if (single) {
            asktype(*c);
            early = c->nocase == casedir::surely;
            if (early) entry = ownname(*c, exact_name, nullptr);
        }
        if (single && ::fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode) && !attrs.hiddenorsystem(entry.c_str())) {
                if (!early && nocase(*c, entry)) entry = ownname(*c, entry, &st);
                ff->ff_found.push_back(std::move(entry));
                ff->ff_inos.push_back(st.st_ino);
            } else if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return fail(ff);
            }
        } else {
            std::vector<std::pair<std::string, std::uint64_t>> found;
            int rfd = retry([&] { return ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
            if (rfd < 0) return fail(ff);
            DIR* dd = ::fdopendir(rfd);
            if (dd == nullptr) {
                save = errno;
                ::close(rfd);
                errno = save;
                return fail(ff);
            }
            // Where the look failed for another reason than a missing
            // name, the directory's own list says whether the name is
            // there.
            bool exact = false, exactregular = false;
            std::uint64_t exactino = 0;
            for (;;) {
                // readdir() tells an error from the end only by errno.
                errno = 0;
                const dirent* e = ::readdir(dd);
                if (e == nullptr) break;
                const std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                if (!wild && name == pattern) {
                    exact = true;
                    exactregular = regular(dfd, e) && !attrs.hiddenorsystem(e->d_name);
                    exactino = e->d_ino;
                    errno = 0;
                    break;
                }
                if (dotfile(pattern, name) || !match(pattern, name)) continue;
                // A name that a path cannot carry: `\` would split it, and a
                // drive-like start would be taken for a drive.
                if (name.find('\\') != std::string_view::npos) continue;
                if (nodir && hasdrive(e->d_name)) continue;
                if (!regular(dfd, e) || attrs.hiddenorsystem(e->d_name)) continue;
                found.emplace_back(name, e->d_ino);
            }
            save = errno;
            ::closedir(dd);
            if (save != 0) {
                errno = save;
                return fail(ff);
            }
            if (exact) {
                found.clear();
                if (exactregular) found.emplace_back(exact_name, exactino);
            }
            std::sort(found.begin(), found.end());
            ff->ff_found.reserve(found.size());
            ff->ff_inos.reserve(found.size());
            for (auto& f : found) {
                ff->ff_found.push_back(std::move(f.first));
                ff->ff_inos.push_back(f.second);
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
