// Names that another user makes in a directory that they may write,
// beside root's runs there: a working name that anyone can forge takes no
// file's name, and the locks that anyone can take on a leftover keep no
// run from finishing it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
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

// ---- A leftover of root's own that another user holds ----

// Kills a run under strace that holds a call: the program first, then
// strace, which would only see it once the delay is over.
void killrun(f::child& run) {
    const pid_t tracee = run.tracee();
    if (tracee > 1) ::kill(tracee, SIGKILL);
    ::kill(run.pid(), SIGKILL);
    run.wait();
    if (tracee > 1) f::waitfor([&] { return ::kill(tracee, 0) != 0; }, 10);
}

// Holds the first call `call` of a run as `how` says (delay_enter=US,
// delay_exit=US); strace lets the others through unseen.
std::vector<std::string> holding(const std::string& call, const std::string& how) {
    return {"--seccomp-bpf", "-e", "trace=" + call, "-e", "inject=" + call + ":" + how + ":when=1"};
}

struct Dir {
    const char* label;
    mode_t mode;
};

void PrintTo(const Dir& d, std::ostream* os) { *os << d.label; }

const Dir dirs[] = {{"directory_of_roots_own", 0755}, {"sticky_directory_of_everybodys", 01777}};

std::string dirname(const testing::TestParamInfo<Dir>& p) { return p.param.label; }

// Root's run over `F` of `dir`, killed right after its swap: the old file
// waits under the working name that the run leaves, which is returned
// ("" where it was not so).
std::string killedafterswap(const std::string& dir, const std::string& log) {
    f::child run(f::traced(log, holding("renameat2", "delay_exit=10000000"), {"F"}), dir);
    const bool swapped = f::waitfor([&] {
        return (workfiles(dir).size() == 1 && t::get(dir + "/F").find('\x1a') == std::string::npos) ||
               run.exited();
    });
    killrun(run);
    const names w = workfiles(dir);
    return swapped && w.size() == 1 ? w[0] : "";
}

class LockedLeftover : public testing::TestWithParam<Dir> {};

// Fault: the next run passed by a leftover whose file another user held
// a shared lock on (he may read it, and so open and lock it), and so did
// every later run for as long as he liked: the old file stayed under the
// working name.
TEST_P(LockedLeftover, IsFinishedByTheNextRun) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    t::tmpdir logs;
    const onplace fs(tmpfs);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string s = opendir(fs, GetParam().mode);
    ASSERT_FALSE(s.empty());
    const std::string old = "line\r\n\x1a";
    t::put(s + "/F", old);
    ASSERT_EQ(::chmod((s + "/F").c_str(), 0644), 0);
    const std::string w = killedafterswap(s, logs / "log");
    ASSERT_FALSE(w.empty()) << "no kill right after the swap: " << testing::PrintToString(t::names(s));

    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::thread holder([&] {
        (void)asnobody([&] {
            const int fd = ::open((s + "/" + w).c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 1;
            (void)!::write(ready[1], "x", 1);
            char c;
            (void)!::read(release[0], &c, 1);
            return 0;
        });
    });
    char c = 0;
    const bool locked = ::read(ready[0], &c, 1) == 1;
    const t::result r = locked ? t::unctrlz({"F"}, s) : t::result{};
    (void)!::write(release[1], "x", 1);
    holder.join();
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    ASSERT_TRUE(locked) << "nobody could not lock " << w;

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(t::get(s + "/F"), f::without1a(old));
    EXPECT_EQ(t::names(s), names{"F"}) << "the old file stays under its working name";
}

INSTANTIATE_TEST_SUITE_P(Attack, LockedLeftover, testing::ValuesIn(dirs), dirname);

class LeftoverFinishedTwice : public testing::TestWithParam<Dir> {};

// Two runs finish one leftover at once, a writer having reached the old
// file after the swap: it takes its name back, with what was written.
// Both runs look at it first; the first one's first step on a name is
// held before it (until the second has looked) and after it (while the
// second takes its own first step).  Without one run giving way to the
// other, both swapped the names: the copy bore the file's name again,
// without the line, and the old file with the line stayed under the
// working name.
TEST_P(LeftoverFinishedTwice, LeavesOneRightFile) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    t::tmpdir logs;
    const onplace fs(tmpfs);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string s = opendir(fs, GetParam().mode);
    ASSERT_FALSE(s.empty());
    const std::string old = "line\r\n\x1a", more = "more\n";
    t::put(s + "/F", old);
    const std::string w = killedafterswap(s, logs / "kill");
    ASSERT_FALSE(w.empty()) << "no kill right after the swap: " << testing::PrintToString(t::names(s));
    {
        const int fd = ::open((s + "/" + w).c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        ::close(fd);
    }

    f::child a(f::traced(logs / "a", holding("renameat2", "delay_enter=1000000:delay_exit=2000000"), {"F"}), s);
    ASSERT_TRUE(f::waitfor([&] { return f::count(logs / "a", "renameat2(") > 0 || a.exited(); }));
    f::child b(f::traced(logs / "b", holding("renameat2", "delay_enter=1500000"), {"F"}), s);
    const t::result rb = b.wait(), ra = a.wait();

    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(t::get(s + "/F"), f::without1a(old + more));
    EXPECT_EQ(t::names(s), names{"F"});
}

INSTANTIATE_TEST_SUITE_P(Attack, LeftoverFinishedTwice, testing::ValuesIn(dirs), dirname);

// Where the user has no key, nothing in a directory that others may write
// can be proven the user's: a leftover of the user's own killed run stays
// there, and so does one that looks just like it, which another user could
// have made.  The key's directory is one that others may write, which
// makes the key nobody's.
TEST(NoKey, LeftoverInADirectoryOthersMayWriteStays) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    t::tmpdir logs, state;
    ASSERT_EQ(::mkdir((state / "unctrlz").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((state / "unctrlz").c_str(), 0777), 0);
    ASSERT_EQ(::setenv("XDG_STATE_HOME", state.path().c_str(), 1), 0);
    const onplace fs(tmpfs);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string s = opendir(fs, 01777);
    ASSERT_FALSE(s.empty());
    const std::string old = "line\r\n\x1a";
    t::put(s + "/F", old);
    const std::string w = killedafterswap(s, logs / "log");
    ASSERT_FALSE(w.empty()) << "no kill right after the swap: " << testing::PrintToString(t::names(s));

    const t::result r = t::unctrlz({"F"}, s);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t::get(s + "/F"), f::without1a(old));
    ASSERT_EQ(t::names(s), (names{w, "F"})) << "the leftover was taken on its word";
    EXPECT_EQ(t::get(s + "/" + w), old) << "the old file under its working name";
    EXPECT_EQ(t::names(state / "unctrlz"), names{}) << "a key was made where others may write";
}

// A name that once held, of root's own killed run, made again by nobody
// once root's next run finished it: its tag holds, since it is the very
// same name in the same directory, but it now names root's world-writable
// log, which nobody wrote, and which is no file that the name was made
// for.  In a sticky directory nobody links the log under that name; in
// one without the sticky bit he can rename the log itself to it, which
// leaves it with one name.
struct Replay {
    const char* label;
    mode_t mode;
    bool rename;  // the log renamed to the name, else linked
};

void PrintTo(const Replay& r, std::ostream* os) { *os << r.label; }

class ReplayedName : public testing::TestWithParam<Replay> {};

TEST_P(ReplayedName, TakesNoFilesName) {
    NEED_ROOT();
    NEED_TOOL(strace, "strace");
    const Replay& c = GetParam();
    t::tmpdir logs;
    const onplace fs(tmpfs);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string s = opendir(fs, c.mode);
    ASSERT_FALSE(s.empty());
    const std::string old = "line\r\n\x1a";
    t::put(s + "/F", old);
    t::put(s + "/shared.log", "log\n");
    ASSERT_EQ(::chmod((s + "/shared.log").c_str(), 0666), 0);
    const std::string w = killedafterswap(s, logs / "log");
    ASSERT_FALSE(w.empty()) << "no kill right after the swap: " << testing::PrintToString(t::names(s));
    ASSERT_EQ(t::unctrlz({"F"}, s).status, 0);
    ASSERT_EQ(t::names(s), (names{"F", "shared.log"})) << "the leftover was not finished";
    const ino_t log = t::lstat(s + "/shared.log").st_ino;

    const std::string theirs = "NOBODY WROTE THIS\n";
    ASSERT_EQ(asnobody([&] {
                  const int fd = ::open((s + "/shared.log").c_str(), O_WRONLY | O_TRUNC);
                  if (fd < 0 || ::write(fd, theirs.data(), theirs.size()) !=
                                    static_cast<ssize_t>(theirs.size()))
                      return 1;
                  ::close(fd);
                  const std::string from = s + "/shared.log", to = s + "/" + w;
                  return (c.rename ? ::rename(from.c_str(), to.c_str()) : ::link(from.c_str(), to.c_str())) == 0
                             ? 0
                             : 2;
              }),
              0);
    const t::result r = t::unctrlz({"F"}, s);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t::get(s + "/F"), f::without1a(old));
    EXPECT_EQ(t::lstat(s + "/F").st_nlink, 1u);
    ASSERT_EQ(::access((s + "/" + w).c_str(), F_OK), 0) << "the log is gone";
    EXPECT_EQ(t::lstat(s + "/" + w).st_ino, log);
    EXPECT_EQ(t::get(s + "/" + w), theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Attack, ReplayedName,
    testing::Values(Replay{"linked_in_a_sticky_directory", 01777, false},
                    Replay{"renamed_in_a_directory_without_the_sticky_bit", 0777, true}),
    [](const testing::TestParamInfo<Replay>& p) { return std::string(p.param.label); });

}  // namespace
