// Real faults, each on a file system or in a situation that the test makes
// for itself: a full disk, a read-only mount, a directory the user may not
// write, a source that changes during its copy, another program writing it,
// two runs at once, signals, limits on the process, chattr flags, a file
// over 4 GiB, files that go or change before their turn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using names = std::vector<std::string>;

const t::as nobody{65534, 65534, true};
constexpr long long asec = 1000000000, msec = 981173106, mnsec = 123456789;

// A file as it was before the run: its bytes, and a stamp of long ago that
// any change moves.
void old(const std::string& path, const std::string& bytes) {
    t::put(path, bytes);
    t::stamp(path, asec, 0, msec, mnsec);
}

bool oldstamp(const std::string& path) {
    struct stat st = t::lstat(path);
    return st.st_mtim.tv_sec == msec && st.st_mtim.tv_nsec == mnsec;
}

// A run with the given status that tells each failure in one line, and
// nothing else (see t::told()); where `err` is given, exactly that.
void expect_run(const t::result& r, int status, const char* err = nullptr) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(t::told(r), "");
    if (err != nullptr) {
        EXPECT_EQ(r.err, err);
    }
}

// Runs that must stop at a given point are slowed down with strace: every
// read (the copy) or the first rename then waits.
const std::vector<std::string> slowcopy{"-e", "inject=read:delay_exit=100000"};
const std::vector<std::string> slowrename{"-e", "inject=renameat2:delay_enter=1000000:when=1"};
const std::vector<std::string> noexchange{"-e", "inject=renameat2:error=EINVAL"};
// A file of 10 MiB is large enough to be read ahead on a second thread.
// The main thread reads its first transfer, in which it finds the first
// 0x1A; that thread then makes the other 79 full transfers, then the read
// that finds the end.  Its reads are its own (pread64), so these are what
// fail, stall or die for it.
// strace counts calls thread by thread; the main thread's only two are the
// loader's.
constexpr std::size_t aheadsize = 10 * 1024 * 1024;
const std::vector<std::string> slowahead{"-e", "inject=pread64:delay_exit=20000"};
// A copy is made without a name, in the file's directory.
const std::string workopened = "O_TMPFILE";
// The source is opened, then read in search of its first 0x1A.
const std::string searched = ", \"F\", O_RDONLY";

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file system of one kind, made for one test and gone with it: tmpfs,
// or an image of ext4, XFS or btrfs on a loop device, or a FAT image
// through fusefat; with an empty directory `d` on it, away from what the
// file system puts there itself (lost+found).
enum class fs { tmpfs, ext4, xfs, btrfs, fat, exfat_fuse, ntfs_3g };

class scratch {
public:
    explicit scratch(fs kind) : kind_(kind) {}
    ~scratch() {
        if (fuse_) t::run({"/bin/fusermount", "-u", path()}, "/");
        if (!loop_.empty()) t::run({"/sbin/losetup", "-d", loop_}, "/");
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    // Makes and mounts it: "" or what went wrong.
    std::string make() {
        std::string why = mount();
        if (why.empty() && ::mkdir(dir().c_str(), 0755) != 0) why = "mkdir";
        return why;
    }
    std::string path() const { return work_ / "mnt"; }
    std::string dir() const { return path() + "/d"; }

private:
    std::string mount() {
        const std::string img = work_ / "fs.img";
        if (kind_ == fs::tmpfs) return mount({"-t", "tmpfs", "tmpfs"});
        if (kind_ == fs::exfat_fuse || kind_ == fs::ntfs_3g) return fusemount(img);
        static const char* const mkfs[] = {"", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", "mkfs.fat"};
        const std::string tool = f::tool(mkfs[static_cast<int>(kind_)]);
        if (tool.empty()) return std::string(mkfs[static_cast<int>(kind_)]) + " missing";
        const char* size = kind_ == fs::fat ? "16M" : "320M";
        if (t::run({"/usr/bin/truncate", "-s", size, img}, "/").status != 0) return "truncate";
        std::vector<std::string> argv{tool, img};
        if (kind_ != fs::fat) argv.insert(argv.begin() + 1, "-q");
        t::result r = t::run(argv, "/");
        if (r.status != 0) return r.err;
        if (kind_ != fs::fat) return mount({"-o", "loop", img});
        const std::string fusefat = f::tool("fusefat");
        if (fusefat.empty()) return "fusefat missing";
        ::mkdir(path().c_str(), 0755);
        r = t::run({fusefat, "-o", "rw+", img, path()}, "/");
        fuse_ = r.status == 0;
        return fuse_ ? "" : r.err;
    }
    std::string mount(const std::vector<std::string>& args) {
        mounted_ = std::make_unique<f::mounted>(args, path());
        return mounted_->ok() ? "" : mounted_->error();
    }
    // exFAT through exfat-fuse (which mounts block devices alone: a loop
    // device), NTFS through ntfs-3g.
    std::string fusemount(const std::string& img) {
        const bool exfat = kind_ == fs::exfat_fuse;
        const std::string mkfs = f::tool(exfat ? "mkfs.exfat" : "mkfs.ntfs");
        const std::string driver = f::tool(exfat ? "mount.exfat-fuse" : "ntfs-3g");
        if (mkfs.empty() || driver.empty()) return exfat ? "exfat-fuse missing" : "ntfs-3g missing";
        if (t::run({"/usr/bin/truncate", "-s", "64M", img}, "/").status != 0) return "truncate";
        t::result r = exfat ? t::run({mkfs, img}, "/") : t::run({mkfs, "-F", "-Q", img}, "/");
        if (r.status != 0) return r.err;
        std::string dev = img;
        if (exfat) {
            r = t::run({"/sbin/losetup", "-f", "--show", img}, "/");
            if (r.status != 0) return r.err;
            loop_ = r.out.substr(0, r.out.find('\n'));
            dev = loop_;
        }
        ::mkdir(path().c_str(), 0755);
        r = t::run({driver, dev, path()}, "/");
        fuse_ = r.status == 0;
        return fuse_ ? "" : r.err;
    }
    fs kind_;
    t::tmpdir work_;
    std::unique_ptr<f::mounted> mounted_;
    bool fuse_ = false;
    std::string loop_;
};

// Mounts `s`, or skips the test where a tool is missing (fails it under CI).
#define MAKE(s)                                                            \
    do {                                                                   \
        NEED_ROOT();                                                       \
        const std::string why = (s).make();                                \
        if (why.find("missing") != std::string::npos) {                    \
            if (std::getenv("CI") != nullptr) FAIL() << why;               \
            GTEST_SKIP() << why;                                           \
        }                                                                  \
        ASSERT_EQ(why, "");                                                \
    } while (0)

// ---- A full disk ----

struct Space {
    const char* label;
    std::string bytes;
    long pages;  // the size of the file system
    int status;
};

void PrintTo(const Space& s, std::ostream* os) { *os << s.label; }

// 32 pages once its 0x1A are gone, 33 with them.
const std::string exact = [] {
    std::string s = f::without1a(f::doslines(40 * 4096)).substr(0, 32 * 4096);
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i % 32 == 0) r += '\x1a';
        r += s[i];
    }
    return r;
}();

class FullDisk : public testing::TestWithParam<Space> {};

TEST_P(FullDisk, SourceSurvivesWholeAndNothingIsLeft) {
    NEED_ROOT();
    const Space& c = GetParam();
    t::tmpdir work;
    f::mounted m({"-t", "tmpfs", "-o", "size=" + std::to_string(c.pages * 4) + "k", "tmpfs"},
                 work / "mnt");
    ASSERT_TRUE(m.ok()) << m.error();
    old(m.path() + "/F", c.bytes);

    expect_run(t::unctrlz({"F"}, m.path()), c.status);

    EXPECT_EQ(t::names(m.path()), names{"F"});
    EXPECT_TRUE(f::holds(m.path() + "/F", c.status == 0 ? f::without1a(c.bytes) : c.bytes));
    EXPECT_TRUE(oldstamp(m.path() + "/F"));
}

INSTANTIATE_TEST_SUITE_P(
    Tmpfs, FullDisk,
    testing::Values(Space{"fits_once_not_twice", f::doslines(160 * 1024), 64, 1},
                    Space{"fits_exactly", exact, 33 + 32, 0},
                    Space{"one_page_short", exact, 33 + 31, 1}),
    [](const testing::TestParamInfo<Space>& p) { return std::string(p.param.label); });

// ---- Where the user may not write ----

TEST(NoWrite, ReadOnlyBindMount) {
    NEED_ROOT();
    t::tmpdir d, work;
    old(d / "F", "a\x1a");
    old(d / "G", "b\x1a");
    f::mounted m({"--bind", d.path()}, work / "mnt");
    ASSERT_TRUE(m.ok()) << m.error();
    t::result r = t::run({"/bin/mount", "-o", "remount,ro,bind", m.path()}, "/");
    ASSERT_EQ(r.status, 0) << r.err;
    const f::tree before = f::snapshot(d.path());

    // F, named twice, is told of twice.
    const t::result ro = t::unctrlz({"F", "*"}, m.path());
    EXPECT_EQ(ro.status, 1);
    EXPECT_EQ(t::told(ro, 2), "");
    EXPECT_EQ(ro.err,
              "unctrlz: F: Read-only file system\nunctrlz: G: Read-only file system\n"
              "unctrlz: F: Read-only file system\n");

    EXPECT_EQ(f::diff(before, f::snapshot(d.path())), names{});
}

// Fault: directories were known by device and inode alone, and a bind
// mount shows the same device: a file named through the read-only mount
// was written through the writable one, named before it.
TEST(NoWrite, ReadOnlyBindMountBesideTheWritableOne) {
    NEED_ROOT();
    for (bool rwfirst : {true, false}) {
        t::tmpdir d, work;
        ASSERT_EQ(::mkdir((d / "rw").c_str(), 0755), 0);
        old(d / "rw/a.txt", "a\x1a");
        old(d / "rw/b.txt", "b\x1a");
        f::mounted m({"--bind", d / "rw"}, d / "ro");
        ASSERT_TRUE(m.ok()) << m.error();
        t::result r = t::run({"/bin/mount", "-o", "remount,ro,bind", m.path()}, "/");
        ASSERT_EQ(r.status, 0) << r.err;

        const std::vector<std::string> args =
            rwfirst ? std::vector<std::string>{"rw/b.txt", "ro/a.txt"}
                    : std::vector<std::string>{"ro/a.txt", "rw/b.txt"};
        expect_run(t::unctrlz(args, d.path()), 1);
        EXPECT_EQ(t::get(d / "rw/a.txt"), "a\x1a") << args[0];
        EXPECT_EQ(t::get(d / "rw/b.txt"), "b") << args[0];
    }
}

TEST(NoWrite, DirectoryReadableNotWritableForAnUnprivilegedUser) {
    NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    old(d / "F", "a\x1a");
    ASSERT_EQ(::chown((d / "F").c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(::chmod((d / "F").c_str(), 0666), 0);
    const f::tree before = f::snapshot(d.path());

    expect_run(t::unctrlz({"F"}, d.path(), nobody), 1);

    EXPECT_EQ(f::diff(before, f::snapshot(d.path())), names{});
}

// ---- A source that changes while its copy is under way ----

enum class change { replace, append, touch };

struct Race {
    const char* label;
    std::vector<std::string> opts;  // how the run is slowed
    std::string when;               // the log line after which the file changes
    change what;
    std::size_t size = 1024 * 1024;
};

void PrintTo(const Race& r, std::ostream* os) { *os << r.label; }

class ChangedSource : public testing::TestWithParam<Race> {};

TEST_P(ChangedSource, ChangeIsNeverLost) {
    NEED_TOOL(strace, "strace");
    const Race& c = GetParam();
    t::tmpdir d, logs;
    const std::string bytes = f::doslines(c.size);
    old(d / "F", bytes);

    f::child run(f::traced(logs / "log", c.opts, {"F"}), d.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", c.when) > 0 || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before the change";

    std::string now = bytes;
    switch (c.what) {
        case change::replace:
            now = "the user's new file\x1a";
            t::put(d / "F.new", now);
            ASSERT_EQ(::rename((d / "F.new").c_str(), (d / "F").c_str()), 0);
            break;
        case change::append: {
            int fd = ::open((d / "F").c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "more\x1a", 5), 5);
            ::close(fd);
            now += "more\x1a";
            break;
        }
        case change::touch: t::stamp(d / "F", 2000000000, 0, 2000000000, 5); break;
    }
    expect_run(run.wait(), 1);

    EXPECT_EQ(t::names(d.path()), names{"F"});
    EXPECT_TRUE(f::holds(d / "F", now));
    if (c.what == change::touch) {
        EXPECT_EQ(t::lstat(d / "F").st_mtim.tv_sec, 2000000000);
        EXPECT_EQ(t::lstat(d / "F").st_mtim.tv_nsec, 5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ChangedSource,
    testing::Values(
        Race{"replaced_during_copy", slowcopy, workopened, change::replace},
        Race{"appended_during_copy", slowcopy, workopened, change::append},
        Race{"touched_during_copy", slowcopy, workopened, change::touch},
        Race{"replaced_during_copy_no_exchange", cat(slowcopy, noexchange), workopened,
             change::replace},
        Race{"appended_during_copy_no_exchange", cat(slowcopy, noexchange), workopened,
             change::append},
        Race{"touched_during_copy_no_exchange", cat(slowcopy, noexchange), workopened,
             change::touch},
        // After the last check, before the names are swapped.
        Race{"replaced_before_rename", slowrename, "renameat2(", change::replace},
        Race{"appended_before_rename", slowrename, "renameat2(", change::append},
        Race{"touched_before_rename", slowrename, "renameat2(", change::touch},
        Race{"appended_while_read_ahead", slowahead, workopened, change::append, aheadsize}),
    [](const testing::TestParamInfo<Race>& p) { return std::string(p.param.label); });

// ---- Another program that writes the file ----

enum class writer { holds_it_open, opens_it_during_the_copy, edits_it_during_the_search };

struct Writing {
    const char* label;
    fs where;
    writer what;
    std::vector<std::string> opts = slowcopy;  // how the run is slowed
    std::size_t size = 1024 * 1024;
    std::string when = workopened;  // the log line after which the writer comes
};

void PrintTo(const Writing& w, std::ostream* os) { *os << w.label; }

class Writer : public testing::TestWithParam<Writing> {};

// What the writer writes lands in the file that keeps the name.  It edits
// the file in place (fusefat botches appends); the edit during the copy
// puts the stamp back, as a file system that moves no stamp on a write
// (FAT through fusefat) shows it: only the writer's open can tell it.
TEST_P(Writer, WhatItWritesIsKept) {
    NEED_TOOL(strace, "strace");
    const Writing& c = GetParam();
    scratch s(c.where);
    MAKE(s);
    const std::string file = s.dir() + "/F";
    const std::string bytes = f::doslines(c.size);
    old(file, bytes);
    std::string now = bytes;

    if (c.what == writer::holds_it_open) {
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        expect_run(t::unctrlz({"F"}, s.dir()), 1);
        ASSERT_EQ(::pwrite(fd, "EDIT", 4, 0), 4);
        ASSERT_EQ(::close(fd), 0);
        now.replace(0, 4, "EDIT");
    } else {
        t::tmpdir logs;
        f::child run(f::traced(logs / "log", c.opts, {"F"}), s.dir());
        ASSERT_TRUE(
            f::waitfor([&] { return f::count(logs / "log", c.when) > 0 || run.exited(); }));
        ASSERT_FALSE(run.exited()) << "the run ended before the writer came";
        const struct stat st = t::lstat(file);
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "EDIT", 4, 0), 4);
        const struct timespec ts[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd, ts), 0);
        ASSERT_EQ(::close(fd), 0);
        now.replace(0, 4, "EDIT");
        const t::result r = run.wait();
        // An edit that came and went before the lease is either seen, and
        // the file left alone, or read by the copy.
        if (c.what == writer::edits_it_during_the_search && r.status == 0) now = f::without1a(now);
        expect_run(r, c.what == writer::edits_it_during_the_search && r.status == 0 ? 0 : 1);
    }

    EXPECT_EQ(t::names(s.dir()), names{"F"});
    EXPECT_TRUE(f::holds(file, now));
}

INSTANTIATE_TEST_SUITE_P(
    Leases, Writer,
    testing::Values(
        Writing{"tmpfs_holds_it_open", fs::tmpfs, writer::holds_it_open},
        Writing{"tmpfs_opens_it_during_the_copy", fs::tmpfs, writer::opens_it_during_the_copy},
        Writing{"tmpfs_opens_it_while_read_ahead", fs::tmpfs, writer::opens_it_during_the_copy,
                slowahead, aheadsize},
        Writing{"tmpfs_opens_it_before_the_names_are_swapped", fs::tmpfs,
                writer::opens_it_during_the_copy, slowrename, 1024 * 1024, "renameat2("},
        Writing{"ext4_holds_it_open", fs::ext4, writer::holds_it_open},
        Writing{"ext4_opens_it_during_the_copy", fs::ext4, writer::opens_it_during_the_copy},
        Writing{"fat_holds_it_open", fs::fat, writer::holds_it_open},
        Writing{"fat_opens_it_during_the_copy", fs::fat, writer::opens_it_during_the_copy},
        // The file is held with a lease only once the search for its first
        // 0x1A found one; an edit while it is searched must not be lost.
        Writing{"tmpfs_edits_it_during_the_search", fs::tmpfs,
                writer::edits_it_during_the_search, slowcopy, 1024 * 1024, searched},
        Writing{"fat_edits_it_during_the_search", fs::fat, writer::edits_it_during_the_search,
                slowcopy, 1024 * 1024, searched}),
    [](const testing::TestParamInfo<Writing>& p) { return std::string(p.param.label); });

// ---- Two runs at once ----

// A second run while the first one copies: on the same file, the second
// rewrites it and the first, whose source has changed under it, leaves the
// new file alone; on another file, both rewrite theirs.
TEST(TwoRuns, SecondRunDuringTheFirstOnesCopy) {
    NEED_TOOL(strace, "strace");
    for (const char* other : {"F", "G"}) {
        SCOPED_TRACE(std::string("second run on ") + other);
        t::tmpdir d, logs;
        const std::string f = f::doslines(1024 * 1024), g = "g\x1a";
        old(d / "F", f);
        old(d / "G", g);

        f::child first(f::traced(logs / "log", slowcopy, {"F"}), d.path());
        ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", workopened) > 0; }));
        expect_run(t::unctrlz({other}, d.path()), 0);
        // A run that finds its file rewritten by the other counts it as
        // done.
        expect_run(first.wait(), 0);

        EXPECT_TRUE(f::holds(d / "F", f::without1a(f)));
        EXPECT_TRUE(oldstamp(d / "F"));
        EXPECT_TRUE(f::holds(d / "G", other[0] == 'G' ? f::without1a(g) : g));
        EXPECT_TRUE(oldstamp(d / "G"));
        EXPECT_EQ(t::names(d.path()), (names{"F", "G"}));
    }
}

TEST(TwoRuns, RacingOverOneDirectory) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a", "\x1a"},
        {"b", "b\x1a\r\n"},
        {"c", f::doslines(4096)},
        {"d", f::doslines(128 * 1024 + 1)},
        {"e", f::doslines(300 * 1024)},
        {"f", std::string(200 * 1024, '\x1a')}};
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        t::tmpdir d;
        names all;
        for (const auto& [n, bytes] : files) {
            old(d / n, bytes);
            all.push_back(n);
        }
        f::child one({UNCTRLZ_EXE, "*"}, d.path());
        f::child two({UNCTRLZ_EXE, "*"}, d.path());
        const t::result r1 = one.wait(), r2 = two.wait();
        EXPECT_TRUE(r1.status == 0 || r1.status == 1);
        EXPECT_TRUE(r2.status == 0 || r2.status == 1);

        EXPECT_EQ(t::names(d.path()), all);
        for (const auto& [n, bytes] : files) {
            const std::string now = t::get(d / n);
            EXPECT_TRUE(now == bytes || now == f::without1a(bytes)) << n;
            // A run that succeeded rewrote every file, and the other run
            // can only have rewritten them once more.
            if (r1.status == 0 || r2.status == 0) {
                EXPECT_EQ(now, f::without1a(bytes)) << n;
            }
            EXPECT_TRUE(oldstamp(d / n)) << n;
        }
    }
}

// ---- A kill where the copy bears a working name from the start ----

// Fault: on FAT a run killed while its copy bore the one working name
// `utodc` left it there, and every later run in the directory left its
// files as they were, with exit 1.
class KilledOnFuse : public testing::TestWithParam<fs> {};

// Where copies bear working names from the start and wait together, a kill
// leaves each of them: the next run finishes the job.
TEST_P(KilledOnFuse, NextRunFinishesTheJob) {
    NEED_TOOL(strace, "strace");
    scratch s(GetParam());
    MAKE(s);
    t::tmpdir logs;
    const std::string bytes = f::doslines(1024 * 1024);
    for (const char* n : {"A", "B", "C"}) old(s.dir() + "/" + n, bytes);
    auto working = [&] {
        for (const std::string& n : t::names(s.dir()))
            if (n.rfind(".utodc.", 0) == 0) return true;
        return false;
    };

    f::child run(f::traced(logs / "log", slowcopy, {"*"}), s.dir());
    ASSERT_TRUE(f::waitfor([&] { return working() || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before the kill";
    ASSERT_EQ(run.signal(SIGKILL), 0);
    run.wait();
    ASSERT_TRUE(working()) << "the kill left no working file";

    expect_run(t::unctrlz({"*"}, s.dir()), 0);
    EXPECT_EQ(t::names(s.dir()), (names{"A", "B", "C"}));
    for (const char* n : {"A", "B", "C"}) EXPECT_TRUE(f::holds(s.dir() + "/" + n, f::without1a(bytes))) << n;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledOnFuse, testing::Values(fs::fat, fs::exfat_fuse, fs::ntfs_3g),
                         [](const testing::TestParamInfo<fs>& p) {
                             return std::string(p.param == fs::fat          ? "fusefat"
                                                : p.param == fs::exfat_fuse ? "exfat_fuse"
                                                                            : "ntfs_3g");
                         });

// ---- Signals ----

class Signal : public testing::TestWithParam<int> {};

TEST_P(Signal, DuringACopyLeavesTheFileWholeAndTouchesNoOther) {
    NEED_TOOL(strace, "strace");
    const int sig = GetParam();
    t::tmpdir d, logs;
    const std::string bytes = f::doslines(1024 * 1024);
    for (const char* n : {"A", "B", "C"}) old(d / n, bytes);

    f::child run(f::traced(logs / "log", slowcopy, {"A", "B", "C"}), d.path());
    // B's copy is under way.
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", workopened) >= 2 || run.exited(); }));
    ASSERT_EQ(run.signal(sig), 0);
    expect_run(run.wait(), 128 + sig);

    // A's copy waited for the others, and vanished with them, or took
    // its name.
    EXPECT_EQ(t::names(d.path()), (names{"A", "B", "C"}));
    EXPECT_TRUE(t::get(d / "A") == bytes || t::get(d / "A") == f::without1a(bytes));
    EXPECT_TRUE(oldstamp(d / "A"));
    for (const char* n : {"B", "C"}) {
        EXPECT_TRUE(f::holds(d / n, bytes)) << n;
        EXPECT_TRUE(oldstamp(d / n)) << n;
    }
}

std::string signame(int sig) {
    if (sig == SIGRTMAX) return "RTMAX";
    if (sig >= SIGRTMIN) return sig == SIGRTMIN ? "RTMIN" : "RTMIN_" + std::to_string(sig - SIGRTMIN);
    return sigabbrev_np(sig);
}

// Every signal whose default action ends the process, but for KILL and the
// faults; RTMIN is the one by which the kernel tells of a writer, here sent
// by another process.
INSTANTIATE_TEST_SUITE_P(Trapped, Signal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                         SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
                                         SIGTRAP, SIGABRT, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN,
                                         SIGRTMIN + 5, SIGRTMAX),
                         [](const testing::TestParamInfo<int>& p) { return signame(p.param); });

class IgnoredSignal : public testing::TestWithParam<int> {};

// Fault: a signal that the caller ignored (nohup, trap '' INT) stopped the
// run all the same.
TEST_P(IgnoredSignal, StaysIgnoredAndTheRunGoesOn) {
    NEED_TOOL(strace, "strace");
    const int sig = GetParam();
    t::tmpdir d, logs;
    const std::string bytes = f::doslines(1024 * 1024);
    for (const char* n : {"A", "B", "C"}) old(d / n, bytes);

    const std::string sh = "trap '' " + signame(sig) + "; exec " UNCTRLZ_EXE " A B C";
    f::child run({"/usr/bin/strace", "-f", "-qq", "-o", logs / "log", "-e",
                  "inject=read:delay_exit=100000", "/bin/sh", "-c", sh},
                 d.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", workopened) >= 2 || run.exited(); }));
    ASSERT_EQ(run.signal(sig), 0);
    expect_run(run.wait(), 0);

    EXPECT_EQ(t::names(d.path()), (names{"A", "B", "C"}));
    for (const char* n : {"A", "B", "C"}) {
        EXPECT_TRUE(f::holds(d / n, f::without1a(bytes))) << n;
        EXPECT_TRUE(oldstamp(d / n)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Trapped, IgnoredSignal, testing::Values(SIGHUP, SIGINT, SIGUSR1),
                         [](const testing::TestParamInfo<int>& p) { return signame(p.param); });

// Fault: the first process of a PID namespace (a container's entry point)
// is not ended by the signal that it raises again, and exited 0 although
// most of its files were never rewritten.
TEST(SignalAsPidOne, StopsTheRunWithTheSignalsStatus) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    NEED_TOOL(unshare, "unshare");
    t::tmpdir d, logs;
    const std::string bytes = f::doslines(1024 * 1024);
    for (const char* n : {"A", "B", "C"}) old(d / n, bytes);

    f::child run({"/usr/bin/strace", "-f", "-qq", "-o", logs / "log", "-e",
                  "inject=read:delay_exit=100000", unshare, "--pid", "--fork", UNCTRLZ_EXE, "A",
                  "B", "C"},
                 d.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", workopened) >= 2 || run.exited(); }));
    ASSERT_FALSE(run.exited());
    // The log names the program by its process id out here.
    std::ifstream log(logs / "log");
    std::string line;
    pid_t pid = -1;
    while (pid < 0 && std::getline(log, line))
        if (line.find(workopened) != std::string::npos) pid = std::stoi(line);
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    expect_run(run.wait(), 128 + SIGTERM);

    EXPECT_EQ(t::names(d.path()), (names{"A", "B", "C"}));
    EXPECT_TRUE(t::get(d / "A") == bytes || t::get(d / "A") == f::without1a(bytes));
    for (const char* n : {"B", "C"}) EXPECT_TRUE(f::holds(d / n, bytes)) << n;
}

// ---- Limits on the process ----

struct Limit {
    const char* label;
    std::string limit;  // an option of prlimit(1)
    // Names and sizes, in the order named; the bytes are made by the test,
    // so that the table does not swell every run's memory (Large below).
    std::vector<std::pair<std::string, std::size_t>> files;
    int status;
    std::vector<std::string> rewritten;
};

void PrintTo(const Limit& l, std::ostream* os) { *os << l.label; }

class Limits : public testing::TestWithParam<Limit> {};

TEST_P(Limits, StatusTellsWhatWasDone) {
    NEED_TOOL(prlimit, "prlimit");
    const Limit& c = GetParam();
    t::tmpdir d;
    std::vector<std::string> argv{prlimit, c.limit, UNCTRLZ_EXE};
    names all;
    for (const auto& [n, size] : c.files) {
        old(d / n, f::doslines(size));
        argv.push_back(n);
        all.push_back(n);
    }
    std::sort(all.begin(), all.end());

    expect_run(t::run(argv, d.path()), c.status);

    EXPECT_EQ(t::names(d.path()), all);
    for (const auto& [n, size] : c.files) {
        const std::string bytes = f::doslines(size);
        const bool rewritten =
            std::find(c.rewritten.begin(), c.rewritten.end(), n) != c.rewritten.end();
        EXPECT_TRUE(f::holds(d / n, rewritten ? f::without1a(bytes) : bytes)) << n;
        EXPECT_TRUE(oldstamp(d / n)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Prlimit, Limits,
    testing::Values(
        // Fault: SIGXFSZ ended the run and left a partial working file.
        Limit{"file_size_under_the_copy", "--fsize=65536", {{"big", 1024 * 1024}, {"small", 100}},
              1, {"small"}},
        // Fault: the name was swapped, then the directory could not be
        // opened for its flush, and the rewritten file was reported as
        // left alone.
        Limit{"five_descriptors", "--nofile=5", {{"F", 100}}, 1, {}},
        Limit{"six_descriptors", "--nofile=6", {{"F", 100}, {"G", 100}}, 0, {"F", "G"}},
        // Fault: the buffers on the stack overflowed it.
        Limit{"stack_of_256_KiB", "--stack=262144", {{"F", 300 * 1024}}, 0, {"F"}}),
    [](const testing::TestParamInfo<Limit>& p) { return std::string(p.param.label); });

// ---- chattr flags ----

struct Flags {
    const char* label;
    fs where;
    int flags;       // the file's, set while it is empty
    int dirflags;    // the directory's, set once the file is there
    int want;        // what the rewritten file shows of `mask`
};

void PrintTo(const Flags& f, std::ostream* os) { *os << f.label; }

constexpr int mask = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                     FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

int getflags(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = -1;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0) flags = -1;
    if (fd >= 0) ::close(fd);
    return flags;
}

int setflags(const std::string& path, int add) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    int r = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : -1;
    flags |= add;
    if (r == 0) r = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    if (fd >= 0) ::close(fd);
    return r;
}

class Chattr : public testing::TestWithParam<Flags> {};

// Fault: every flag was lost; one that the directory gives new files must
// not be added either.
TEST_P(Chattr, FlagsOfTheFileAreKept) {
    const Flags& c = GetParam();
    scratch s(c.where);
    MAKE(s);
    const std::string dir = s.dir(), file = dir + "/F";
    t::put(file, "");
    ASSERT_EQ(setflags(file, c.flags), 0);
    const std::string bytes = f::doslines(300 * 1024);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << bytes;
    }
    t::stamp(file, asec, 0, msec, mnsec);
    if (c.dirflags != 0) {
        ASSERT_EQ(setflags(dir, c.dirflags), 0);
    }
    ASSERT_EQ(getflags(file) & mask, c.flags);

    expect_run(t::unctrlz({"F"}, dir), 0);

    EXPECT_TRUE(f::holds(file, f::without1a(bytes)));
    EXPECT_TRUE(oldstamp(file));
    EXPECT_EQ(getflags(file) & mask, c.want);
    EXPECT_EQ(t::names(dir), names{"F"});
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Chattr,
    testing::Values(
        Flags{"tmpfs_nodump_noatime", fs::tmpfs, FS_NODUMP_FL | FS_NOATIME_FL, 0,
              FS_NODUMP_FL | FS_NOATIME_FL},
        Flags{"ext4_every_user_flag", fs::ext4,
              FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                  FS_NOTAIL_FL,
              0,
              FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                  FS_NOTAIL_FL},
        Flags{"ext4_nodump_of_the_directory_not_added", fs::ext4, FS_NOATIME_FL, FS_NODUMP_FL,
              FS_NOATIME_FL},
        Flags{"xfs_nodump_noatime_sync", fs::xfs, FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL, 0,
              FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL},
        Flags{"btrfs_nocow", fs::btrfs, FS_NOCOW_FL, 0, FS_NOCOW_FL},
        Flags{"btrfs_compress_nodump", fs::btrfs, FS_COMPR_FL | FS_NODUMP_FL, 0,
              FS_COMPR_FL | FS_NODUMP_FL},
        Flags{"btrfs_nocow_of_the_directory_not_added", fs::btrfs, 0, FS_NOCOW_FL, 0}),
    [](const testing::TestParamInfo<Flags>& p) { return std::string(p.param.label); });

// ---- A large file, read ahead on a second thread ----

// Its bytes.  A change during its copy is a row of the table above.
const std::string aheadbytes = f::doslines(aheadsize);

struct AheadFault {
    const char* label;
    const char* inject;
    int status;
};

void PrintTo(const AheadFault& a, std::ostream* os) { *os << a.label; }

class ReadAhead : public testing::TestWithParam<AheadFault> {};

TEST_P(ReadAhead, FailedOrKilledReadLeavesTheFileWhole) {
    NEED_TOOL(strace, "strace");
    const AheadFault& a = GetParam();
    t::tmpdir d, logs;
    old(d / "F", aheadbytes);

    t::result r = t::run(f::traced(logs / "log", {"-e", a.inject}, {"F"}), d.path());
    EXPECT_EQ(r.status, a.status);
    EXPECT_EQ(t::told(r), "");
    if (a.status != 128 + SIGKILL) {
        EXPECT_EQ(f::count(logs / "log", "(INJECTED)"), 1u);
    }
    EXPECT_TRUE(f::holds(d / "F", aheadbytes));
    EXPECT_TRUE(oldstamp(d / "F"));
    // A killed run may leave its working file; a failed one never does.
    if (a.status == 1) {
        EXPECT_EQ(t::names(d.path()), names{"F"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadAhead,
    testing::Values(AheadFault{"early_fails", "inject=pread64:error=EIO:when=3", 1},
                    AheadFault{"middle_fails", "inject=pread64:error=EIO:when=40", 1},
                    AheadFault{"end_fails", "inject=pread64:error=EIO:when=80", 1},
                    AheadFault{"killed_in_the_middle", "inject=pread64:signal=KILL:when=40",
                               128 + SIGKILL}),
    [](const testing::TestParamInfo<AheadFault>& p) { return std::string(p.param.label); });

TEST(ReadAheadSignal, StopsTheRunAndLeavesTheFileWhole) {
    NEED_TOOL(strace, "strace");
    t::tmpdir d, logs;
    old(d / "F", aheadbytes);
    f::child run(f::traced(logs / "log", slowahead, {"F"}), d.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", workopened) > 0 || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before the signal";
    ASSERT_EQ(run.signal(SIGTERM), 0);
    expect_run(run.wait(), 128 + SIGTERM);
    EXPECT_EQ(t::names(d.path()), names{"F"});
    EXPECT_TRUE(f::holds(d / "F", aheadbytes));
    EXPECT_TRUE(oldstamp(d / "F"));
}

// ---- A file over 4 GiB ----

struct piece {
    std::uint64_t at;
    std::string bytes;
};

// Whether `path` holds the bytes of a sparse file of `size` bytes with
// `pieces` in it, without their 0x1A, read a chunk at a time.
::testing::AssertionResult stripped(const std::string& path, std::uint64_t size,
                                    const std::vector<piece>& pieces) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << path;
    const std::uint64_t chunk = 1 << 20;
    std::string src, want, got;
    std::uint64_t out = 0;
    for (std::uint64_t at = 0; at < size; at += chunk) {
        const std::uint64_t n = std::min(chunk, size - at);
        src.assign(n, '\0');
        for (const piece& p : pieces)
            for (std::size_t i = 0; i < p.bytes.size(); ++i)
                if (p.at + i >= at && p.at + i < at + n) src[p.at + i - at] = p.bytes[i];
        want = f::without1a(src);
        got.resize(want.size());
        if (::pread(fd, got.data(), got.size(), static_cast<off_t>(out)) !=
                static_cast<ssize_t>(got.size()) ||
            got != want) {
            ::close(fd);
            return ::testing::AssertionFailure() << "differs in the output's bytes from " << out;
        }
        out += want.size();
    }
    struct stat st;
    ::fstat(fd, &st);
    ::close(fd);
    if (static_cast<std::uint64_t>(st.st_size) != out)
        return ::testing::AssertionFailure() << st.st_size << " bytes, not " << out;
    return ::testing::AssertionSuccess();
}

TEST(Large, SparseFileOver4GiB) {
    NEED_ROOT();
    const std::uint64_t g4 = std::uint64_t{1} << 32, size = g4 + (1 << 20);
    const std::vector<piece> pieces = {{0, "start\x1a\r\n"},
                                       {g4 - 4, "ab\x1a\x1a"},
                                       {g4, "\x1a" "cd\x1a"},
                                       {size - 4, "end\x1a"}};
    t::tmpdir work;
    f::mounted m({"-t", "tmpfs", "-o", "size=5g", "tmpfs"}, work / "mnt");
    ASSERT_TRUE(m.ok()) << m.error();
    const std::string file = m.path() + "/BIG";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const piece& p : pieces)
        ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)),
                  static_cast<ssize_t>(p.bytes.size()));
    ::close(fd);
    t::stamp(file, asec, 0, msec, mnsec);

    f::child run({UNCTRLZ_EXE, "BIG"}, m.path());
    expect_run(run.wait(), 0);

    EXPECT_TRUE(stripped(file, size, pieces));
    EXPECT_TRUE(oldstamp(file));
    EXPECT_EQ(t::names(m.path()), names{"BIG"});
    // Memory stays the same whatever the size: far below the file's.
    EXPECT_LT(run.maxrss(), 16 * 1024);
}

// ---- Files named twice, and files that change before their turn ----

TEST(Turns, SameFileByEveryKindOfName) {
    t::tmpdir d;
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    old(d / "F", "x\x1a" "y");
    expect_run(t::unctrlz({"F", "./F", "f", "sub/../F", "sub\\..\\?"}, d.path()), 0);
    EXPECT_TRUE(f::holds(d / "F", "xy"));
    EXPECT_TRUE(oldstamp(d / "F"));
    EXPECT_EQ(t::names(d.path()), (names{"F", "sub"}));
}

enum class turn { deleted, fifo, link };

struct Gone {
    const char* label;
    turn what;
};

void PrintTo(const Gone& g, std::ostream* os) { *os << g.label; }

class BeforeItsTurn : public testing::TestWithParam<Gone> {};

// The files of a pattern are handled last first: A's turn comes after C's
// and B's, and A changes while C is being copied.
TEST_P(BeforeItsTurn, LaterFilesOfTheListAreStillHandled) {
    NEED_TOOL(strace, "strace");
    t::tmpdir d, logs, elsewhere;
    const std::string bytes = f::doslines(512 * 1024);
    for (const char* n : {"A", "B", "C"}) old(d / n, bytes);
    old(elsewhere / "T", "outside\x1a");

    f::child run(f::traced(logs / "log", slowcopy, {"?"}), d.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", workopened) > 0 || run.exited(); }));
    ASSERT_FALSE(run.exited());
    ASSERT_EQ(::unlink((d / "A").c_str()), 0);
    if (GetParam().what == turn::fifo) {
        ASSERT_EQ(::mkfifo((d / "A").c_str(), 0644), 0);
    } else if (GetParam().what == turn::link) {
        ASSERT_EQ(::symlink((elsewhere / "T").c_str(), (d / "A").c_str()), 0);
    }

    expect_run(run.wait(), 1);

    EXPECT_TRUE(f::holds(d / "B", f::without1a(bytes)));
    EXPECT_TRUE(f::holds(d / "C", f::without1a(bytes)));
    const names left = GetParam().what == turn::deleted ? names{"B", "C"} : names{"A", "B", "C"};
    EXPECT_EQ(t::names(d.path()), left);
    EXPECT_TRUE(f::holds(elsewhere / "T", "outside\x1a"));
}

INSTANTIATE_TEST_SUITE_P(Changes, BeforeItsTurn,
                         testing::Values(Gone{"deleted", turn::deleted},
                                         // Opening it must not wait for a writer.
                                         Gone{"replaced_by_a_fifo", turn::fifo},
                                         Gone{"replaced_by_a_link_to_a_file_elsewhere", turn::link}),
                         [](const testing::TestParamInfo<Gone>& p) {
                             return std::string(p.param.label);
                         });

}  // namespace
