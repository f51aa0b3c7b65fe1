// Real faults, each on a file system or in a situation that the test makes
// for itself: a full disk, a read-only mount, a directory the user may not
// write, a source that changes during its copy, two runs at once, signals,
// a file over 4 GiB, files that go or change before their turn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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

void expect_run(const t::result& r, int status) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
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
const std::string workopened = "openat(AT_FDCWD, \"utodc\"";

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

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

    expect_run(t::unctrlz({"F", "*"}, m.path()), 1);

    EXPECT_EQ(f::diff(before, f::snapshot(d.path())), names{});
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

// ---- Two runs at once ----

TEST(TwoRuns, SecondFindsWorkingFileTakenAndLeavesItsFileAlone) {
    NEED_TOOL(strace, "strace");
    for (const char* other : {"F", "G"}) {
        SCOPED_TRACE(std::string("second run on ") + other);
        t::tmpdir d, logs;
        const std::string f = f::doslines(1024 * 1024), g = "g\x1a";
        old(d / "F", f);
        old(d / "G", g);

        f::child first(f::traced(logs / "log", slowcopy, {"F"}), d.path());
        ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", workopened) > 0; }));
        expect_run(t::unctrlz({other}, d.path()), 1);
        EXPECT_TRUE(f::holds(d / other, other[0] == 'F' ? f : g));
        EXPECT_TRUE(oldstamp(d / other));

        expect_run(first.wait(), 0);
        EXPECT_TRUE(f::holds(d / "F", f::without1a(f)));
        EXPECT_TRUE(oldstamp(d / "F"));
        EXPECT_TRUE(f::holds(d / "G", g));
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

    EXPECT_EQ(t::names(d.path()), (names{"A", "B", "C"}));
    EXPECT_TRUE(f::holds(d / "A", f::without1a(bytes)));
    for (const char* n : {"B", "C"}) {
        EXPECT_TRUE(f::holds(d / n, bytes)) << n;
        EXPECT_TRUE(oldstamp(d / n)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Trapped, Signal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(sigabbrev_np(p.param));
                         });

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
    EXPECT_EQ(r.out + r.err, "");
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
