// A run of many files, shared among processes: every name of one file is
// handled by one of them, the run answers for all of them, and a signal
// or a kill of the first ends them all.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using names = std::vector<std::string>;

const t::as nobody{65534, 65534, true};

int cores() {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

#define NEED_CORES()                                                          \
    do {                                                                      \
        if (cores() < 2) GTEST_SKIP() << "one core: the run is never shared"; \
    } while (0)

std::string body(int i) { return "line " + std::to_string(i) + "\r\n\x1a"; }

// The processes whose parent is `pid`.
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> v;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t c;
    while (in >> c) v.push_back(c);
    return v;
}

// Whether the strace log `log` says that the process `pid` ended as
// `how` says.
bool endedby(const std::string& log, pid_t pid, const std::string& how) {
    std::istringstream in(log);
    std::string line;
    const std::string p = std::to_string(pid) + " ";
    while (std::getline(in, line))
        if (line.rfind(p, 0) == 0 && f::unprefixed(line) == how) return true;
    return false;
}

// Fault: were the names of one file shared out one by one, the process
// that came to the second name after another had rewritten the first
// would find the file changed under it, and leave it (exit 1).
TEST(Shared, EveryNameOfAFileFallsToOneProcess) {
    NEED_ROOT();
    NEED_CORES();
    const std::string strace = f::tool("strace");
    if (strace.empty()) GTEST_SKIP() << "needs strace";
    for (const bool onebyone : {false, true}) {
        SCOPED_TRACE(onebyone ? "named one by one" : "by patterns");
        // Now and then, on a busy machine, strace loses the processes that
        // the run starts, and its log then holds the first one alone: the
        // run is made again, a few times at most.
        for (int lost = 0;; ++lost) {
            t::tmpdir d, logs;
            ASSERT_EQ(::mkdir((d / "a").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((d / "b").c_str(), 0755), 0);
            names args;
            if (!onebyone) args = {"a/*", "b/*"};
            for (int i = 0; i < 48; ++i) {
                const std::string n = "f" + std::to_string(i);
                t::put(d / ("a/" + n), body(i));
                // A second name in the other directory and a third beside it.
                ASSERT_EQ(::link((d / ("a/" + n)).c_str(), (d / ("b/" + n)).c_str()), 0);
                ASSERT_EQ(::link((d / ("a/" + n)).c_str(), (d / ("a/" + n + ".2")).c_str()), 0);
                if (onebyone)
                    for (const std::string& p : {"a/" + n, "b/" + n, "a/" + n + ".2"}) args.push_back(p);
            }
            const t::result r =
                t::run(f::traced(logs / "log", {"-e", "trace=renameat2"}, args), d.path());
            // And the run was shared: more than one process gave names.
            std::set<std::string> renamers, seen;
            std::ifstream log(logs / "log");
            std::string line;
            while (std::getline(log, line)) {
                seen.insert(line.substr(0, line.find(' ')));
                if (f::unprefixed(line).rfind("renameat2(", 0) == 0)
                    renamers.insert(line.substr(0, line.find(' ')));
            }
            if (seen.size() < 2 && lost < 3) {
                std::cout << "strace saw one process; once more\n";
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            for (int i = 0; i < 48; ++i) {
                const std::string n = "f" + std::to_string(i);
                const std::string want = "line " + std::to_string(i) + "\r\n";
                for (const std::string& p : {"a/" + n, "b/" + n, "a/" + n + ".2"})
                    EXPECT_EQ(t::get(d / p), want) << p;
            }
            EXPECT_EQ(t::names(d / "a").size(), 96u);
            EXPECT_EQ(t::names(d / "b").size(), 48u);
            EXPECT_GE(renamers.size(), 2u) << r.err;
            break;
        }
    }
}

// Fault: the first process answered for itself alone.  The file that is
// left falls to a different process each time.
TEST(Shared, AFileLeftByAnyProcessFailsTheRun) {
    NEED_ROOT();
    NEED_CORES();
    for (const int left : {0, 23, 47, 71, 95}) {
        SCOPED_TRACE("file " + std::to_string(left) + " is read-only");
        t::tmpdir d;
        ASSERT_EQ(::chown(d.path().c_str(), nobody.uid, nobody.gid), 0);
        for (int i = 0; i < 96; ++i) {
            const std::string p = d / ("f" + std::to_string(i));
            t::put(p, body(i));
            ASSERT_EQ(::chown(p.c_str(), nobody.uid, nobody.gid), 0);
            ASSERT_EQ(::chmod(p.c_str(), i == left ? 0444 : 0644), 0);
        }
        const t::result r = t::unctrlz({"*"}, d.path(), nobody);
        EXPECT_EQ(r.status, 1);
        // Told once, by the process that it fell to.
        EXPECT_EQ(r.err, "unctrlz: f" + std::to_string(left) + ": Permission denied\n");
        for (int i = 0; i < 96; ++i) {
            const std::string want = i == left ? body(i) : "line " + std::to_string(i) + "\r\n";
            EXPECT_EQ(t::get(d / ("f" + std::to_string(i))), want) << i;
        }
    }
}

// Fault: where the caller left SIGCHLD ignored, the kernel reaped the
// others by itself, and the first, finding none to wait for, failed a
// run that had done all.  And the answer is still that of all of them.
TEST(Shared, ACallerThatIgnoresChildrenGetsTheAnswerOfAll) {
    NEED_ROOT();
    NEED_CORES();
    const std::string perl = f::tool("perl");
    if (perl.empty()) GTEST_SKIP() << "needs perl";
    for (const int left : {-1, 71}) {
        SCOPED_TRACE(left < 0 ? "every file rewritten" : "file 71 is left");
        t::tmpdir d;
        ASSERT_EQ(::chown(d.path().c_str(), nobody.uid, nobody.gid), 0);
        for (int i = 0; i < 96; ++i) {
            const std::string p = d / ("f" + std::to_string(i));
            t::put(p, body(i));
            ASSERT_EQ(::chown(p.c_str(), nobody.uid, nobody.gid), 0);
            ASSERT_EQ(::chmod(p.c_str(), i == left ? 0444 : 0644), 0);
        }
        const t::result r =
            t::run({perl, "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", UNCTRLZ_EXE, "*"},
                   d.path(), nobody);
        EXPECT_EQ(r.status, left < 0 ? 0 : 1) << r.err;
        for (int i = 0; i < 96; ++i) {
            const std::string want = i == left ? body(i) : "line " + std::to_string(i) + "\r\n";
            EXPECT_EQ(t::get(d / ("f" + std::to_string(i))), want) << i;
        }
    }
}

// What the caller hands on through exec: signals blocked, and signals
// ignored (by their names in Perl's %SIG).
struct Handed {
    const char* label;
    std::vector<int> blocked;
    std::vector<std::string> ignored;
};

void PrintTo(const Handed& h, std::ostream* os) { *os << h.label; }

// Every signal that a mask can hold, as a wrapper that blocks them all
// before its exec hands them on; the C library keeps two for itself.
std::vector<int> every() {
    std::vector<int> v;
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (sig < 32 || sig >= SIGRTMIN) v.push_back(sig);
    return v;
}

class Handedon : public testing::TestWithParam<Handed> {};

// Fault: with SIGCHLD blocked by the caller, the first process waited for
// the others in sigsuspend() with the caller's own mask, which no end of
// theirs could break: the files were rewritten, and the run never ended.
// A second run, with nothing left to do, is shared and waits too.
TEST_P(Handedon, TheSharedRunEndsWithTheAnswerOfAll) {
    NEED_ROOT();
    NEED_CORES();
    NEED_TOOL(perl, "perl");
    std::string blocked;
    for (int sig : GetParam().blocked) blocked += (blocked.empty() ? "" : ",") + std::to_string(sig);
    std::string ignored;
    for (const std::string& sig : GetParam().ignored) ignored += (ignored.empty() ? "" : ",") + sig;
    constexpr int n = 200;
    for (const int left : {-1, 137}) {
        SCOPED_TRACE(left < 0 ? "every file rewritten" : "file 137 is left");
        t::tmpdir d;
        ASSERT_EQ(::chown(d.path().c_str(), nobody.uid, nobody.gid), 0);
        for (int i = 0; i < n; ++i) {
            const std::string p = d / ("f" + std::to_string(i) + ".txt");
            t::put(p, body(i));
            ASSERT_EQ(::chown(p.c_str(), nobody.uid, nobody.gid), 0);
            ASSERT_EQ(::chmod(p.c_str(), i == left ? 0444 : 0644), 0);
        }
        for (const char* round : {"first run", "second run, with nothing to do"}) {
            SCOPED_TRACE(round);
            f::child run({perl, "-MPOSIX", "-e",
                          "my ($b, $i) = (shift, shift);"
                          "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(split /,/, $b)) or die if $b ne '';"
                          "$SIG{$_} = 'IGNORE' for split /,/, $i;"
                          "exec @ARGV or die",
                          blocked, ignored, UNCTRLZ_EXE, "*.txt"},
                         d.path(), nobody);
            ASSERT_TRUE(f::waitfor([&] { return run.exited(); }, 60)) << "the run never ended";
            const t::result r = run.wait();
            EXPECT_EQ(r.status, left < 0 ? 0 : 1) << r.err;
            EXPECT_EQ(r.err, left < 0 ? std::string()
                                      : "unctrlz: f" + std::to_string(left) + ".txt: Permission denied\n");
            for (int i = 0; i < n; ++i) {
                const std::string want = i == left ? body(i) : "line " + std::to_string(i) + "\r\n";
                EXPECT_EQ(t::get(d / ("f" + std::to_string(i) + ".txt")), want) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, Handedon,
    testing::Values(Handed{"sigchld_blocked", {SIGCHLD}, {}},
                    Handed{"sigchld_ignored", {}, {"CHLD"}},
                    Handed{"sigchld_blocked_and_ignored", {SIGCHLD}, {"CHLD"}},
                    Handed{"lease_signals_blocked", {SIGRTMIN, SIGIO}, {}},
                    Handed{"sigchld_and_lease_signals_blocked", {SIGCHLD, SIGRTMIN, SIGIO}, {}},
                    Handed{"sigchld_and_lease_signals_ignored", {}, {"CHLD", "IO", "RTMIN"}},
                    Handed{"every_signal_blocked", every(), {}}),
    [](const testing::TestParamInfo<Handed>& i) { return i.param.label; });

// A signal that only the first process gets, or a kill of it, while the
// others are in their work: they are all held still first, so that none
// could finish its share before the first is stopped; strace says how
// each process of the run ended.
struct Stop {
    const char* label;
    int sig;
    const char* name;  // as strace names it
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.label; }

class Stopped : public testing::TestWithParam<Stop> {};

TEST_P(Stopped, TheFirstAndTheOthersEnd) {
    NEED_CORES();
    const std::string strace = f::tool("strace");
    if (strace.empty()) GTEST_SKIP() << "needs strace";
    constexpr int n = 3000;
    // Now and then strace loses a process that it had stopped ("ptrace(
    // PTRACE_LISTEN): Input/output error"), and its log then says nothing
    // of how the first one ended: the run is made again, a few times at
    // most.
    for (int lost = 0;; ++lost) {
        t::tmpdir d, logs;
        for (int i = 0; i < n; ++i) t::put(d / ("f" + std::to_string(i)), body(i));
        f::child run({strace, "-f", "-q", "-e", "trace=none", "-o", logs / "log", UNCTRLZ_EXE, "*"},
                     d.path());
        pid_t first = -1;
        std::vector<pid_t> others;
        ASSERT_TRUE(f::waitfor([&] {
            first = run.tracee();
            if (first > 0) others = children(first);
            return !others.empty() || run.exited();
        }, 30));
        ASSERT_FALSE(others.empty()) << "the run ended before it was shared";
        for (pid_t p : others) ::kill(p, SIGSTOP);
        ::kill(first, SIGSTOP);
        others = children(first);  // all of them, by now
        ::kill(first, GetParam().sig);
        ::kill(first, SIGCONT);
        for (pid_t p : others) ::kill(p, SIGCONT);
        const t::result r = run.wait();
        const std::string log = t::get(logs / "log");
        if (log.find(std::to_string(first) + " +++ ") == std::string::npos && lost < 3) {
            std::cout << "strace lost the run; once more\n";
            continue;
        }

        // Every process of the run ended by the signal.  After a kill, one
        // that was still waiting to learn its share may see the first gone
        // before the kill reaches it: it ends with the status of a process
        // that took up no share (125), and touched nothing.
        EXPECT_TRUE(endedby(log, first, "+++ killed by " + std::string(GetParam().name) + " +++"))
            << log << r.err;
        for (pid_t p : others)
            EXPECT_TRUE(endedby(log, p, "+++ killed by " + std::string(GetParam().name) + " +++") ||
                        (GetParam().sig == SIGKILL && endedby(log, p, "+++ exited with 125 +++")))
                << p << " in\n" << log;
        // Every file is as it was or rewritten.  A stop by a signal leaves no
        // working file.
        for (int i = 0; i < n; ++i) {
            const std::string s = t::get(d / ("f" + std::to_string(i)));
            if (s != body(i)) {
                ASSERT_EQ(s, "line " + std::to_string(i) + "\r\n") << i;
            }
        }
        int work = 0;
        for (const std::string& e : t::names(d.path())) work += t::isworkname(e) ? 1 : 0;
        if (GetParam().sig != SIGKILL) {
            EXPECT_EQ(work, 0);
        }

        // The next run does the rest, and tidies what a kill left.
        const t::result again = t::unctrlz({"*"}, d.path());
        EXPECT_EQ(again.status, 0) << again.err;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(t::get(d / ("f" + std::to_string(i))), "line " + std::to_string(i) + "\r\n");
        EXPECT_EQ(t::names(d.path()).size(), static_cast<std::size_t>(n));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped,
                         testing::Values(Stop{"term", SIGTERM, "SIGTERM"},
                                         Stop{"hangup", SIGHUP, "SIGHUP"},
                                         Stop{"kill", SIGKILL, "SIGKILL"}),
                         [](const testing::TestParamInfo<Stop>& i) { return i.param.label; });

}  // namespace
