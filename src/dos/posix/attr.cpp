// Owner, group, permission bits, extended attributes, chattr(1) flags,
// and DOS's attributes and creation time where a file system keeps them,
// of a copy, over POSIX and Linux.
#include "dos/posix/host.hpp"

#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace dos {

using host::file;
using host::lookup;
using host::setid;

namespace {

// The names of a file's extended attributes, each NUL-terminated; empty
// where the file system keeps none.  0 or -1.
int listxattrs(int fd, std::vector<char>* names) {
    for (;;) {
        ssize_t n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) {
            if (errno == ENOTSUP || errno == ENOSYS) {
                names->clear();
                return 0;
            }
            return -1;
        }
        names->resize(static_cast<std::size_t>(n));
        if (n == 0) return 0;
        n = ::flistxattr(fd, names->data(), names->size());
        if (n >= 0) {
            names->resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return -1;  // grew in between: ask again
    }
}

int getxattr(int fd, const char* name, std::vector<char>* value) {
    for (;;) {
        ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return -1;
        value->resize(static_cast<std::size_t>(n));
        if (n == 0) return 0;
        n = ::fgetxattr(fd, name, value->data(), value->size());
        if (n >= 0) {
            value->resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return -1;
    }
}

bool listed(const std::vector<char>& names, const char* name) {
    for (const char* p = names.data(); p < names.data() + names.size(); p += std::strlen(p) + 1)
        if (std::strcmp(p, name) == 0) return true;
    return false;
}

// Gives `to` every extended attribute of `from` and takes away those that
// `from` lacks.  An attribute that cannot be set counts as given when `to`
// holds the same value already.
int copyxattrs(int from, int to) {
    std::vector<char> fromnames, tonames, value, have;
    if (listxattrs(from, &fromnames) < 0 || listxattrs(to, &tonames) < 0) return -1;
    for (const char* p = fromnames.data(); p < fromnames.data() + fromnames.size();
         p += std::strlen(p) + 1) {
        if (getxattr(from, p, &value) < 0) return -1;
        if (::fsetxattr(to, p, value.data(), value.size(), 0) == 0) continue;
        if (getxattr(to, p, &have) < 0 || have != value) return -1;
    }
    for (const char* p = tonames.data(); p < tonames.data() + tonames.size();
         p += std::strlen(p) + 1) {
        if (listed(fromnames, p)) continue;
        if (::fremovexattr(to, p) < 0 && errno != ENODATA) return -1;
    }
    return 0;
}


// Whether a failed question for one attribute means that the file system
// keeps no such attribute.
bool noattr(int e) {
    return e == ENOTTY || e == ENOTSUP || e == EOPNOTSUPP || e == EINVAL || e == ENOSYS ||
           e == ENODATA;
}

// The attributes of FAT, as the kernel's driver shows them: read-only,
// hidden, system and archive.  exFAT's driver is asked the same; that of
// Linux 6.1 knows no such ioctl, and its copy stays as the driver made it.
// The driver keeps read-only in the permission bits too, which the copy
// has already; the ioctl makes them again from the attributes, the same
// way.
constexpr std::uint32_t fatkept = ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH;

// The attributes of NTFS that a file's owner sets: read-only, hidden,
// system, archive, temporary, offline, not indexed.  ntfs-3g keeps the
// others itself.
constexpr std::uint32_t ntfskept = 0x01 | 0x02 | 0x04 | 0x20 | 0x100 | 0x1000 | 0x2000;

// Reads the big-endian number of `n` bytes that the extended attribute
// `name` holds: 0, or -1.
int getbe(int fd, const char* name, std::uint64_t* v, int n) {
    unsigned char be[8];
    const ssize_t got = ::fgetxattr(fd, name, be, static_cast<std::size_t>(n));
    if (got < 0) return -1;
    if (got != n) {
        errno = EINVAL;
        return -1;
    }
    *v = 0;
    for (int i = 0; i < n; ++i) *v = *v << 8 | be[i];
    return 0;
}

int setbe(int fd, const char* name, std::uint64_t v, int n) {
    unsigned char be[8];
    for (int i = 0; i < n; ++i) be[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    return ::fsetxattr(fd, name, be, static_cast<std::size_t>(n), 0);
}

// The DOS attributes of the open file `fd`, as its file system keeps them:
// 0 or -1.
int getdos(int fd, int how, std::uint32_t* a) {
    if (how == file::fatdos) return ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, a);
    std::uint64_t v;
    if (getbe(fd, "system.ntfs_attrib_be", &v, 4) < 0) return -1;
    *a = static_cast<std::uint32_t>(v);
    return 0;
}

// Gives the open file `fd` those of the attributes `want` that a file's
// owner sets, and keeps the others as they are: 1 when they were given, 0
// when the file had them, -1 otherwise.  An attribute that the file does
// not take leaves the file alone, as a mode bit does: it was set for a
// reason that a rewrite cannot know.
int givedos(int fd, int how, std::uint32_t want) {
    const std::uint32_t kept = how == file::fatdos ? fatkept : ntfskept;
    std::uint32_t have = 0;
    if (getdos(fd, how, &have) < 0) return -1;
    if ((have & kept) == (want & kept)) return 0;
    std::uint32_t set = (have & ~kept) | (want & kept);
    if (how == file::fatdos ? ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &set)
                            : setbe(fd, "system.ntfs_attrib_be", set, 4))
        return -1;
    if (getdos(fd, how, &have) < 0) return -1;
    if ((have & kept) != (want & kept)) {
        errno = EPERM;
        return -1;
    }
    return 1;
}

// DOS's attributes and NTFS's creation time, where the file system keeps
// them and its driver lets them be set: FAT through the kernel's own
// driver (an ioctl), NTFS through ntfs-3g (extended attributes that no
// list shows, so they are asked for by name).  A copy is made with the
// archive attribute alone, and created now.  A FUSE file system other
// than ntfs-3g has no such attribute, and is asked once per copy.  The
// kernel's FAT has a creation time too, but sets it only when it creates
// a file.
int copydos(int from, file* dst) {
    struct statfs sf;
    if (::fstatfs(dst->fd, &sf) != 0) return -1;
    int how;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case MSDOS_SUPER_MAGIC:  // vfat and msdos
        case EXFAT_SUPER_MAGIC:
            how = file::fatdos;
            break;
        case FUSE_SUPER_MAGIC:  // ntfs-3g among others
            how = file::ntfsdos;
            break;
        default:
            return 0;
    }
    std::uint32_t want;
    if (getdos(from, how, &want) < 0) return noattr(errno) ? 0 : -1;
    dst->dosgiven = how == file::fatdos ? file::fatdos : file::ntfsdos;
    dst->dosattrs = want;
    if (givedos(dst->fd, how, want) < 0) return -1;
    if (how == file::fatdos) return 0;
    // Neither a write nor a new stamp moves the creation time, nor does a
    // rename; it comes last all the same.
    std::uint64_t crtime;
    if (getbe(from, "system.ntfs_crtime_be", &crtime, 8) < 0) return -1;
    return setbe(dst->fd, "system.ntfs_crtime_be", crtime, 8);
}

// The flags of chattr(1) that a file's owner may set on a regular file
// and that belong to the file rather than to the way it is kept.  Not the
// immutable and append-only flags, which only a privileged process may
// set (and a file that has them cannot be replaced), nor the journalling
// flag, which needs privilege on ext4; the rest are the file system's own
// (extents, encryption, inline data, verity) or mean something for
// directories only.
constexpr int keptflags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                          FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

// Whether a failed FS_IOC_GETFLAGS means that the file system keeps no
// such flags.
bool noflags(int e) {
    return e == ENOTTY || e == ENOTSUP || e == EOPNOTSUPP || e == EINVAL || e == ENOSYS;
}

}  // namespace

int copyflags(int from, int to) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    // The kernel reads and writes an int, whatever the request's type says.
    int want = 0, have = 0;
    if (::ioctl(src->fd, FS_IOC_GETFLAGS, &want) < 0) return noflags(errno) ? 0 : -1;
    if (::ioctl(dst->fd, FS_IOC_GETFLAGS, &have) < 0) {
        if (noflags(errno) && (want & keptflags) == 0) return 0;
        return -1;
    }
    // What the copy inherited from its directory and the file lacks goes.
    int set = (have & ~keptflags) | (want & keptflags);
    if (set == have) return 0;
    // Some file systems take a flag without keeping it (btrfs keeps no
    // no-copy-on-write flag on a file that has data): the copy is asked
    // again.  A flag that the copy cannot take leaves the file alone, as a
    // mode bit does: it was set for a reason that a rewrite cannot know.
    if (::ioctl(dst->fd, FS_IOC_SETFLAGS, &set) < 0) return -1;
    if (::ioctl(dst->fd, FS_IOC_GETFLAGS, &have) < 0) return -1;
    if ((have & keptflags) != (want & keptflags)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int copyfattr(int from, int to) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    // The copy stays private until all of it is in the file.
    if (flush(dst) < 0) return -1;
    // The source is looked at now, so that a change of its mode or owner
    // during the copy is not lost; the copy's own are known.  Where it was
    // looked at under its lease, that look serves: a change since then
    // moved its change time, and sameattr() finds it before the copy
    // takes the file's place.
    struct stat want;
    if (src->leasestknown)
        want = src->leasest;
    else if (::fstat(src->fd, &want) < 0)
        return -1;
    src->leasestknown = false;
    if (!dst->idknown) {
        struct stat st;
        if (::fstat(dst->fd, &st) < 0) return -1;
        setid(dst, st);
    }

    // Owner first: a change of owner clears set-id bits and file
    // capabilities, so the mode and the attributes come after it.  The
    // mode comes last, since setting an ACL sets the mode's bits too.
    // Calls that fail are judged by what the copy shows in the end: a
    // file system without owners or modes (FAT) shows the same for both.
    // So are those that succeed: fchmod() drops the set-group-ID bit
    // without a word where the caller is not in the file's group and may
    // not keep it anyway.
    int err = EPERM;  // what a failed check reports, unless a call said more
    const bool chown = dst->uid != want.st_uid || dst->gid != want.st_gid;
    if (chown && ::fchown(dst->fd, want.st_uid, want.st_gid) != 0) err = errno;
    // smbnetfs hands a listing of a file's extended attributes to the
    // helper process that holds the server's connection, which dies of
    // it, and every file that we hold open there fails from then on.  It
    // keeps no extended attribute of a file's anyway.
    int r = 0;
    try {
        if (!host::smbnetfs(src->fd, want.st_dev)) r = copyxattrs(src->fd, dst->fd);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        r = -1;
    }
    if (r < 0) return -1;
    const bool chmoded = ::fchmod(dst->fd, want.st_mode & 07777) == 0;
    if (!chmoded) err = errno;
    // DOS's attributes after the mode: FAT's read-only is a permission bit
    // as well, which the mode sets too, and a chmod() would set again.
    if (copydos(src->fd, dst) < 0) return -1;

    // The copy is its owner's already and took the mode without a word of
    // failure, with no set-id bit that the host may drop in silence: it
    // shows them.  Otherwise it is looked at.
    if (chown || !chmoded || (want.st_mode & (S_ISUID | S_ISGID)) != 0) {
        struct stat got;
        if (::fstat(dst->fd, &got) < 0) return -1;
        if (got.st_uid != want.st_uid || got.st_gid != want.st_gid ||
            (got.st_mode & 07777) != (want.st_mode & 07777)) {
            errno = err;
            return -1;
        }
    }
    src->gave = true;
    src->gavecsec = want.st_ctim.tv_sec;
    src->gavecnsec = want.st_ctim.tv_nsec;
    src->gaveuid = want.st_uid;
    src->gavegid = want.st_gid;
    src->gavemode = want.st_mode & 07777;
    return 0;
}

int refattr(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->dosgiven == file::nodos) return 0;
    return givedos(f->fd, f->dosgiven, f->dosattrs);
}

int sameattr(int from, bool renamed) {
    // The caller asks right after it asked for the length: both answer
    // from the same look.
    const bool looked = host::lastlook == from && from >= 0;
    file* src = lookup(from);
    if (src == nullptr) return -1;
    if (!src->gave) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (looked)
        st = host::lastst;
    else if (::fstat(src->fd, &st) < 0)
        return -1;
    if (st.st_uid != src->gaveuid || st.st_gid != src->gavegid ||
        (st.st_mode & 07777) != src->gavemode)
        return 0;
    if (renamed) return 1;
    return st.st_ctim.tv_sec == src->gavecsec && st.st_ctim.tv_nsec == src->gavecnsec ? 1 : 0;
}

}  // namespace dos
