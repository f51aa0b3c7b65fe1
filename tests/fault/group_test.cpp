// The copies of a group are made one after the other, flushed together
// and then put in place in turn; a group may hold the files of several
// arguments and directories.  A failure, a signal or a small limit on
// descriptors in the middle of such a group must leave every file old or
// new in full, and no named working file behind.  Two runs in one
// directory take turns at the working name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using names = std::vector<std::string>;
constexpr long long msec = 981173106, mnsec = 123456789;

// Files at paths below the run's directory, each with 0x1A and each of
// its own length, by default four in the directory itself.  The copy of
// a file called "b" is 777 bytes long; one called "c" or "big..." is of
// several transfers.
struct Files {
    names all{"a", "b", "c", "d"};
    std::string bytes(const std::string& n) const {
        const std::string base = n.substr(n.rfind('/') + 1);
        if (base == "b") return std::string(700, 'b') + "\x1a" + std::string(77, '\n') + "\x1a";
        const auto at =
            static_cast<std::size_t>(std::find(all.begin(), all.end(), n) - all.begin());
        const bool big = base == "c" || base.rfind("big", 0) == 0;
        return f::doslines((big ? 300 * 1024 : 5000) + 128 * at +
                           static_cast<unsigned char>(base[0]));
    }
    void put(const t::tmpdir& d) const {
        for (const auto& n : all) {
            const std::size_t slash = n.rfind('/');
            if (slash != std::string::npos) (void)::mkdir((d / n.substr(0, slash)).c_str(), 0755);
            t::put(d / n, bytes(n));
            t::stamp(d / n, 1000000000, 0, msec, mnsec);
        }
    }
    // Every entry there must be: the files and their directories.
    names entries() const {
        std::set<std::string> e(all.begin(), all.end());
        for (const auto& n : all)
            if (n.rfind('/') != std::string::npos) e.insert(n.substr(0, n.rfind('/')));
        return names(e.begin(), e.end());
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

// Every entry below `d`, by its path there.
names present(const t::tmpdir& d) {
    names v;
    for (const auto& [path, node] : f::snapshot(d.path()))
        if (path != ".") v.push_back(path);
    return v;
}

TEST(Group, OneFlushFailsThatFileIsLeftTheOthersRewritten) {
    const Files files;
    t::tmpdir d;
    files.put(d);
    t::result r = t::run(
        {"/usr/bin/env", "LD_PRELOAD=" FAILFSYNC_LIB, "FAILFSYNC_SIZE=777", UNCTRLZ_EXE, "*"},
        d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(t::told(r), "");
    EXPECT_EQ(t::names(d.path()), files.all);
    for (const auto& n : files.all) EXPECT_EQ(files.state(d, n), n == "b" ? 0 : 1) << n;
}

// One file's flush fails in a group whose files lie in two directories:
// that file stays old, every other one is rewritten.
struct Failing {
    const char* label;
    Files files;
    std::vector<std::string> args;  // empty: every file, one by one
};

void PrintTo(const Failing& c, std::ostream* os) { *os << c.label; }

class GroupFlush : public testing::TestWithParam<Failing> {};

TEST_P(GroupFlush, ThatFileIsLeftTheOthersRewrittenNothingLeft) {
    const Failing& c = GetParam();
    t::tmpdir d;
    c.files.put(d);
    std::vector<std::string> argv{"/usr/bin/env", "LD_PRELOAD=" FAILFSYNC_LIB,
                                  "FAILFSYNC_SIZE=777", UNCTRLZ_EXE};
    const std::vector<std::string>& args = c.args.empty() ? c.files.all : c.args;
    argv.insert(argv.end(), args.begin(), args.end());
    t::result r = t::run(argv, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(t::told(r), "");
    EXPECT_EQ(present(d), c.files.entries());
    for (const auto& n : c.files.all)
        EXPECT_EQ(c.files.state(d, n), n.substr(n.rfind('/') + 1) == "b" ? 0 : 1) << n;
}

INSTANTIATE_TEST_SUITE_P(
    TwoDirectories, GroupFlush,
    testing::Values(Failing{"named_one_by_one_failing_in_the_second",
                            Files{{"A/a", "A/c", "B/b", "B/d"}}, {}},
                    Failing{"named_one_by_one_failing_in_the_first",
                            Files{{"A/a", "A/b", "B/c", "B/d"}}, {}},
                    Failing{"by_patterns", Files{{"A/a", "A/c", "B/b", "B/d"}}, {"A/*", "B/*"}},
                    // The failing copy waits with those of two arguments
                    // before it and one after it.
                    Failing{"patterns_and_names", Files{{"A/a", "A/c", "B/b", "B/d", "B/e"}},
                            {"A/*", "B/e", "B/b", "B/d"}}),
    [](const testing::TestParamInfo<Failing>& p) { return std::string(p.param.label); });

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
    EXPECT_EQ(t::told(r), "");
    EXPECT_EQ(t::names(d.path()), all);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(f::holds(d / all[i], f::without1a(f::doslines(3000 + i)))) << all[i];
}

// Files of many directories under a small descriptor limit: where the
// copies of several arguments wait together, each directory that their
// renames need must still be opened, and the group give way to the limit.
struct Spread {
    const char* label;
    // The arguments for the 20 directories d10 ... d29, of three files
    // each, f1, f2 and f3.
    std::vector<std::string> (*args)();
};

void PrintTo(const Spread& s, std::ostream* os) { *os << s.label; }

class GroupLimit : public testing::TestWithParam<Spread> {};

std::string spreaddir(int i) { return "d" + std::to_string(10 + i); }

std::vector<std::string> onebyone() {
    std::vector<std::string> v;
    for (int i = 0; i < 20; ++i)
        for (const char* n : {"/f1", "/f2", "/f3"}) v.push_back(spreaddir(i) + n);
    return v;
}

std::vector<std::string> patterns() {
    std::vector<std::string> v;
    for (int i = 0; i < 20; ++i) v.push_back(spreaddir(i) + "/*");
    return v;
}

// Every other directory by a pattern, the rest file by file, by other
// spellings (the case of the name, `..`, a backslash).
std::vector<std::string> mixed() {
    std::vector<std::string> v;
    for (int i = 0; i < 20; ++i) {
        const std::string dir = spreaddir(i);
        if (i % 2 == 0) {
            v.push_back(dir + "/f?");
        } else {
            v.push_back(dir + "/F1");
            v.push_back(dir + "/../" + dir + "/f2");
            v.push_back(dir + "\\f3");
        }
    }
    return v;
}

TEST_P(GroupLimit, EveryFileRewritten) {
    NEED_TOOL(prlimit, "prlimit");
    Files files;
    files.all.clear();
    for (int i = 0; i < 20; ++i)
        for (const char* n : {"/f1", "/f2", "/f3"}) files.all.push_back(spreaddir(i) + n);
    t::tmpdir d;
    files.put(d);
    std::vector<std::string> argv{prlimit, "--nofile=12", UNCTRLZ_EXE};
    const std::vector<std::string> args = GetParam().args();
    argv.insert(argv.end(), args.begin(), args.end());
    t::result r = t::run(argv, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t::told(r), "");
    EXPECT_EQ(present(d), files.entries());
    for (const auto& n : files.all) EXPECT_EQ(files.state(d, n), 1) << n;
}

INSTANTIATE_TEST_SUITE_P(TwentyDirectories, GroupLimit,
                         testing::Values(Spread{"named_one_by_one", onebyone},
                                         Spread{"by_patterns", patterns},
                                         Spread{"patterns_and_names", mixed}),
                         [](const testing::TestParamInfo<Spread>& p) {
                             return std::string(p.param.label);
                         });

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
    Files files = {};
    std::vector<std::string> args = {"*"};
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.label; }

class GroupSignal : public testing::TestWithParam<Stop> {};

TEST_P(GroupSignal, EveryFileOldOrNewAndNoWorkingFile) {
    NEED_TOOL(strace, "strace");
    const Stop& s = GetParam();
    const Files& files = s.files;
    t::tmpdir d, logs;
    files.put(d);
    f::child run(f::traced(logs / "log", s.opts, s.args), d.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", s.when) >= s.nth || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before the signal";
    ASSERT_EQ(run.signal(s.sig), 0);
    const t::result r = run.wait();
    EXPECT_EQ(r.status, 128 + s.sig);
    EXPECT_EQ(t::told(r), "");

    EXPECT_EQ(present(d), files.entries());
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
// Six files of two directories, named one by one: six arguments whose
// copies wait in one group.  The fourth to take its name is the first of
// the second directory.
const names six{"A/a", "A/b", "A/c", "B/d", "B/e", "B/f"};
const std::vector<std::string> slowfourth{"-e", "inject=linkat:delay_enter=300000:when=4"};

INSTANTIATE_TEST_SUITE_P(
    Signals, GroupSignal,
    testing::Values(Stop{"INT_while_flushing", SIGINT, slowflush, "fsync(", 1, 0},
                    Stop{"TERM_while_flushing", SIGTERM, slowflush, "fsync(", 1, 0},
                    Stop{"HUP_while_flushing", SIGHUP, slowflush, "fsync(", 1, 0},
                    Stop{"INT_while_naming", SIGINT, slowname, " linkat(", 2, 2},
                    Stop{"TERM_while_naming", SIGTERM, slowname, " linkat(", 2, 2},
                    Stop{"HUP_while_naming", SIGHUP, slowname, " linkat(", 2, 2},
                    Stop{"INT_while_six_arguments_flush", SIGINT, slowflush, "fsync(", 1, 0,
                         Files{six}, six},
                    Stop{"TERM_while_six_arguments_flush", SIGTERM, slowflush, "fsync(", 1, 0,
                         Files{six}, six},
                    Stop{"HUP_while_six_arguments_flush", SIGHUP, slowflush, "fsync(", 1, 0,
                         Files{six}, six},
                    Stop{"INT_while_six_arguments_take_names", SIGINT, slowfourth, " linkat(", 4,
                         4, Files{six}, six},
                    Stop{"TERM_while_six_arguments_take_names", SIGTERM, slowfourth, " linkat(",
                         4, 4, Files{six}, six},
                    Stop{"HUP_while_six_arguments_take_names", SIGHUP, slowfourth, " linkat(", 4,
                         4, Files{six}, six}),
    [](const testing::TestParamInfo<Stop>& p) { return std::string(p.param.label); });


// ---- Two runs at once in one directory ----
//
// Each run's copies take the working name `utodc` in turn; two runs in one
// directory must take turns at it, not fail where the other holds it.

// `n` small files f0000 ... (see Files).
Files small(int n) {
    Files files;
    files.all.clear();
    for (int i = 0; i < n; ++i) {
        const std::string digits = std::to_string(10000 + i);
        files.all.push_back("f" + digits.substr(1));
    }
    return files;
}

std::vector<std::string> withexe(const std::vector<std::string>& args) {
    std::vector<std::string> v{UNCTRLZ_EXE};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// Two runs started together, one with the first half of the files, one
// with the second: both rewrite all of theirs.
TEST(TwoGroups, HalvesOfOneDirectory) {
    const Files files = small(2000);
    const std::vector<std::string> first(files.all.begin(), files.all.begin() + 1000),
        second(files.all.begin() + 1000, files.all.end());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        t::tmpdir d;
        files.put(d);
        f::child one(withexe(first), d.path());
        f::child two(withexe(second), d.path());
        const t::result r1 = one.wait(), r2 = two.wait();
        EXPECT_EQ(r1.status, 0) << r1.err;
        EXPECT_EQ(r2.status, 0) << r2.err;
        EXPECT_EQ(present(d), files.entries());
        int rewritten = 0;
        for (const auto& n : files.all) rewritten += files.state(d, n) == 1;
        EXPECT_EQ(rewritten, 2000);
    }
}

// Two runs over the same files at once.  A reader goes over the files
// the whole time: each name is there at every moment, with the old bytes
// or the new in full.  A run that finds a file already rewritten by the
// other counts it as done: both succeed, and every file is new.
struct Same {
    const char* label;
    std::vector<std::string> one, two;  // the arguments; empty: every file, one by one
};

void PrintTo(const Same& c, std::ostream* os) { *os << c.label; }

class TwoRunsSameFiles : public testing::TestWithParam<Same> {};

TEST_P(TwoRunsSameFiles, EveryFileOldOrNewAtEveryMomentThenNew) {
    const Same& c = GetParam();
    // Small files and a few of several transfers, so that the runs last.
    Files files = small(300);
    for (const char* n : {"big1", "big2", "big3"}) files.all.push_back(n);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        t::tmpdir d;
        files.put(d);
        std::vector<std::pair<std::string, std::string>> want;  // old and new bytes
        for (const auto& n : files.all)
            want.emplace_back(files.bytes(n), f::without1a(files.bytes(n)));

        std::atomic<bool> running{true};
        std::vector<std::string> seen;  // what the reader found wrong
        long passes = 0;
        // Goes over every file until both runs have ended.
        auto read = [&] {
            std::string now;
            char b[65536];
            while (running.load()) {
                for (std::size_t i = 0; i < files.all.size(); ++i) {
                    const std::string p = d / files.all[i];
                    // Without moving the access time: the copies are given it.
                    int fd = ::open(p.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
                    std::string wrong;
                    if (fd < 0) {
                        wrong = files.all[i] + ": " + std::strerror(errno);
                    } else {
                        now.clear();
                        ssize_t r;
                        while ((r = ::read(fd, b, sizeof b)) > 0)
                            now.append(b, static_cast<std::size_t>(r));
                        ::close(fd);
                        if (r < 0)
                            wrong = files.all[i] + ": read: " + std::strerror(errno);
                        else if (now != want[i].first && now != want[i].second)
                            wrong = files.all[i] + ": " + std::to_string(now.size()) +
                                    " bytes, neither old nor new";
                    }
                    if (!wrong.empty() && seen.size() < 20) seen.push_back(wrong);
                }
                ++passes;
            }
        };
        t::result r1, r2;
        {
            f::child one(withexe(c.one.empty() ? files.all : c.one), d.path());
            f::child two(withexe(c.two.empty() ? files.all : c.two), d.path());
            // Started after the runs, so that no run is forked beside it.
            std::thread reader(read);
            r1 = one.wait();
            r2 = two.wait();
            running = false;
            reader.join();
        }
        std::cout << "round " << round << ": " << passes << " passes of the reader\n";

        for (const auto& w : seen) ADD_FAILURE() << "while the runs went: " << w;
        EXPECT_EQ(r1.status, 0) << r1.err;
        EXPECT_EQ(r2.status, 0) << r2.err;
        EXPECT_EQ(r1.out + r1.err + r2.out + r2.err, "");
        EXPECT_EQ(present(d), files.entries());
        for (const auto& n : files.all) EXPECT_EQ(files.state(d, n), 1) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, TwoRunsSameFiles,
    testing::Values(Same{"both_by_name", {}, {}}, Same{"both_by_pattern", {"*"}, {"*"}},
                    Same{"by_pattern_and_by_name", {"*"}, {}}),
    [](const testing::TestParamInfo<Same>& p) { return std::string(p.param.label); });

}  // namespace
