// Names that another user makes in a directory that they may write,
// beside root's runs there: a working name that anyone can forge takes no
// file's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using names = std::vector<std::string>;

constexpr unsigned nobody = 65534;

// Runs `fn` in a child process as the user nobody: its result, or -1.
int asnobody(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(255);
        ::_exit(fn() & 0xff);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// A file system of its own for one test: tmpfs, or an image made by
// `mkfs` (null: tmpfs) and mounted below a directory of its own.
struct place {
    const char* label;
    const char* mkfs;
    std::vector<std::string> args;
    const char* size;
};

void PrintTo(const place& p, std::ostream* os) { *os << p.label; }

class onplace {
public:
    explicit onplace(const place& p) {
        if (p.mkfs == nullptr) {
            fs_ = std::make_unique<f::mounted>(
                std::vector<std::string>{"-t", "tmpfs", "-o", "size=256m", "tmpfs"}, work_ / "mnt");
            return;
        }
        const std::string mkfs = f::tool(p.mkfs);
        if (mkfs.empty()) {
            error_ = std::string(p.mkfs) + " missing";
            return;
        }
        img_ = std::make_unique<f::image>(work_ / "fs.img", mkfs, p.args, p.size);
        if (img_->ok())
            fs_ = img_->mount(work_ / "mnt", "");
        else
            error_ = img_->error();
    }
    bool ok() const { return fs_ && fs_->ok(); }
    std::string error() const { return fs_ ? fs_->error() : error_; }
    const std::string& path() const { return fs_->path(); }
    const std::string& work() const { return work_.path(); }

private:
    t::tmpdir work_;
    std::unique_ptr<f::image> img_;
    std::unique_ptr<f::mounted> fs_;
    std::string error_;
};

const place tmpfs{"tmpfs", nullptr, {}, nullptr};
const place ext4{"ext4", "mkfs.ext4", {}, "64M"};
const place xfs{"xfs", "mkfs.xfs", {"-m", "reflink=1"}, "300M"};
const place btrfs{"btrfs", "mkfs.btrfs", {}, "256M"};

std::string placename(const testing::TestParamInfo<place>& p) { return p.param.label; }

// A directory `S` on the file system that the user nobody may write, as
// its mode says, owned by root; the way to it open to nobody.
std::string opendir(const onplace& fs, mode_t mode) {
    if (::chmod(fs.work().c_str(), 0755) != 0 || ::chmod(fs.path().c_str(), 0755) != 0) return "";
    const std::string s = fs.path() + "/S";
    if (::mkdir(s.c_str(), mode) != 0 || ::chmod(s.c_str(), mode) != 0) return "";
    return s;
}

// ---- Working names that anyone can make ----

// What anybody can learn of a file: the kernel's handle of it, which
// name_to_handle_at() gives any user, as the layer keeps it (its type,
// then its bytes).
std::string handleof(const std::string& path) {
    union {
        file_handle fh;
        unsigned char raw[sizeof(file_handle) + 96];
    } u;
    u.fh.handle_bytes = 96 - 2 * sizeof(int);
    int mnt = 0;
    if (::name_to_handle_at(AT_FDCWD, path.c_str(), &u.fh, &mnt, 0) != 0) return "";
    std::string k(reinterpret_cast<const char*>(&u.fh.handle_type), sizeof(int));
    k.append(reinterpret_cast<const char*>(u.fh.f_handle), u.fh.handle_bytes);
    return k;
}

std::uint64_t fnv(const void* p, std::size_t n, std::uint64_t h = 14695981039346656037ULL) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    return h;
}

// A working name as anyone can make it from what a working name shows:
// for the file `victim` of `dir`, said to be the copy, and the file `old`,
// said to be the old file after the swap, with the victim's stamp and
// length and an old length one off, so that the old file looks written
// since and the copy not; of a run whose boot is none of this machine's,
// which has surely ended.  Its hashes are FNV-1a, which needs no key.
std::string forged(const std::string& dir, const std::string& victim, const std::string& old) {
    const std::string kv = handleof(dir + "/" + victim), ko = handleof(dir + "/" + old);
    struct stat sv, ns;
    if (kv.empty() || ko.empty() || ::stat((dir + "/" + victim).c_str(), &sv) != 0 ||
        ::stat("/proc/self/ns/pid", &ns) != 0)
        return "";
    const std::uint64_t nh = fnv(victim.data(), victim.size());
    const std::uint64_t msec = static_cast<std::uint64_t>(sv.st_mtim.tv_sec),
                        mnsec = static_cast<std::uint64_t>(sv.st_mtim.tv_nsec),
                        newsize = static_cast<std::uint64_t>(sv.st_size), oldsize = newsize + 1;
    const unsigned on = static_cast<unsigned>(ko.size()), vn = static_cast<unsigned>(kv.size());
    std::uint64_t h = fnv(&on, sizeof on);
    h = fnv(ko.data(), ko.size(), h);
    h = fnv(&vn, sizeof vn, h);
    h = fnv(kv.data(), kv.size(), h);
    const std::uint64_t facts[] = {nh, msec, mnsec, oldsize, newsize};
    h = fnv(facts, sizeof facts, h);
    char w[256];
    std::snprintf(w, sizeof w, ".utodc.1-%llx-1-1.0.%llx.%llx.%llx.%llx.%llx.%llx",
                  static_cast<unsigned long long>(ns.st_ino), static_cast<unsigned long long>(nh),
                  static_cast<unsigned long long>(h), static_cast<unsigned long long>(msec),
                  static_cast<unsigned long long>(mnsec), static_cast<unsigned long long>(oldsize),
                  static_cast<unsigned long long>(newsize));
    return w;
}

class ForgedName : public testing::TestWithParam<place> {};

// Fault: nobody wrote into root's world-writable log, linked it into a
// sticky directory under a working name of his own making, which said
// that it was root's important.txt, swapped out and written since, and
// that important.txt was its copy; root's next run there, over another
// file, swapped the two and removed the name: important.txt held nobody's
// bytes, with two names, and its own were gone.
TEST_P(ForgedName, TakesNoFilesName) {
    NEED_ROOT();
    const onplace fs(GetParam());
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string s = opendir(fs, 01777);
    ASSERT_FALSE(s.empty());
    const std::string important = "root's important data\r\n", memo = "memo\r\n\x1a";
    t::put(s + "/important.txt", important);
    ASSERT_EQ(::chmod((s + "/important.txt").c_str(), 0644), 0);
    t::put(s + "/shared.log", "log\n");
    ASSERT_EQ(::chmod((s + "/shared.log").c_str(), 0666), 0);
    t::put(s + "/memo.txt", memo);

    const std::string w = forged(s, "important.txt", "shared.log");
    ASSERT_FALSE(w.empty()) << "no handle of a file on " << GetParam().label;
    const std::string theirs = "NOBODY WROTE THIS\n";
    ASSERT_EQ(asnobody([&] {
                  const int fd = ::open((s + "/shared.log").c_str(), O_WRONLY | O_TRUNC);
                  if (fd < 0 || ::write(fd, theirs.data(), theirs.size()) !=
                                    static_cast<ssize_t>(theirs.size()))
                      return 1;
                  ::close(fd);
                  return ::link((s + "/shared.log").c_str(), (s + "/" + w).c_str()) == 0 ? 0 : 2;
              }),
              0)
        << "nobody could not make " << w;

    const t::result r = t::unctrlz({"memo.txt"}, s);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(t::get(s + "/important.txt"), important) << "exit " << r.status;
    const struct stat st = t::lstat(s + "/important.txt");
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(t::get(s + "/shared.log"), theirs);
    EXPECT_EQ(t::get(s + "/memo.txt"), f::without1a(memo));
    // Nobody's name is nobody's business: it stays, and names his file.
    EXPECT_EQ(t::lstat(s + "/" + w).st_ino, t::lstat(s + "/shared.log").st_ino);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ForgedName, testing::Values(tmpfs, ext4, xfs, btrfs), placename);

}  // namespace
