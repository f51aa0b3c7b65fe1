// The files of one argument are copied one after the other, flushed
// together and then put in place in turn: a failure or a signal in the
// middle of such a group must leave every file old or new in full, and no
// named working file behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using names = std::vector<std::string>;
constexpr long long msec = 981173106, mnsec = 123456789;

// Four files, each with 0x1A; the copy of "b" is 777 bytes long.
struct Files {
    names all{"a", "b", "c", "d"};
    std::string bytes(const std::string& n) const {
        if (n == "b") return std::string(700, 'b') + "\x1a" + std::string(77, '\n') + "\x1a";
        return f::doslines(n == "c" ? 300 * 1024 : 5000 + n[0]);
    }
    void put(const t::tmpdir& d) const {
        for (const auto& n : all) {
            t::put(d / n, bytes(n));
            t::stamp(d / n, 1000000000, 0, msec, mnsec);
        }
    }
    // Whether `n` holds its old bytes (0) or its new ones (1), with its
    // stamp; -1 for anything else.
    int state(const t::tmpdir& d, const std::string& n) const {
        const struct stat st = t::lstat(d / n);
        if (st.st_mtim.tv_sec != msec || st.st_mtim.tv_nsec != mnsec) return -1;
        const std::string now = t::get(d / n);
        if (now == bytes(n)) return 0;
        if (now == f::without1a(bytes(n))) return 1;
        return -1;
    }
};

TEST(Group, OneFlushFailsThatFileIsLeftTheOthersRewritten) {
    const Files files;
    t::tmpdir d;
    files.put(d);
    t::result r = t::run(
        {"/usr/bin/env", "LD_PRELOAD=" FAILFSYNC_LIB, "FAILFSYNC_SIZE=777", UNCTRLZ_EXE, "*"},
        d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(t::names(d.path()), files.all);
    for (const auto& n : files.all) EXPECT_EQ(files.state(d, n), n == "b" ? 0 : 1) << n;
}

// Fault: once a group's copies had taken every descriptor there was, its
// directory could not be opened for the renames, and no file of it was
// rewritten.  The group must give way to the limit instead.
TEST(Group, ManyFilesUnderASmallDescriptorLimit) {
    NEED_TOOL(prlimit, "prlimit");
    t::tmpdir d;
    names all;
    for (int i = 0; i < 40; ++i) {
        const std::string n = "f" + std::to_string(100 + i);
        t::put(d / n, f::doslines(3000 + i));
        all.push_back(n);
    }
    t::result r = t::run({prlimit, "--nofile=12", UNCTRLZ_EXE, "*"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(t::names(d.path()), all);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(f::holds(d / all[i], f::without1a(f::doslines(3000 + i)))) << all[i];
}

// Fault: the reader of a large file was only let go when the file's
// source was closed, after the rename of its whole group, so that a second
// large file of the group was copied without reading ahead.  Each reads
// its 80 transfers of 128 KiB on the reader's thread (pread64), whether
// its length ends a transfer or not.
TEST(Group, EveryLargeFileIsReadAhead) {
    NEED_TOOL(strace, "strace");
    for (std::size_t size : {std::size_t{10} << 20, (std::size_t{10} << 20) + 1000}) {
        SCOPED_TRACE(size);
        t::tmpdir d, logs;
        for (const char* n : {"A", "B"}) t::put(d / n, f::doslines(size));
        t::result r = t::run(f::traced(logs / "log", {"-e", "trace=pread64"}, {"?"}), d.path());
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* n : {"A", "B"}) EXPECT_TRUE(f::holds(d / n, f::without1a(f::doslines(size))));
        EXPECT_GE(f::count(logs / "log", "pread64("), 2 * 80u);
    }
}

struct Stop {
    const char* label;
    int sig;
    std::vector<std::string> opts;  // how the run is slowed
    std::string when;               // the call at whose `nth` the signal comes
    std::size_t nth;
    int rewritten;                  // how many files are new afterwards
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.label; }

class GroupSignal : public testing::TestWithParam<Stop> {};

TEST_P(GroupSignal, EveryFileOldOrNewAndNoWorkingFile) {
    NEED_TOOL(strace, "strace");
    const Stop& s = GetParam();
    const Files files;
    t::tmpdir d, logs;
    files.put(d);
    f::child run(f::traced(logs / "log", s.opts, {"*"}), d.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", s.when) >= s.nth || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before the signal";
    ASSERT_EQ(run.signal(s.sig), 0);
    const t::result r = run.wait();
    EXPECT_EQ(r.status, 128 + s.sig);
    EXPECT_EQ(r.out + r.err, "");

    EXPECT_EQ(t::names(d.path()), files.all);
    int rewritten = 0;
    for (const auto& n : files.all) {
        const int st = files.state(d, n);
        EXPECT_GE(st, 0) << n;
        rewritten += st == 1;
    }
    EXPECT_EQ(rewritten, s.rewritten);
}

// While the copies are flushed nothing has a new name yet: all stay old.
// While the second takes its name, that one is finished: two are new.
// (" linkat(" is the call itself, not the unlinkat() of an old file.)
const std::vector<std::string> slowflush{"-e", "inject=fsync:delay_enter=300000"};
const std::vector<std::string> slowname{"-e", "inject=linkat:delay_enter=300000:when=2"};

INSTANTIATE_TEST_SUITE_P(
    Signals, GroupSignal,
    testing::Values(Stop{"INT_while_flushing", SIGINT, slowflush, "fsync(", 1, 0},
                    Stop{"TERM_while_flushing", SIGTERM, slowflush, "fsync(", 1, 0},
                    Stop{"HUP_while_flushing", SIGHUP, slowflush, "fsync(", 1, 0},
                    Stop{"INT_while_naming", SIGINT, slowname, " linkat(", 2, 2},
                    Stop{"TERM_while_naming", SIGTERM, slowname, " linkat(", 2, 2},
                    Stop{"HUP_while_naming", SIGHUP, slowname, " linkat(", 2, 2}),
    [](const testing::TestParamInfo<Stop>& p) { return std::string(p.param.label); });

}  // namespace
