// Sharing the unchanged blocks of a file with its copy, over Linux.
#include "dos/posix/host.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

namespace dos {

using host::file;
using host::lookup;
using host::retry;

namespace {
// The device on which sharing failed for want of support, so that the
// files after the first one there do not ask again.
dev_t noshare = 0;
bool noshareknown = false;
}  // namespace

// Where nothing can be shared, the host copies the blocks itself, as
// `cat` does: they pass through no buffer of ours, on a tmpfs as fast as
// the copy that cat and mv make.  A short count is gone on from; a 0 or a
// failure before the end (some kernels and file systems answer so) leaves
// the copy empty again, to be made the usual way: `len`, or 0, or -1 when
// the copy could not be emptied.
namespace {
long long copyrange(file* src, file* dst, long long len) {
    loff_t in = 0, out = 0;
    while (in < len) {
        ssize_t r = retry([&] {
            return ::copy_file_range(src->fd, &in, dst->fd, &out, static_cast<std::size_t>(len - in),
                                     0);
        });
        if (r <= 0) return ::ftruncate(dst->fd, 0) < 0 ? -1 : 0;
    }
    if (::lseek(dst->fd, static_cast<off_t>(len), SEEK_SET) < 0) return -1;
    dst->at = len;
    return len;
}
}  // namespace

long long share(int from, int to, long long len) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    if (!dst->writing || dst->len != 0 || len < 0) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::fstat(src->fd, &st) < 0) return -1;
    const long long block = st.st_blksize > 0 ? st.st_blksize : 4096;
    len -= len % block;
    if (len == 0) return 0;
    if (noshareknown && noshare == st.st_dev) return copyrange(src, dst, len);

    struct file_clone_range range {};
    range.src_fd = src->fd;
    range.src_offset = 0;
    range.src_length = static_cast<std::uint64_t>(len);
    range.dest_offset = 0;
    if (retry([&] { return ::ioctl(dst->fd, FICLONERANGE, &range); }) == 0) {
        if (::lseek(dst->fd, static_cast<off_t>(len), SEEK_SET) < 0) return -1;
        dst->at = len;
        return len;
    }
    // Where the file system cannot share at all, nothing was done.  Any
    // other failure may have left part of the range in the copy: it is
    // emptied again, and copied the usual way.
    const int e = errno;
    if (e == EOPNOTSUPP || e == ENOTTY || e == EXDEV || e == ENOSYS || e == EINVAL) {
        noshare = st.st_dev;
        noshareknown = true;
        return copyrange(src, dst, len);
    }
    if (::ftruncate(dst->fd, 0) < 0) return -1;
    return 0;
}

}  // namespace dos
