// Attacks on a run, and accidents that look like them: a writer that opens
// the file just as the lease is granted; lease breaks that cannot reach
// the program; another user who swaps a directory of the path with a link
// while root's run goes through it; a path whose working name is too long
// for the host; a chmod made while a copy waits for its flush.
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
    if (!r.out.empty() || !r.err.empty())
        return testing::AssertionFailure() << "output: " << r.out << r.err;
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
        EXPECT_EQ(r.out + r.err, "");
        const std::vector<std::string> changed = f::diff(before, f::snapshot(mine));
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
    EXPECT_EQ(r.out + r.err, "");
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
    EXPECT_EQ(r.out + r.err, "");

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

}  // namespace
