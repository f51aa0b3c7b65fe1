// Attacks on a run, and accidents that look like them: a writer that opens
// the file just as the lease is granted; lease breaks that cannot reach
// the program; another user who swaps a directory of the path with a link
// while root's run goes through it; a path whose working name is too long
// for the host; a chmod made while a copy waits for its flush; and kills
// that leave the working name behind for the next run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using names = std::vector<std::string>;

const t::as nobody{65534, 65534, true};
constexpr long long asec = 1000000000, msec = 981173106, mnsec = 123456789;

void old(const std::string& path, const std::string& bytes) {
    t::put(path, bytes);
    t::stamp(path, asec, 0, msec, mnsec);
}

// Bytes as C would write them, for a message.
std::string shown(const std::string& s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '\n')
            r += "\\n";
        else if (c == '\r')
            r += "\\r";
        else if (c == '"' || c == '\\')
            r += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r + "\"";
}

// Which call of `name` made by the first process of a strace log is the
// first whose line holds `needle`, counted as `when=` counts them: 0 when
// there is none.
int nth(const std::string& log, const std::string& name, const std::string& needle) {
    std::ifstream in(log);
    std::string line, first;
    int n = 0;
    while (std::getline(in, line)) {
        const std::string pid = line.substr(0, line.find(' '));
        if (first.empty()) first = pid;
        if (pid != first) continue;
        const std::string call = f::unprefixed(line);
        if (call.rfind(name + "(", 0) != 0) continue;
        ++n;
        if (call.find(needle) != std::string::npos) return n;
    }
    return 0;
}

// The first line of a log that holds `needle`, or "".
std::string line(const std::string& log, const std::string& needle) {
    std::ifstream in(log);
    std::string l;
    while (std::getline(in, l))
        if (l.find(needle) != std::string::npos) return l;
    return "";
}

// Whether the kernel's table of locks shows a lease on the inode `ino`.
bool leased(ino_t ino) {
    std::ifstream in("/proc/locks");
    const std::string id = ":" + std::to_string(ino) + " ";
    std::string line;
    while (std::getline(in, line))
        if (line.find(" LEASE ") != std::string::npos && line.find(id) != std::string::npos)
            return true;
    return false;
}

// What must hold once a writer has appended `written` to a file that held
// `before` while a run had it: what it wrote is in the file that bears the
// name, nothing else changed but the 0x1A, and exit 0 only with every 0x1A
// gone.
testing::AssertionResult kept(const std::string& path, const std::string& before,
                              const std::string& written, const t::result& r) {
    const std::string now = t::get(path);
    if (now.find(written) == std::string::npos)
        return testing::AssertionFailure()
               << "the writer's " << shown(written) << " was lost: the file holds " << shown(now)
               << " after exit " << r.status;
    const std::string left = before + written;
    if (now != left && now != f::without1a(left))
        return testing::AssertionFailure() << "the file holds " << shown(now) << ", neither "
                                           << shown(left) << " nor that without 0x1A";
    if (r.status == 0 && now != f::without1a(left))
        return testing::AssertionFailure() << "exit 0 with the file still " << shown(now);
    if (r.status != 0 && r.status != 1)
        return testing::AssertionFailure() << "exit " << r.status << ": " << r.err;
    if (const std::string w = t::told(r); !w.empty()) return testing::AssertionFailure() << w;
    return testing::AssertionSuccess() << "the file holds " << shown(now) << ", exit " << r.status;
}

// ---- A writer that opens the file as the lease is granted ----

// Fault: the kernel's word of the writer came while the lease was being
// taken, before the program counted the file as leased, and was dropped:
// the writer waited, the copy took the name, and what it then wrote went to
// the old file, which was gone.  The window is held open by a delay on the
// way back from the call that takes the lease.
TEST(AttackLease, WriterThatOpensAsTheLeaseIsGrantedIsNotLost) {
    NEED_TOOL(strace, "strace");
    t::tmpdir d, probe, logs;
    const std::string before = "old\x1a\n", written = "WRITTEN\n";

    // Which of the run's fcntl() calls takes the lease, from a run of its own.
    old(probe / "f.txt", before);
    const t::result p = t::run(
        {strace, "-f", "-qq", "-o", logs / "probe", "-e", "trace=fcntl", UNCTRLZ_EXE, "f.txt"},
        probe.path());
    ASSERT_EQ(p.status, 0) << p.err;
    const int when = nth(logs / "probe", "fcntl", "F_SETLEASE");
    ASSERT_GT(when, 0) << "no F_SETLEASE in a run over a file with 0x1A";
    SCOPED_TRACE("the lease is taken by fcntl() call " + std::to_string(when));

    old(d / "f.txt", before);
    const ino_t ino = t::lstat(d / "f.txt").st_ino;
    f::child run(f::traced(logs / "log",
                           {"-e", "trace=fcntl", "-e",
                            "inject=fcntl:delay_exit=1000000:when=" + std::to_string(when)},
                           {"f.txt"}),
                 d.path());
    ASSERT_TRUE(f::waitfor([&] { return leased(ino) || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before its lease was seen";
    f::child writer({"/bin/sh", "-c", "echo WRITTEN >> f.txt"}, d.path());
    const t::result r = run.wait();
    EXPECT_EQ(writer.wait().status, 0);
    // The delay met the call that takes the lease.
    ASSERT_NE(line(logs / "log", "F_SETLEASE").find("(DELAYED)"), std::string::npos)
        << "the delay missed the lease: " << line(logs / "log", "F_SETLEASE");

    EXPECT_TRUE(kept(d / "f.txt", before, written, r));
    EXPECT_EQ(t::names(d.path()), names{"f.txt"});
}

// ---- Lease breaks that cannot reach the program ----

// The signal state that the program inherits from its caller, set in this
// process while the run is started and put back afterwards.
class inherited {
public:
    inherited(bool blocklease, bool ignoresigio) {
        sigset_t s;
        sigemptyset(&s);
        if (blocklease) sigaddset(&s, SIGRTMIN);
        if (::sigprocmask(SIG_BLOCK, &s, &mask_) != 0) throw std::runtime_error("sigprocmask");
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        if (ignoresigio && ::sigaction(SIGIO, &ign, &io_) != 0)
            throw std::runtime_error("sigaction");
        ignored_ = ignoresigio;
    }
    ~inherited() {
        if (ignored_) ::sigaction(SIGIO, &io_, nullptr);
        ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    inherited(const inherited&) = delete;
    inherited& operator=(const inherited&) = delete;

private:
    sigset_t mask_;
    struct sigaction io_ {};
    bool ignored_ = false;
};

struct Deaf {
    const char* label;
    bool blocklease;  // the caller blocks the lease signal
    bool noqueue;     // no room for a queued signal, and SIGIO ignored
};

void PrintTo(const Deaf& d, std::ostream* os) { *os << d.label; }

class LeaseSignal : public testing::TestWithParam<Deaf> {};

// Fault: the lease signal stayed blocked, as the caller had it, or could
// not be queued (a limit of 0 pending signals) and its fallback, SIGIO,
// was ignored, as the caller had it: the kernel's word of the writer never
// came, and the copy took the name while the writer waited.  What it then
// appended went to the old file.  The writer comes while the copy's flush
// is held.
TEST_P(LeaseSignal, WriterDuringTheFlushIsNotLost) {
    NEED_TOOL(strace, "strace");
    const Deaf& c = GetParam();
    t::tmpdir d, logs;
    const std::string before = "b\x1a\n", written = "APPENDED\n";
    old(d / "b.txt", before);

    const std::string hold = "inject=fsync:delay_enter=2000000:when=1";
    std::vector<std::string> argv{strace, "-f", "-qq", "-o", logs / "log", "-e", "trace=fsync",
                                  "-e", hold};
    // strace itself needs a queued signal for its delays: the limit is the
    // program's alone.
    if (c.noqueue) {
        NEED_TOOL(prlimit, "prlimit");
        argv.insert(argv.end(), {prlimit, "--sigpending=0", "--"});
    }
    argv.push_back(UNCTRLZ_EXE);
    argv.push_back("b.txt");
    std::unique_ptr<f::child> run;
    {
        inherited state(c.blocklease, c.noqueue);
        run = std::make_unique<f::child>(argv, d.path());
    }
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", "fsync(") > 0 || run->exited(); }));
    ASSERT_FALSE(run->exited()) << "the run ended before its flush";
    f::child writer({"/bin/sh", "-c", "echo APPENDED >> b.txt"}, d.path());
    const t::result r = run->wait();
    EXPECT_EQ(writer.wait().status, 0);

    EXPECT_TRUE(kept(d / "b.txt", before, written, r));
    EXPECT_EQ(t::names(d.path()), names{"b.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Attack, LeaseSignal,
    testing::Values(Deaf{"lease_signal_blocked_by_the_caller", true, false},
                    Deaf{"no_room_to_queue_it_and_SIGIO_ignored", false, true}),
    [](const testing::TestParamInfo<Deaf>& p) { return std::string(p.param.label); });

// ---- A directory of the path swapped with a link by another user ----

// The first `most` lines of a list, for a message.
std::string joined(const std::vector<std::string>& v, std::size_t most = 5) {
    std::string s;
    for (std::size_t i = 0; i < v.size() && i < most; ++i) s += (i ? "; " : "") + v[i];
    if (v.size() > most) s += "; and " + std::to_string(v.size() - most) + " more";
    return s;
}

// A descriptor, closed when it goes.
struct held {
    int fd;
    ~held() {
        if (fd >= 0) ::close(fd);
    }
};

// Removes what `dfd` holds and puts the attacker's files there again, his
// own, with 0x1A.
void refill(int dfd, const names& files) {
    // Through the descriptor: the name of the directory may be the link.
    int copy = ::dup(dfd);
    ASSERT_GE(copy, 0);
    DIR* dir = ::fdopendir(copy);
    ASSERT_NE(dir, nullptr);
    ::rewinddir(dir);
    names there;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            there.push_back(e->d_name);
    ::closedir(dir);
    for (const auto& n : there) ASSERT_EQ(::unlinkat(dfd, n.c_str(), 0), 0) << n;
    for (const auto& n : files) {
        const std::string bytes = "the attacker's " + n + "\r\n\x1a";
        int fd = ::openat(dfd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << n;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::fchown(fd, nobody.uid, nobody.gid), 0);
        ::close(fd);
    }
}

// Fault: every step of a rewrite named the file by its path again, and
// another user who owns a directory above it swapped that directory with
// a link to one of root's own, so that root's run read, copied, renamed
// or left its working file in root's directory, which it was never told
// to touch.  Root's files there bear the same names, with 0x1A.
TEST(AttackDirectoryFlip, RootsOtherDirectoryIsNeverTouched) {
    NEED_ROOT();
    constexpr int runs = 10, nfiles = 200;
    t::tmpdir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const std::string att = top / "att", docs = att + "/docs", mine = top / "root";
    for (const std::string& dir : {att, docs}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(dir.c_str(), nobody.uid, nobody.gid), 0);
    }
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(mine.c_str(), (att + "/link").c_str()), 0);
    ASSERT_EQ(::lchown((att + "/link").c_str(), nobody.uid, nobody.gid), 0);
    names files;
    for (int i = 0; i < nfiles; ++i) {
        char n[16];
        std::snprintf(n, sizeof n, "f%03d.txt", i);
        files.push_back(n);
        old(mine + "/" + n, std::string("root's own ") + n + "\r\n\x1a");
    }
    const f::tree before = f::snapshot(mine);
    // The real directory, whichever of the two names it bears at a moment.
    const held docsfd{::open(docs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(docsfd.fd, 0);

    f::child flipper({FLIPPER_EXE, "docs", "link"}, att, nobody);
    for (int round = 1; round <= runs; ++round) {
        refill(docsfd.fd, files);
        if (HasFatalFailure()) break;
        const t::result r = t::unctrlz({docs + "/*"}, top.path());
        ASSERT_FALSE(flipper.exited()) << "the flipper stopped: " << flipper.wait().err;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        EXPECT_EQ(t::told(r), "");
        const f::tree after = f::snapshot(mine);
        // The link may stand in the path at the moment the run looks the
        // directory up: root then rewrites root's own files there, all of
        // them, as any tool does that follows the path it is given.  What
        // may never be seen is a mix: the attacker's bytes or owner in
        // root's directory, a working file left there, or some of root's
        // files rewritten and others not.
        bool allmine = after.size() == before.size();
        for (const auto& [n, was] : before) {
            const auto it = after.find(n);
            f::node want = was;
            want.data = f::without1a(was.data);
            allmine = allmine && it != after.end() && it->second == want;
        }
        if (allmine) {
            for (const auto& n : files) old(mine + "/" + n, std::string("root's own ") + n + "\r\n\x1a");
            continue;
        }
        const std::vector<std::string> changed = f::diff(before, after);
        const bool work =
            std::find(changed.begin(), changed.end(), "utodc: new") != changed.end() ||
            ::access((mine + "/utodc").c_str(), F_OK) == 0;
        if (!changed.empty()) {
            ADD_FAILURE() << "run " << round << " of " << runs << " over " << docs << "/*, exit "
                          << r.status << ", changed " << changed.size()
                          << " entries of root's directory " << mine << ", reached through the link"
                          << (work ? ", and left a utodc there" : "") << ": " << joined(changed);
            break;
        }
    }
}

// ---- A path whose working name passes the host's limit ----

struct Long {
    const char* label;
    std::string name;  // how the file is named below its directory
};

void PrintTo(const Long& l, std::ostream* os) { *os << l.label; }

class LongPath : public testing::TestWithParam<Long> {};

// Fault: the working file was named by the directory's path and "utodc",
// which passes the 4,095 bytes that a path may hold, although the file
// itself can be reached by its path: it was left as it was.
TEST_P(LongPath, ReachableFileIsRewritten) {
    t::tmpdir top;
    // Directories below `top` until the absolute path of the last is 4,090
    // bytes long: with "/F" it is 4,092, with "/utodc" 4,096.
    constexpr std::size_t length = 4090;
    std::string dir = top.path();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; dir.size() < length; ++level) {
        const std::size_t left = length - dir.size();
        const std::size_t n = left <= 256 ? left - 1 : std::min<std::size_t>(200, left - 100);
        const std::string comp(n, static_cast<char>('a' + level % 26));
        ASSERT_EQ(::mkdirat(fd, comp.c_str(), 0755), 0);
        const int sub = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(sub, 0);
        ::close(fd);
        fd = sub;
        dir += "/" + comp;
    }
    ::close(fd);
    ASSERT_EQ(dir.size(), length);
    const std::string bytes = "deep\r\n\x1a", file = dir + "/F";
    old(file, bytes);

    const t::result r = t::unctrlz({dir + "/" + GetParam().name}, "/");

    EXPECT_EQ(r.status, 0) << "a file of " << file.size() << " bytes of path";
    EXPECT_EQ(t::told(r), "");
    EXPECT_EQ(shown(t::get(file)), shown(f::without1a(bytes))) << "the file with 0x1A";
    EXPECT_EQ(t::names(dir), names{"F"});
    const struct stat st = t::lstat(file);
    EXPECT_EQ(st.st_mtim.tv_sec, msec);
    EXPECT_EQ(st.st_mtim.tv_nsec, mnsec);
}

INSTANTIATE_TEST_SUITE_P(Attack, LongPath,
                         testing::Values(Long{"by_name", "F"}, Long{"by_pattern", "*"}),
                         [](const testing::TestParamInfo<Long>& p) {
                             return std::string(p.param.label);
                         });

// ---- A chmod made while the copies wait for their flush ----

// Fault: each copy was given the file's mode when it was made, and took
// the name after the group's flush: a chmod of the file in between was
// undone.  The group's first flush is held while every file is chmodded.
TEST(AttackChmod, ModeChangedWhileTheCopiesWaitIsNotUndone) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    constexpr int nfiles = 1000;
    t::tmpdir work, logs;
    f::mounted m({"-t", "tmpfs", "-o", "size=256m", "tmpfs"}, work / "mnt");
    ASSERT_TRUE(m.ok()) << m.error();
    const std::string bytes = f::doslines(60 * 1024), after = f::without1a(bytes);
    names all;
    for (int i = 0; i < nfiles; ++i) {
        char n[16];
        std::snprintf(n, sizeof n, "f%04d.txt", i);
        all.push_back(n);
        old(m.path() + "/" + n, bytes);
        ASSERT_EQ(::chmod((m.path() + "/" + n).c_str(), 0644), 0);
    }

    f::child run(f::traced(logs / "log",
                           {"--seccomp-bpf", "-e", "trace=fsync", "-e",
                            "inject=fsync:delay_enter=1000000:when=1"},
                           {"*.txt"}),
                 m.path());
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", "fsync(") > 0 || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before its first flush";
    for (const auto& n : all) ASSERT_EQ(::chmod((m.path() + "/" + n).c_str(), 0600), 0) << n;
    const t::result r = run.wait();
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    EXPECT_EQ(t::told(r), "");

    names undone, othermode, other;
    int left = 0;
    for (const auto& n : all) {
        const std::string p = m.path() + "/" + n;
        const unsigned mode = t::lstat(p).st_mode & 07777;
        if (mode == 0644)
            undone.push_back(n);
        else if (mode != 0600)
            othermode.push_back(n);
        const std::string now = t::get(p);
        if (now == bytes)
            ++left;
        else if (now != after)
            other.push_back(n);
    }
    EXPECT_TRUE(undone.empty()) << undone.size() << " of " << nfiles
                                << " files are back at mode 644 after exit " << r.status
                                << ": the chmod 600 made while their copies waited was undone ("
                                << joined(undone, 3) << ")";
    EXPECT_TRUE(othermode.empty()) << "another mode: " << joined(othermode);
    EXPECT_TRUE(other.empty()) << "neither old nor new: " << joined(other);
    if (r.status == 0) {
        EXPECT_EQ(left, 0) << "exit 0 with " << left << " files left as they were";
    }
    EXPECT_EQ(t::names(m.path()), all);
}

// ---- Kills that leave the working name behind ----

// Many small files with 0x1A, named f1000 to f3999, more than one group's
// worth; each a little different.
constexpr int nkill = 3000;

std::string killname(int i) { return "f" + std::to_string(1000 + i); }

std::string killbytes(int i) {
    std::string s = "DOS line " + std::to_string(i) + "\r\n\x1a";
    if (i % 3 == 0) s = "\x1a" + s + "\x1a\x1a";
    return s;
}

void putkill(const std::string& dir, int n = nkill) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < n; ++i) old(dir + "/" + killname(i), killbytes(i));
}

void wipe(const std::string& dir) {
    for (const auto& n : t::names(dir)) ::unlink((dir + "/" + n).c_str());
    ::rmdir(dir.c_str());
}

// What is wrong after the second run over `dir`, `r`, which must have
// finished the job that a killed run began: every file holds its old
// bytes without 0x1A, with its stamp, nothing else is left, and exit 0.
// "" when all is well.
std::string unfinished(const std::string& dir, const t::result& r, int n = nkill) {
    std::vector<std::string> v;
    if (r.status != 0) v.push_back("the second run exited " + std::to_string(r.status));
    if (const std::string w = t::told(r); !w.empty()) v.push_back(w);
    names all;
    for (int i = 0; i < n; ++i) all.push_back(killname(i));
    std::sort(all.begin(), all.end());
    names extra, gone;
    const names there = t::names(dir);
    std::set_difference(there.begin(), there.end(), all.begin(), all.end(),
                        std::back_inserter(extra));
    std::set_difference(all.begin(), all.end(), there.begin(), there.end(),
                        std::back_inserter(gone));
    if (!extra.empty()) v.push_back("left in the directory: " + joined(extra));
    if (!gone.empty()) v.push_back("gone: " + joined(gone));
    int with1a = 0, wrong = 0, stamp = 0;
    std::string example;
    for (int i = 0; i < n; ++i) {
        const std::string p = dir + "/" + killname(i);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        const std::string now = t::get(p);
        if (now == killbytes(i)) {
            if (with1a++ == 0) example = killname(i);
        } else if (now != f::without1a(killbytes(i))) {
            ++wrong;
        }
        if (st.st_mtim.tv_sec != msec || st.st_mtim.tv_nsec != mnsec) ++stamp;
    }
    if (with1a > 0)
        v.push_back(std::to_string(with1a) + " files still with 0x1A (" + example + " among them)");
    if (wrong > 0) v.push_back(std::to_string(wrong) + " files with other bytes");
    if (stamp > 0) v.push_back(std::to_string(stamp) + " files with another stamp");
    return joined(v, 10);
}

// Whether the process `pid` has ended, reaped or not.
bool dead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(in, s)) return true;
    const std::size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() &&
           (s[close + 2] == 'Z' || s[close + 2] == 'X');
}

// The working names in a directory.
names workfiles(const std::string& dir) {
    names w = t::names(dir);
    w.erase(std::remove_if(w.begin(), w.end(), [](const std::string& n) { return !t::isworkname(n); }),
            w.end());
    return w;
}

bool workleft(const std::string& dir) { return !workfiles(dir).empty(); }

// Whether a working name holds a file with 0x1A: an old file, swapped out.
bool oldfileout(const std::string& dir) {
    for (const std::string& n : workfiles(dir)) {
        std::ifstream in(dir + "/" + n, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (s.str().find('\x1a') != std::string::npos) return true;
    }
    return false;
}

struct Moment {
    const char* label;
    std::vector<std::string> opts;  // the call that is held while the run is killed
    // Whether the run is there, from the directory and the log.
    std::function<bool(const std::string& dir, const std::string& log)> reached;
    int files = nkill;
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.label; }

std::vector<std::string> holding(const std::string& call, const std::string& how, int when) {
    // Only the held call stops the run (a seccomp filter lets the others
    // through): strace slows it no more than need be.
    return {"--seccomp-bpf", "-e", "trace=" + call, "-e",
            "inject=" + call + ":" + how + "=10000000:when=" + std::to_string(when)};
}

class KilledRun : public testing::TestWithParam<Moment> {};

// Fault: a run killed while a copy bore the working name `utodc` (before
// the swap, or after it with the old file under that name) left it there,
// and the next run took it for a file of the user's: it left every file of
// the directory as it was, and exited 1, run after run.
TEST_P(KilledRun, NextRunFinishesTheJob) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    const Moment& c = GetParam();
    t::tmpdir work, logs;
    f::mounted m({"-t", "tmpfs", "tmpfs"}, work / "mnt");
    ASSERT_TRUE(m.ok()) << m.error();
    const std::string dir = m.path() + "/d";
    putkill(dir, c.files);
    if (HasFatalFailure()) return;

    f::child run(f::traced(logs / "log", c.opts, {"*"}), dir);
    ASSERT_TRUE(f::waitfor([&] { return c.reached(dir, logs / "log") || run.exited(); }));
    ASSERT_FALSE(run.exited()) << "the run ended before the kill";
    const pid_t tracee = run.tracee();
    ASSERT_GT(tracee, 1);
    ASSERT_EQ(::kill(tracee, SIGKILL), 0);
    // strace would only see it once the delay is over.
    ::kill(run.pid(), SIGKILL);
    run.wait();
    ASSERT_TRUE(f::waitfor([&] { return dead(tracee); }));
    const bool work_left = workleft(dir);

    const t::result r = t::unctrlz({"*"}, dir);
    const std::string what = unfinished(dir, r, c.files);
    EXPECT_EQ(what, "") << "after a kill " << c.label << (work_left ? ", which left a working file" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Attack, KilledRun,
    testing::Values(
        // Nothing bears a name yet.
        Moment{
            "while_the_copies_are_flushed", holding("fsync", "delay_enter", 1),
            [](const std::string&, const std::string& log) { return f::count(log, "fsync(") > 0; }},
        Moment{"after_the_first_copy_took_the_working_name", holding("linkat", "delay_exit", 1),
               [](const std::string& dir, const std::string&) { return workleft(dir); }},
        Moment{"after_the_first_swap", holding("renameat2", "delay_exit", 1),
               [](const std::string& dir, const std::string&) { return oldfileout(dir); }},
        // In the second group, before the swapped-out file goes: so many
        // files that each of the processes that share the run has a second
        // group of its own.
        Moment{"before_an_old_file_of_the_second_group_goes",
               holding("unlinkat", "delay_enter", 1100),
               [](const std::string& dir, const std::string& log) {
                   return f::count(log, "unlinkat(") >= 1100 && oldfileout(dir);
               },
               9000}),
    [](const testing::TestParamInfo<Moment>& p) { return std::string(p.param.label); });

// The same at moments spread over a whole run, without strace: a kill at
// any of them, wherever it falls, must leave a directory that the next run
// finishes.
TEST(AttackKill, AtMomentsSpreadOverTheRunTheNextRunFinishesTheJob) {
    NEED_ROOT();
    constexpr int rounds = 30;
    t::tmpdir work;
    f::mounted m({"-t", "tmpfs", "tmpfs"}, work / "mnt");
    ASSERT_TRUE(m.ok()) << m.error();

    // How long a whole run takes here.
    const std::string first = m.path() + "/whole";
    putkill(first);
    if (HasFatalFailure()) return;
    const auto t0 = std::chrono::steady_clock::now();
    const t::result whole = t::run({UNCTRLZ_EXE, "*"}, first);
    const auto span = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(unfinished(first, whole), "");
    wipe(first);

    std::vector<std::string> failed;
    int withwork = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string dir = m.path() + "/r" + std::to_string(i);
        putkill(dir);
        if (HasFatalFailure()) return;
        const auto after = span * i / rounds;
        {
            f::child run({UNCTRLZ_EXE, "*"}, dir);
            std::this_thread::sleep_for(after);
            ::kill(run.pid(), SIGKILL);
            run.wait();
        }
        const bool work_left = workleft(dir);
        withwork += work_left;
        const std::string what = unfinished(dir, t::unctrlz({"*"}, dir));
        if (!what.empty())
            failed.push_back(
                "killed after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::microseconds>(after).count()) +
                " us" + (work_left ? ", which left a working file" : "") + ": " + what);
        wipe(dir);
    }
    EXPECT_TRUE(failed.empty())
        << failed.size() << " of " << rounds
        << " killed runs were not finished by the next run (a whole run "
        << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms; "
        << withwork << " kills left a working file): " << joined(failed, 3);
}

// ---- A user's own file called utodc ----

struct Own {
    const char* label;
    std::function<std::string(const std::string& neighbour)> bytes;
};

void PrintTo(const Own& o, std::ostream* os) { *os << o.label; }

class UsersWorkingName : public testing::TestWithParam<Own> {};

// Whatever the program does with a working file that a killed run left,
// a file called utodc that the user made is his: it stays byte for byte.
// Some look just like what a killed run would have left.  The file beside
// it is rewritten: where copies are made without a name, `utodc` is in
// nobody's way.  A `utodc` with 0x1A is left as it is, and says so.
TEST_P(UsersWorkingName, StaysAsItIs) {
    t::tmpdir d;
    const std::string neighbour = "NOTE line\r\n\x1a";
    old(d / "NOTE.TXT", neighbour);
    const std::string mine = GetParam().bytes(neighbour);
    old(d / "utodc", mine);
    const f::tree before = f::snapshot(d.path());

    const t::result r = t::unctrlz({"*"}, d.path());

    EXPECT_EQ(r.status, mine.find('\x1a') != std::string::npos ? 1 : 0);
    EXPECT_EQ(t::told(r), "");
    EXPECT_TRUE(f::holds(d / "utodc", mine));
    EXPECT_TRUE(f::holds(d / "NOTE.TXT", f::without1a(neighbour)));
    const names changed = f::diff(before, f::snapshot(d.path()));
    ASSERT_EQ(changed.size(), 1u) << joined(changed, 5);
    EXPECT_EQ(changed[0].rfind("NOTE.TXT: was ", 0), 0u) << changed[0];
}

INSTANTIATE_TEST_SUITE_P(
    Attack, UsersWorkingName,
    testing::Values(Own{"notes_of_the_user",
                        [](const std::string&) { return std::string("my notes\r\n\x1a"); }},
                    Own{"copy_of_its_neighbour_without_0x1A",
                        [](const std::string& n) { return f::without1a(n); }},
                    Own{"copy_of_its_neighbour_as_it_is", [](const std::string& n) { return n; }}),
    [](const testing::TestParamInfo<Own>& p) { return std::string(p.param.label); });

}  // namespace
