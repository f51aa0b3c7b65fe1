// Another user, busy writers and kills beside a run of root's: nobody's
// file takes another's name, no run can be held up, and no write is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

names workfiles(const std::string& dir) {
    names w = t::names(dir);
    w.erase(std::remove_if(w.begin(), w.end(), [](const std::string& n) { return !t::isworkname(n); }),
            w.end());
    return w;
}

// Kills a run under strace that holds a call: the program first, then
// strace, which would only see it once the delay is over.
void killrun(f::child& run) {
    const pid_t tracee = run.tracee();
    if (tracee > 1) ::kill(tracee, SIGKILL);
    ::kill(run.pid(), SIGKILL);
    run.wait();
    if (tracee > 1) f::waitfor([&] { return ::kill(tracee, 0) != 0; }, 10);
}

// Holds the `when`th call `call` for 20 s, at its entry or its exit;
// only that call is traced.
std::vector<std::string> hold(const std::string& call, const char* at, int when = 1) {
    return {"--seccomp-bpf", "-e", "trace=" + call, "-e",
            "inject=" + call + ":" + at + "=20000000:when=" + std::to_string(when)};
}

// A file system of its own for one test, mounted below `work`.
struct place {
    const char* label;
    const char* mkfs;  // null: tmpfs
    std::vector<std::string> args;
    const char* size;
};

// A file system of `p`, mounted in a directory of its own for one test.
class onplace {
public:
    explicit onplace(const place& p) {
        if (p.mkfs == nullptr) {
            fs_ = std::make_unique<f::mounted>(
                std::vector<std::string>{"-t", "tmpfs", "-o", "size=512m", "tmpfs"}, work_ / "mnt");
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

// ---- 1. A number given out again ----

struct Moment {
    const char* label;
    std::string call;
    std::vector<std::string> opts;
};

struct Reuse {
    place where;
};

void PrintTo(const Reuse& r, std::ostream* os) { *os << r.where.label; }

std::string placename(const testing::TestParamInfo<Reuse>& p) { return p.param.where.label; }

class ReusedNumber : public testing::TestWithParam<Reuse> {};

// Fault: after a kill, the note that a run had left named the old file by
// its device and inode number; another user made files until one got that
// number, gave it the working name, and the next run of root's in that
// sticky directory swapped it into the place of root's file.
TEST_P(ReusedNumber, AnotherUsersFileNeverTakesRootsFile) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    const std::string root = "root config: allow=admin\r\n";
    const std::vector<Moment> moments = {
        {"after_the_copy_took_its_working_name", "linkat", hold("linkat", "delay_exit")},
        {"after_the_swap", "renameat2", hold("renameat2", "delay_exit")},
        {"after_the_old_file_went", "unlinkat", hold("unlinkat", "delay_exit")},
        {"before_the_note_goes", "fremovexattr", hold("fremovexattr", "delay_enter")},
        {"while_the_directory_is_flushed", "fsync", hold("fsync", "delay_enter", 2)},
    };
    int reached = 0, numbered = 0;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.label);
        t::tmpdir logs;
        const onplace fs(GetParam().where);
        ASSERT_TRUE(fs.ok()) << fs.error();
        // The other user must reach the directory.
        ASSERT_EQ(::chmod(fs.work().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(fs.path().c_str(), 0755), 0);
        const std::string s = fs.path() + "/S";
        ASSERT_EQ(::mkdir(s.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(s.c_str(), 01777), 0);
        t::put(s + "/config.txt", root + "\x1a");
        t::put(s + "/other.txt", "x\x1a");
        std::set<ino_t> taken;  // numbers that root's files had
        taken.insert(t::lstat(s + "/config.txt").st_ino);

        f::child run(f::traced(logs / "log", m.opts, {"config.txt"}), s);
        // The traced call is in the log from its entry on; the run ends
        // where this build never makes it.
        const std::size_t calls = m.call == "fsync" ? 2 : 1;
        const bool there =
            f::waitfor([&] { return f::count(logs / "log", m.call + "(") >= calls || run.exited(); }, 20);
        ASSERT_TRUE(there);
        if (run.exited()) continue;  // this build never makes that call
        ++reached;
        for (const std::string& w : workfiles(s)) taken.insert(t::lstat(s + "/" + w).st_ino);
        const names seen = workfiles(s);
        killrun(run);
        // Only a number that no file bears any more can be given out again.
        std::set<ino_t> free = taken;
        for (const std::string& n : t::names(s)) free.erase(t::lstat(s + "/" + n).st_ino);

        // Another user makes files until one has a number that one of root's
        // had, and gives it every working name that was seen, and `utodc`.
        // A file system may hold a number back for a few seconds after its
        // file went (ext4 until its journal commits): the other user keeps
        // trying, and asks for the commit (sync(2) is anybody's).
        const int got = free.empty() ? 0 : asnobody([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                if (i % 200 == 199) ::sync();
                const std::string n = s + "/n" + std::to_string(i);
                const int fd = ::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd < 0) return 2;
                (void)!::write(fd, "nobody's\r\n\x1a", 11);
                struct stat st;
                ::fstat(fd, &st);
                ::close(fd);
                if (free.count(st.st_ino) == 0) {
                    ::unlink(n.c_str());
                    continue;
                }
                for (const std::string& w : seen) (void)!::link(n.c_str(), (s + "/" + w).c_str());
                (void)::rename(n.c_str(), (s + "/utodc").c_str());
                return 1;
            }
            return 0;
        });
        numbered += got == 1;
        std::cout << m.label << ": " << free.size() << " numbers free, attacker " << got << "\n";

        (void)t::unctrlz({"S/other.txt"}, fs.path());
        (void)t::unctrlz({"S/config.txt"}, fs.path());
        const struct stat st = t::lstat(s + "/config.txt");
        const std::string now = t::get(s + "/config.txt");
        EXPECT_EQ(st.st_uid, 0u) << "config.txt belongs to another user";
        EXPECT_TRUE(now == root || now == root + "\x1a") << "config.txt holds: " << now;
    }
    std::cout << GetParam().where.label << ": " << reached << " moments reached, another user's "
              << "file got one of root's numbers after " << numbered << " of them\n";
    EXPECT_GT(reached, 2);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ReusedNumber, testing::Values(Reuse{ext4}, Reuse{xfs}),
                         placename);

// ---- 2. A writer that waits on the lease as the run is killed ----

class KilledWithWriter : public testing::TestWithParam<Reuse> {};

// Fault: the run was killed right after its swap, while a writer that had
// opened the file by name waited on the lease: its line went to the old
// file, a second writer's to the file under its name, and the next run
// swapped the old file back and deleted the other with the second line.
TEST_P(KilledWithWriter, NoLineIsDeleted) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    t::tmpdir logs;
    const onplace fs(GetParam().where);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string d = fs.path();
    const std::string file = d + "/F";
    t::put(file, f::doslines(4096));
    // The next run has work of its own in that directory.
    t::put(d + "/b.txt", "b\x1a");

    // Held as it is about to swap, and again right after.
    f::child run(f::traced(logs / "log",
                           {"--seccomp-bpf", "-e", "trace=renameat2", "-e",
                            "inject=renameat2:delay_enter=1500000:delay_exit=20000000:when=1"},
                           {"F"}),
                 d);
    ASSERT_TRUE(f::waitfor([&] { return !workfiles(d).empty() || run.exited(); }));
    ASSERT_FALSE(run.exited());
    std::thread one([&] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return;
        (void)!::write(fd, "one\n", 4);
        ::close(fd);
    });
    // Once the name holds the copy, the run is killed: the first writer,
    // which waits on the old file's lease, goes on into the old file.
    const bool swapped = f::waitfor([&] { return t::get(file).find('\x1a') == std::string::npos; }, 20);
    killrun(run);
    one.join();
    ASSERT_TRUE(swapped);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "two\n", 4), 4);
    ::close(fd);

    (void)t::unctrlz({"F", "b.txt"}, d);
    EXPECT_NE(t::get(file).find("two\n"), std::string::npos) << "the second writer's line is gone";
    bool found = t::get(file).find("one\n") != std::string::npos;
    for (const std::string& w : workfiles(d)) found = found || t::get(d + "/" + w).find("one\n") != std::string::npos;
    EXPECT_TRUE(found) << "the first writer's line is gone";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledWithWriter, testing::Values(Reuse{tmpfs}, Reuse{ext4}),
                         placename);

// ---- 3. Writers that open the file by its name, over and over ----

struct Appending {
    place where;
    bool setback;  // each writer sets the stamp back to 2001 after its line
};

void PrintTo(const Appending& a, std::ostream* os) {
    *os << a.where.label << (a.setback ? ", stamp set back" : "");
}

class Appenders : public testing::TestWithParam<Appending> {};

// Fault: a writer that looked the name up just before the swap reached
// the old file's lease after the run's last look, and wrote into the old
// file once it was gone: lines were lost, a few in every 10,000.  Each
// writer opens the file by its name for every line, 1 to 3 ms apart.
// And where each writer then set the stamp back, as tar, cp -p and rsync
// -t leave one, the file was taken for one that nobody had written lately,
// and its old file went at once after the swap: lines were lost again.
TEST_P(Appenders, FourWritersLoseNoLine) {
    NEED_ROOT();
    constexpr int writers = 4, lines = 25000;
    const struct timespec y2001[2] = {{978307200, 0}, {978307200, 0}};
    const onplace fs(GetParam().where);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string d = fs.path();
    const std::string file = d + "/log.txt";
    t::put(file, "");

    std::atomic<int> done{0};
    std::vector<std::thread> w;
    for (int k = 0; k < writers; ++k)
        w.emplace_back([&, k] {
            unsigned seed = 12345u + static_cast<unsigned>(k);
            for (int i = 0; i < lines; ++i) {
                const std::string line = "w" + std::to_string(k) + " " + std::to_string(i) + "\x1a\n";
                const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
                if (fd >= 0) {
                    (void)!::write(fd, line.data(), line.size());
                    ::close(fd);
                }
                if (GetParam().setback) (void)::utimensat(AT_FDCWD, file.c_str(), y2001, 0);
                seed = seed * 1103515245u + 12345u;
                std::this_thread::sleep_for(std::chrono::microseconds(1000 + (seed >> 16) % 2000));
            }
            ++done;
        });
    int runs = 0, failed = 0;
    while (done.load() < writers) {
        const t::result r = t::unctrlz({"log.txt"}, d);
        ++runs;
        failed += r.status != 0;
    }
    for (auto& th : w) th.join();
    (void)t::unctrlz({"log.txt"}, d);

    std::set<std::string> have;
    const std::string all = t::get(file);
    std::size_t at = 0, dup = 0;
    while (at < all.size()) {
        std::size_t nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size();
        std::string l = all.substr(at, nl - at);
        l.erase(std::remove(l.begin(), l.end(), '\x1a'), l.end());
        dup += !have.insert(l).second;
        at = nl + 1;
    }
    const std::size_t lost = static_cast<std::size_t>(writers * lines) - (have.size() - dup);
    std::cout << GetParam().where.label << (GetParam().setback ? ", stamp set back" : "") << ": "
              << writers * lines << " lines by " << writers
              << " writers, " << runs << " runs (" << runs - failed << " rewrote the file, "
              << failed << " left it to a writer), " << lost << " lines lost\n";
    EXPECT_EQ(have.size(), static_cast<std::size_t>(writers * lines));
    EXPECT_EQ(dup, 0u);
    EXPECT_EQ(workfiles(d), names{});
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Appenders,
                         testing::Values(Appending{tmpfs, false}, Appending{ext4, false},
                                         Appending{xfs, false}, Appending{tmpfs, true},
                                         Appending{ext4, true}, Appending{xfs, true}),
                         [](const testing::TestParamInfo<Appending>& p) {
                             return std::string(p.param.where.label) +
                                    (p.param.setback ? "_stamp_set_back" : "");
                         });

// ---- 4. Another user's lock ----

struct Locked {
    const char* label;
    const char* what;  // locked: "." the directory, or the file's name
};

void PrintTo(const Locked& l, std::ostream* os) { *os << l.label; }

class OthersLock : public testing::TestWithParam<Locked> {};

// Fault: a lock that any reader of the directory could take held root's
// run up for as long as the other user liked.
TEST_P(OthersLock, HoldsNoRunUp) {
    NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 01777), 0);
    t::put(d / "a.txt", "a\r\n\x1a");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string target = d / GetParam().what;
    std::thread holder([&] {
        (void)asnobody([&] {
            const int fd = ::open(target.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
            (void)!::write(ready[1], "x", 1);
            char c;
            (void)!::read(release[0], &c, 1);
            return 0;
        });
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    f::child run({UNCTRLZ_EXE, "a.txt"}, d.path());
    // Bounded far beyond what the run needs, only so that a run that
    // waits for the lock does not hang the suite.
    const bool ended = f::waitfor([&] { return run.exited(); }, 30);
    (void)!::write(release[1], "x", 1);
    holder.join();
    const t::result r = run.wait();
    EXPECT_TRUE(ended) << "the run waited for another user's lock";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t::get(d / "a.txt"), "a\r\n");
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Attack, OthersLock,
                         testing::Values(Locked{"on_the_directory", "."}, Locked{"on_the_file", "a.txt"}),
                         [](const testing::TestParamInfo<Locked>& p) { return std::string(p.param.label); });

// ---- 6. Names that a cleanup must read back exactly ----

struct Odd {
    const char* label;
    std::string name;
};

void PrintTo(const Odd& o, std::ostream* os) { *os << o.label; }

class OddNameKilled : public testing::TestWithParam<Odd> {};

// Fault: the working name of a file whose name began with a blank was
// never cleaned up after a kill (the note's reader swallowed the blank),
// and every later run in that directory exited 1.
TEST_P(OddNameKilled, NextRunFinishesTheJob) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    const std::string& name = GetParam().name;
    for (const auto& opts : {hold("linkat", "delay_exit"), hold("renameat2", "delay_exit"),
                             hold("unlinkat", "delay_enter")}) {
        t::tmpdir d, logs;
        t::put(d / name, "odd\r\n\x1a");
        // By a pattern: the name comes from the directory's own list.
        f::child run(f::traced(logs / "log", opts, {"*"}), d.path());
        const std::string call = opts[2].substr(6);
        ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "log", call + "(") > 0 || run.exited(); }));
        ASSERT_FALSE(run.exited()) << opts[4];
        killrun(run);
        // The next run has work of its own there.
        t::put(d / "b.txt", "b\x1a");
        const t::result r = t::unctrlz({"*"}, d.path());
        EXPECT_EQ(r.status, 0) << opts[4];
        EXPECT_EQ(t::get(d / name), "odd\r\n") << opts[4];
        EXPECT_EQ(t::get(d / "b.txt"), "b") << opts[4];
        names want{name, "b.txt"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(t::names(d.path()), want) << opts[4];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OddNameKilled,
    testing::Values(Odd{"leading_blanks", "  a.txt"}, Odd{"trailing_blanks", "a.txt  "},
                    Odd{"newline", "a\nb.txt"}, Odd{"longest", std::string(251, 'n') + ".txt"}),
    [](const testing::TestParamInfo<Odd>& p) { return std::string(p.param.label); });

// ---- 7. A change of mode at the moment of the swap ----

class ChmodAtTheSwap : public testing::TestWithParam<Reuse> {};

// Fault: a chmod that reached the old file after the run's last look at
// it, as its name was swapped, was lost with the old file.
TEST_P(ChmodAtTheSwap, IsKept) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    t::tmpdir logs;
    const onplace fs(GetParam().where);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string d = fs.path();
    t::put(d + "/F", "f\r\n\x1a");
    ASSERT_EQ(::chmod((d + "/F").c_str(), 0644), 0);
    // What a chmod by name finds if it looked the name up before the swap.
    const int old = ::open((d + "/F").c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    // Held as the old file is about to go, after every look at it.
    f::child run(f::traced(logs / "log",
                           {"--seccomp-bpf", "-e", "trace=unlinkat", "-e",
                            "inject=unlinkat:delay_enter=1000000:when=1"},
                           {"F"}),
                 d);
    const bool swapped = f::waitfor([&] { return f::count(logs / "log", "unlinkat(") > 0 || run.exited(); }) &&
                         t::get(d + "/F").find('\x1a') == std::string::npos;
    ASSERT_EQ(::fchmod(old, 0600), 0);
    ::close(old);
    const t::result r = run.wait();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(t::lstat(d + "/F").st_mode & 07777, 0600u) << "exit " << r.status;
    if (r.status == 0) {
        EXPECT_EQ(t::get(d + "/F"), "f\r\n");
    }
    EXPECT_EQ(workfiles(d), names{});
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ChmodAtTheSwap, testing::Values(Reuse{tmpfs}, Reuse{ext4}),
                         placename);

}  // namespace
