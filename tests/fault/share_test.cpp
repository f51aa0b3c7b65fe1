// On file systems that share extents (XFS with reflink, btrfs), the blocks
// before the first 0x1A are not copied but shared with the old file: the
// rewrite must still come out byte for byte, with its stamp, owner, mode
// and attributes, wherever the first 0x1A stands relative to the blocks,
// and the blocks before it must really be shared.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
constexpr long long msec = 981173106, mnsec = 123456789;

struct Fs {
    const char* label;
    const char* mkfs;
    std::vector<std::string> mkfsargs;
};

void PrintTo(const Fs& fs, std::ostream* os) { *os << fs.label; }

// A file of `size` bytes of CR LF text with 0x1A at `at` and from `runfrom`
// to its end.
struct File {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> at;
    std::size_t runfrom;
    std::size_t shared;  // bytes at its start that must be shared
};

std::string bytes(const File& f) {
    std::string s;
    for (int i = 0; s.size() < f.size; ++i) s += "record " + std::to_string(i) + "\r\n";
    s.resize(f.size);
    for (std::size_t i : f.at) s[i] = '\x1a';
    for (std::size_t i = f.runfrom; i < f.size; ++i) s[i] = '\x1a';
    return s;
}

// How many of the first `len` bytes of `path` lie in extents that it
// shares with another file.
std::size_t sharedbytes(const std::string& path, std::size_t len) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    constexpr unsigned n = 512;
    std::vector<char> mem(sizeof(fiemap) + n * sizeof(fiemap_extent));
    auto* fm = reinterpret_cast<fiemap*>(mem.data());
    fm->fm_start = 0;
    fm->fm_length = len;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = n;
    std::size_t shared = 0;
    if (::ioctl(fd, FS_IOC_FIEMAP, fm) == 0) {
        for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
            const fiemap_extent& e = fm->fm_extents[i];
            if ((e.fe_flags & FIEMAP_EXTENT_SHARED) == 0 || e.fe_logical >= len) continue;
            shared += std::min<std::size_t>(e.fe_length, len - e.fe_logical);
        }
    }
    ::close(fd);
    return shared;
}

class Share : public testing::TestWithParam<Fs> {};

TEST_P(Share, UnchangedBlocksAreSharedAndTheRestIsFiltered) {
    NEED_ROOT();
    NEED_TOOL(mkfs, GetParam().mkfs);
    t::tmpdir work;
    const std::string img = work / "fs.img", mnt = work / "mnt";
    ASSERT_EQ(t::run({"/usr/bin/truncate", "-s", "400M", img}, "/").status, 0);
    std::vector<std::string> argv{mkfs};
    argv.insert(argv.end(), GetParam().mkfsargs.begin(), GetParam().mkfsargs.end());
    argv.push_back(img);
    t::result r = t::run(argv, "/");
    ASSERT_EQ(r.status, 0) << r.err;
    f::mounted m({"-o", "loop", img}, mnt);
    ASSERT_TRUE(m.ok()) << m.error();

    // The blocks are 4 KiB; a prefix under 64 KiB is copied, not shared.
    const std::vector<File> files{
        {"run_at_the_end", 1 * MiB, {}, 1 * MiB - 9000, 1 * MiB - 12 * KiB},
        {"on_a_block_start", 512 * KiB, {256 * KiB, 300 * KiB}, 512 * KiB, 256 * KiB},
        {"on_a_block_end", 512 * KiB, {256 * KiB - 1}, 512 * KiB, 252 * KiB},
        {"last_byte_only", 2 * MiB + 100, {}, 2 * MiB + 99, 2 * MiB},
        {"short_prefix", 300 * KiB, {10 * KiB, 200 * KiB}, 300 * KiB, 0},
        // The rest after the shared blocks is long enough to be read ahead.
        {"read_ahead_after", 12 * MiB, {1 * MiB + 5, 7 * MiB}, 12 * MiB - 3, 1 * MiB},
    };
    const std::string dir = mnt + "/d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const File& f : files) {
        const std::string p = dir + "/" + f.name;
        t::put(p, bytes(f));
        ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
        ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
        ASSERT_EQ(::setxattr(p.c_str(), "user.note", "kept", 4, 0), 0);
        t::stamp(p, 1000000000, 0, msec, mnsec);
        // The old file lives on under a second name, so that what the copy
        // shares with it can be seen.
        ASSERT_EQ(::link(p.c_str(), (mnt + "/" + f.name + ".old").c_str()), 0);
    }
    f::syncfs(mnt);

    r = t::unctrlz({"*"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t::told(r), "");

    std::vector<std::string> want;
    for (const File& f : files) want.emplace_back(f.name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(t::names(dir), want);
    for (const File& f : files) {
        const std::string p = dir + "/" + f.name;
        EXPECT_TRUE(f::holds(p, f::without1a(bytes(f)))) << f.name;
        const struct stat st = t::lstat(p);
        EXPECT_EQ(st.st_mtim.tv_sec, msec) << f.name;
        EXPECT_EQ(st.st_mtim.tv_nsec, mnsec) << f.name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << f.name;
        EXPECT_EQ(st.st_uid, 1234u) << f.name;
        EXPECT_EQ(st.st_gid, 5678u) << f.name;
        char value[8] = {};
        EXPECT_EQ(::getxattr(p.c_str(), "user.note", value, sizeof value), 4) << f.name;
        EXPECT_NE(st.st_ino, t::lstat(mnt + "/" + f.name + ".old").st_ino) << f.name;
        EXPECT_EQ(sharedbytes(p, f.size), f.shared) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Share,
                         testing::Values(Fs{"xfs", "mkfs.xfs", {"-q", "-m", "reflink=1"}},
                                         Fs{"btrfs", "mkfs.btrfs", {"-q"}}),
                         [](const testing::TestParamInfo<Fs>& p) {
                             return std::string(p.param.label);
                         });

}  // namespace
