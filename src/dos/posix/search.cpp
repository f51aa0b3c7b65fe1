// The directory search over POSIX: one pass over the directory, every
// match collected and sorted before the first is handed out.
#include "dos/posix/host.hpp"

#include <dirent.h>
#include <fcntl.h>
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
        const bool wild = haswild(pattern);
        const std::string exact_name(pattern);
        struct stat st;
        dosattrs attrs(dfd);
        if (!wild && exact_name != "." && exact_name != ".." &&
            ::fstatat(dfd, exact_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode) && !attrs.hiddenorsystem(exact_name.c_str())) {
                ff->ff_found.push_back(exact_name);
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
