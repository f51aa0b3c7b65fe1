// One clean rewrite is traced; then it is replayed once for every system
// call that it made from the start of the search on, with that one call
// failing, and once more with the process killed at that call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

const std::string oldbytes = f::doslines(300 * 1024);  // three transfers of the layer
const std::string newbytes = f::without1a(oldbytes);

// A failure that the call could meet for real.
std::string errnofor(const std::string& name) {
    static const std::map<std::string, std::string> m = {
        {"write", "ENOSPC"},       {"pwrite64", "ENOSPC"},   {"openat", "EACCES"},
        {"faccessat2", "EACCES"},  {"faccessat", "EACCES"},  {"newfstatat", "EACCES"},
        {"statx", "EACCES"},       {"renameat2", "EPERM"},   {"rename", "EPERM"},
        {"renameat", "EPERM"},     {"unlink", "EPERM"},      {"unlinkat", "EPERM"},
        {"fchown", "EPERM"},       {"fchmod", "EPERM"},      {"utimensat", "EPERM"},
        {"fsetxattr", "EPERM"},    {"fremovexattr", "EPERM"}, {"flistxattr", "EACCES"},
        {"fgetxattr", "EACCES"},   {"mmap", "ENOMEM"},       {"munmap", "ENOMEM"},
        {"mprotect", "ENOMEM"},    {"flock", "ENOLCK"},       {"name_to_handle_at", "EOPNOTSUPP"},
        {"fcntl", "EINVAL"},       {"getdents64", "EIO"},     {"clock_nanosleep", "EINTR"},
    };
    auto it = m.find(name);
    return it == m.end() ? "EIO" : it->second;  // reads, flushes, closes, the rest
}

// The same for one call of a log, or "" for none.  A futex call is only
// killed: a wake never fails for real (the C library gives up on one
// that does), and the count of a wait meets other threads' wakes.
std::string errnofor(const f::call& c) { return c.name == "futex" ? "" : errnofor(c.name); }

struct stamp {
    long long asec, ansec, msec, mnsec;
};
const stamp oldstamp{1000000000, 111111111, 981173106, 123456789};

// The file before the rewrite: several transfers long, a private mode,
// another owner (as root), a user attribute, in a directory whose default
// ACL the copy inherits and must lose again.
void fixture(const t::tmpdir& d) {
    t::put(d / "F", oldbytes);
    ASSERT_EQ(::chmod((d / "F").c_str(), 0640), 0);
    if (t::root()) {
        ASSERT_EQ(::chown((d / "F").c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::setxattr((d / "F").c_str(), "user.note", "kept", 4, 0), 0);
    t::stamp(d / "F", oldstamp.asec, oldstamp.ansec, oldstamp.msec, oldstamp.mnsec);
    const std::string a = f::acl(7, 1234, 7, 5, 5);
    ASSERT_EQ(::setxattr(d.path().c_str(), "system.posix_acl_default", a.data(), a.size(), 0), 0);
}

// What must hold after a replay; each breach in words.
std::vector<std::string> breaches(const t::tmpdir& d, const t::result& r, bool killed) {
    std::vector<std::string> v;
    std::vector<std::string> left = t::names(d.path());
    const bool onlyf = left == std::vector<std::string>{"F"};
    if (killed) left.erase(std::remove_if(left.begin(), left.end(), t::isworkname), left.end());
    if (!(onlyf || (killed && left == std::vector<std::string>{"F"}))) {
        std::string s = "left in the directory:";
        for (const auto& n : left) s += " " + n;
        v.push_back(s);
    }
    if (std::find(left.begin(), left.end(), "F") == left.end()) {
        v.push_back("the name is gone");
        return v;
    }
    struct stat st = t::lstat(d / "F");  // before reading moves the access time
    const std::string now = f::quietly(d / "F");
    if (now != oldbytes && now != newbytes)
        v.push_back("the name holds " + std::to_string(now.size()) + " other bytes");
    if (r.status == 0) {
        if (now != newbytes) v.push_back("exit 0 with the old bytes");
        if (st.st_mtim.tv_sec != oldstamp.msec || st.st_mtim.tv_nsec != oldstamp.mnsec ||
            st.st_atim.tv_sec != oldstamp.asec || st.st_atim.tv_nsec != oldstamp.ansec)
            v.push_back("exit 0 with another stamp");
        if ((st.st_mode & 07777) != 0640) v.push_back("exit 0 with another mode");
        if (t::root() && (st.st_uid != 1234 || st.st_gid != 5678))
            v.push_back("exit 0 with another owner");
        char value[8] = {};
        if (::getxattr((d / "F").c_str(), "user.note", value, sizeof value) != 4 ||
            std::string(value) != "kept")
            v.push_back("exit 0 without the attribute");
        if (::getxattr((d / "F").c_str(), "system.posix_acl_access", nullptr, 0) >= 0)
            v.push_back("exit 0 with the directory's ACL");
    }
    if (const std::string w = t::told(r); !w.empty()) v.push_back(w);
    return v;
}

// One replay: runs the program with the strace options `opts` on a fresh
// fixture, logging to the log that replayall() was given, and says what
// went wrong.
using replayer = std::function<std::vector<std::string>(const std::vector<std::string>& opts,
                                                        bool kill, t::result& r)>;

struct tally {
    int points = 0, errors = 0, kills = 0;
    int unfailing = 0;  // calls that cannot fail for real, killed only
    int missed[2] = {};  // injections with threads that no run met: errors, kills
};

// How often a replay of a run with threads is run before its injection is
// taken as one that no run meets: which thread makes which of the calls
// that the threads share out is the scheduler's choice.
constexpr int tries = 20;

// Replays every point of `calls` twice, once failing and once killed
// there, on top of the strace options `own` of every run, which stay as
// they are.
tally replayall(const std::vector<f::call>& calls, const std::vector<std::string>& own,
                const std::string& log, const replayer& once) {
    // Where threads run, even the first one's calls may come in another
    // order or number, as the others go (waits, stacks).
    bool threads = false;
    for (const f::call& c : calls) threads = threads || c.helper;
    tally n;
    for (const f::call& c : f::points(calls)) {
        // A variant's own injection stays as it is.
        bool mine = false;
        for (const auto& o : own) mine = mine || o.rfind("inject=" + c.name + ":", 0) == 0;
        if (mine) continue;
        ++n.points;
        for (bool kill : {false, true}) {
            const std::string err = errnofor(c);
            if (!kill && err.empty()) {
                ++n.unfailing;
                continue;
            }
            const std::string how = kill ? "signal=KILL" : "error=" + err;
            std::vector<std::string> opts = own;
            opts.insert(opts.end(),
                        {"-e", "inject=" + c.name + ":" + how + ":when=" + std::to_string(c.nth)});
            t::result r;
            std::vector<std::string> v;
            bool hit = false;
            // With one thread, the calls come in the same order in every
            // run: the injection hits once, and at once.
            for (int i = 0; i < (threads ? tries : 1) && !hit; ++i) {
                v = once(opts, kill, r);
                const int k = f::injections(log, c.name);
                hit = kill ? r.status == 128 + SIGKILL : (threads ? k >= 1 : k == 1);
            }
            if (!hit && threads) {
                std::cout << "no run met " << how << " at " << c.name << " #" << c.nth << " ("
                          << c.line << ")\n";
                ++n.missed[kill];
                continue;
            }
            if (!hit) v.push_back("the injection did not happen");
            if (!kill && hit && r.status == 0 && (c.name == "fsync" || c.name == "fdatasync"))
                v.push_back("a failed flush reported as success");
            if (v.empty()) {
                ++(kill ? n.kills : n.errors);
                continue;
            }
            std::string all;
            for (const auto& s : v) all += "\n  " + s;
            ADD_FAILURE() << how << " at " << c.name << " #" << c.nth << " (" << c.line
                          << "), exit " << r.status << ":" << all;
        }
    }
    return n;
}

// The figures of a replay, on one line, and the checks that every point
// was met and held.
void report(const std::string& label, const tally& n) {
    std::cout << label << ": " << n.points << " calls: " << n.errors << " errors and " << n.kills
              << " kills held";
    if (n.unfailing > 0) std::cout << " (" << n.unfailing << " futex calls only killed)";
    if (n.missed[0] + n.missed[1] > 0)
        std::cout << ", " << n.missed[0] << " errors and " << n.missed[1]
                  << " kills met in none of " << tries << " runs";
    std::cout << "\n";
    testing::Test::RecordProperty("calls", n.points);
    // Only with threads may a point be missed (see replayall()).
    EXPECT_EQ(n.errors + n.unfailing + n.missed[0], n.points);
    EXPECT_EQ(n.kills + n.missed[1], n.points);
}

struct Variant {
    const char* label;
    std::vector<std::string> opts;  // strace options of every run
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.label; }

class Replay : public testing::TestWithParam<Variant> {};

TEST_P(Replay, EveryCallFailsOnceAndIsKilledOnce) {
    NEED_TOOL(strace, "strace");
    const Variant& var = GetParam();

    t::tmpdir logs;
    std::vector<f::call> calls;
    {
        t::tmpdir d;
        fixture(d);
        t::result r = t::run(f::traced(logs / "clean", var.opts, {"F"}), d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(f::holds(d / "F", newbytes));
        calls = f::fromsearch(logs / "clean");
    }
    // The traced run must have gone through the whole rewrite.
    ASSERT_GT(calls.size(), 20u);

    const tally n = replayall(calls, var.opts, logs / "replay",
                              [&](const std::vector<std::string>& opts, bool kill, t::result& r) {
                                  t::tmpdir d;
                                  fixture(d);
                                  r = t::run(f::traced(logs / "replay", opts, {"F"}), d.path());
                                  std::vector<std::string> v = breaches(d, r, kill);
                                  // After a kill, the next run finishes the job and
                                  // leaves nothing.
                                  if (kill && v.empty()) {
                                      const t::result again = t::unctrlz({"F"}, d.path());
                                      for (const auto& b : breaches(d, again, false))
                                          v.push_back("the next run: " + b);
                                      if (again.status != 0)
                                          v.push_back("the next run: exit " + std::to_string(again.status));
                                  }
                                  return v;
                              });
    report(var.label, n);
    // One thread only: every point is met, and can fail.
    EXPECT_EQ(n.errors, n.points);
    EXPECT_EQ(n.kills, n.points);
}

INSTANTIATE_TEST_SUITE_P(
    Rename, Replay,
    testing::Values(Variant{"exchange", {}},
                    // A file system that cannot swap two names.
                    Variant{"plain_rename", {"-e", "inject=renameat2:error=EINVAL"}}),
    [](const testing::TestParamInfo<Variant>& p) { return std::string(p.param.label); });

}  // namespace

namespace {

// Fault: when the old file could not be removed after the exchange, it
// stayed behind as `utodc`.
TEST(ReplayPinned, OldFileThatCannotGoIsSwappedBack) {
    NEED_TOOL(strace, "strace");
    t::tmpdir d, logs;
    fixture(d);
    t::result r = t::run(f::traced(logs / "log", {"-e", "inject=unlinkat:error=EPERM:when=1"}, {"F"}),
                         d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(f::injections(logs / "log", "unlinkat"), 1);
    EXPECT_EQ(t::names(d.path()), std::vector<std::string>{"F"});
    EXPECT_TRUE(f::holds(d / "F", oldbytes));
}

}  // namespace

namespace {

// The run over several files at once (see f::batch()), replayed on each
// kind of file system that the rewrite meets: ones where nothing can be
// shared (tmpfs, ext4) and ones that share extents (XFS with reflink,
// btrfs), where the start of end.txt is given to the copy rather than
// copied.  btrfs is here only: it has no shutdown ioctl on this kernel,
// so the power-cut suite cannot take it.
struct Place {
    const char* label;
    const char* mkfs;  // null for tmpfs
    std::vector<std::string> mkfsargs;
    const char* size;
    bool shares;                    // the clean run must share, and it must work
    std::vector<std::string> opts;  // strace options of every run
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.label; }

class ReplayBatch : public testing::TestWithParam<Place> {
protected:
    void SetUp() override {
        NEED_ROOT();
        const Place& p = GetParam();
        if (p.mkfs == nullptr) {
            fs = std::make_unique<f::mounted>(
                std::vector<std::string>{"-t", "tmpfs", "-o", "size=64M", "tmpfs"}, work / "mnt");
        } else {
            NEED_TOOL(mkfs, p.mkfs);
            img = std::make_unique<f::image>(work / "fs.img", mkfs, p.mkfsargs, p.size);
            ASSERT_TRUE(img->ok()) << img->error();
            fs = img->mount(work / "mnt", "defaults");
        }
        ASSERT_TRUE(fs->ok()) << fs->error();
    }

    // A directory of its own on the file system, with the files of `w` in it.
    std::string fresh(const f::workload& w, f::identities* ids) {
        const std::string d = fs->path() + "/run" + std::to_string(++rounds);
        if (::mkdir(d.c_str(), 0755) != 0) return "";
        *ids = f::put(d, w.files);
        return d;
    }

    // Traces a clean run of `w`, then replays it from the start of the
    // search, with every call failing once and killed once.  The clean
    // run must flush every directory where a file is rewritten; with
    // `prefix`, it must also share the start of end.txt where the file
    // system shares.
    // `only`, where given, keeps the calls to replay.
    void replay(const f::workload& w, const std::string& label, bool prefix,
                const std::function<bool(const f::call&)>& only = {}) {
        const Place& p = GetParam();
        std::vector<f::call> calls;
        {
            f::identities ids;
            const std::string d = fresh(w, &ids);
            ASSERT_NE(d, "");
            const std::uint64_t bytes = prefix ? f::sharable(d) : 0;
            // -y names the file of each descriptor: the flushes of the
            // directories show.
            std::vector<std::string> opts = p.opts;
            opts.push_back("-y");
            t::result r = t::run(f::traced(work / "clean", opts, w.args), d);
            ASSERT_EQ(r.status, 0) << r.err;
            for (const auto& b : f::breaches(d, w.files, ids, r, false)) ADD_FAILURE() << b;
            if (prefix && p.shares) {
                EXPECT_TRUE(f::shared(work / "clean", bytes));
            }
            const std::set<std::string> flushed = f::flusheddirs(work / "clean");
            for (const f::shelf& s : w.files) {
                bool changes = false;
                for (const f::member& m : s.files) changes = changes || !m.clean();
                if (!changes) continue;
                char real[PATH_MAX];
                const std::string dir = s.dir.empty() ? d : d + "/" + s.dir;
                ASSERT_NE(::realpath(dir.c_str(), real), nullptr) << dir;
                struct stat st;
                ASSERT_EQ(::stat(real, &st), 0) << real;
                EXPECT_TRUE(flushed.count(real) == 1 || flushed.count("fs:" + std::to_string(st.st_dev)) == 1)
                    << "no flush of " << dir;
            }
            calls = f::fromsearch(work / "clean");
        }
        ASSERT_GT(calls.size(), 40u);
        if (only) {
            calls.erase(std::remove_if(calls.begin(), calls.end(),
                                       [&](const f::call& c) { return !only(c); }),
                        calls.end());
            ASSERT_FALSE(calls.empty());
        }

        const tally n =
            replayall(calls, p.opts, work / "replay",
                      [&](const std::vector<std::string>& opts, bool kill, t::result& r) {
                          f::identities ids;
                          const std::string d = fresh(w, &ids);
                          if (d.empty()) return std::vector<std::string>{"no directory"};
                          r = t::run(f::traced(work / "replay", opts, w.args), d);
                          std::vector<std::string> v = f::breaches(d, w.files, ids, r, kill);
                          // After a kill, the next run finishes the job and
                          // leaves nothing.
                          if (kill && v.empty()) {
                              const t::result again = t::unctrlz(w.args, d);
                              for (const auto& b : f::breaches(d, w.files, ids, again, false))
                                  v.push_back("the next run: " + b);
                              if (again.status != 0)
                                  v.push_back("the next run: exit " + std::to_string(again.status));
                          }
                          t::run({"/bin/rm", "-rf", d}, "/");
                          return v;
                      });
        report(label + " on " + std::string(p.label), n);
    }

    t::tmpdir work;
    std::unique_ptr<f::image> img;
    std::unique_ptr<f::mounted> fs;
    int rounds = 0;
};

// The four files go in one argument, the pattern `*`.
TEST_P(ReplayBatch, EveryCallFailsOnceAndIsKilledOnce) {
    NEED_TOOL(strace, "strace");
    replay(f::onepattern(), "batch", true);
}

// The batch and two more files in a second directory, from three
// arguments, one file named twice (see f::twodirs()).  A failure of
// either directory's flush must fail the run.
TEST_P(ReplayBatch, ThreeArgumentsInTwoDirectories) {
    NEED_TOOL(strace, "strace");
    replay(f::twodirs(), "two directories", false);
}

// Files named one by one, so many that the next ones are read ahead on
// threads of their own: their calls fail and are killed too, each in a
// run where that thread makes it.  Only where a file may wait for a disk
// (on a tmpfs the reading ahead stops at its first file).
TEST_P(ReplayBatch, TenFilesNamedOneByOne) {
    NEED_TOOL(strace, "strace");
    if (std::string(GetParam().label) != "ext4") GTEST_SKIP() << "read ahead on ext4 alone";
    replay(f::onebyone(), "ten files named one by one", false);
}

// Enough files for the run to be shared among processes: the calls that
// split it and join it again fail and are killed, in the first process and
// in the others (an injection meets the same count of a call in every
// process).  The calls on the files are those of the rest of the suite.
TEST_P(ReplayBatch, SharedAmongProcesses) {
    NEED_TOOL(strace, "strace");
    if (std::string(GetParam().label) != "tmpfs") GTEST_SKIP() << "the same on every file system";
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one core: the run is never shared";
    replay(f::shared(), "shared among processes", false, f::splitcalls());
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, ReplayBatch,
    testing::Values(
        Place{"tmpfs", nullptr, {}, "", false, {}},
        Place{"ext4", "mkfs.ext4", {}, "64M", false, {}},
        // mkfs.xfs takes nothing smaller than 300 MB.
        Place{"xfs_reflink", "mkfs.xfs", {"-m", "reflink=1"}, "300M", true, {}},
        // Where sharing is refused on a file system that could share, the
        // copy is made in full.  Every ioctl fails so, the calls for the
        // file's flags too.
        Place{"xfs_reflink_refused", "mkfs.xfs", {"-m", "reflink=1"}, "300M", false,
              {"-e", "inject=ioctl:error=EOPNOTSUPP"}},
        Place{"btrfs", "mkfs.btrfs", {}, "128M", true, {}}),
    [](const testing::TestParamInfo<Place>& p) { return std::string(p.param.label); });

}  // namespace
