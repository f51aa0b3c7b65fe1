// Power cuts on real file systems: a rewrite is stopped after each of its
// calls in turn, the file system is shut down there as a power cut would
// leave it (nothing reaches the disk that was not on stable storage
// already), and it is mounted again.  The file must be old or new in full
// every time, and new after a run that said it succeeded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

const std::string oldbytes = f::doslines(300 * 1024);
const std::string newbytes = f::without1a(oldbytes);
constexpr long long msec = 981173106, mnsec = 123456789;

struct Fs {
    const char* label;
    const char* mkfs;
    std::vector<std::string> mkfsargs;
    const char* size;
    const char* options;  // noauto_da_alloc: ext4's own rename heuristic hides nothing
    bool exchange;        // else as where names cannot be swapped: plain rename
    bool shares;          // the batch's clean run must share, and it must work
};

void PrintTo(const Fs& fs, std::ostream* os) { *os << fs.label; }

class PowerCut : public testing::TestWithParam<Fs> {
protected:
    void SetUp() override {
        NEED_ROOT();
        NEED_TOOL(mkfs, GetParam().mkfs);
        img = std::make_unique<f::image>(work / "fs.img", mkfs, GetParam().mkfsargs,
                                         GetParam().size);
        ASSERT_TRUE(img->ok()) << img->error();
        mnt = work / "mnt";
    }

    std::unique_ptr<f::mounted> mount() {
        auto m = img->mount(mnt, GetParam().options);
        EXPECT_TRUE(m->ok()) << m->error();
        return m;
    }

    // A fresh, empty directory on the file system.
    void freshdir() {
        t::run({"/bin/rm", "-rf", dir()}, "/");
        ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
    }

    // The file to rewrite, in a fresh directory, on stable storage.
    void fixture() {
        freshdir();
        ASSERT_FALSE(HasFatalFailure());
        t::put(dir() + "/F", oldbytes);
        ASSERT_EQ(::chmod((dir() + "/F").c_str(), 0640), 0);
        ASSERT_EQ(::chown((dir() + "/F").c_str(), 1234, 5678), 0);
        ASSERT_EQ(::setxattr((dir() + "/F").c_str(), "user.note", "kept", 4, 0), 0);
        t::stamp(dir() + "/F", 1000000000, 0, msec, mnsec);
        f::syncfs(mnt);
    }

    // What the file system shows after the cut; empty when all holds.
    std::string breach(bool succeeded) {
        std::vector<std::string> left = t::names(dir());
        const bool plain = left == std::vector<std::string>{"F"};
        if (!plain && !(!succeeded && left == std::vector<std::string>{"F", "utodc"})) {
            std::string s = "left:";
            for (const auto& n : left) s += " " + n;
            return s;
        }
        struct stat st = t::lstat(dir() + "/F");
        const std::string now = t::get(dir() + "/F");
        if (now != newbytes && (succeeded || now != oldbytes))
            return "the name holds " + std::to_string(now.size()) + " bytes";
        if (st.st_mtim.tv_sec != msec || st.st_mtim.tv_nsec != mnsec) return "another stamp";
        if ((st.st_mode & 07777) != 0640 || st.st_uid != 1234 || st.st_gid != 5678)
            return "another mode or owner";
        char value[8] = {};
        if (::getxattr((dir() + "/F").c_str(), "user.note", value, sizeof value) != 4)
            return "no attribute";
        return "";
    }

    std::string dir() const { return mnt + "/d"; }

    // strace options of every run, with `more` after them.
    std::vector<std::string> opts(std::vector<std::string> more = {}) const {
        if (!GetParam().exchange) more.insert(more.begin(), {"-e", "inject=renameat2:error=EINVAL"});
        return more;
    }

    struct tally {
        int cuts = 0, killed = 0, resumed = 0;
        int missed[2] = {};  // with threads, cuts that no run met: killed, resumed
    };

    // How often a cut in a run with threads is tried before it is taken as
    // one that no run meets: which thread makes which of the calls that the
    // threads share out is the scheduler's choice.
    static constexpr int tries = 20;

    // Cuts the power after each of the calls `calls` of a clean run of the
    // program with `args` in dir(), on the fixture that `put` makes, and
    // checks the file system mounted again with `check`, which is given
    // the run's end.  After the cut the run is killed, as by the power cut
    // itself, or let go on to meet the dead file system: then it must not
    // claim success.
    void cutall(const std::vector<f::call>& calls, const std::vector<std::string>& args,
                const std::function<void()>& put,
                const std::function<std::vector<std::string>(const t::result&)>& check,
                tally* n) {
        bool threads = false;
        for (const f::call& c : calls) threads = threads || c.helper;
        for (const f::call& c : f::points(calls)) {
            // The cut after a successful exit is a case of its own, and a
            // thread's end comes back nowhere to stop at; the variant's own
            // failing rename changes nothing.
            if (c.name == "exit_group" || c.name == "exit" ||
                (!GetParam().exchange && c.name == "renameat2"))
                continue;
            ++n->cuts;
            for (bool resume : {false, true}) {
                const std::string at = c.name + " #" + std::to_string(c.nth) + " (" + c.line + ")" +
                                       (resume ? ", resumed" : ", killed");
                t::result r;
                bool cut = false;
                int lost = 0;  // runs that strace itself lost (see below)
                for (int i = 0; i < (threads ? tries : 1) + lost && !cut; ++i) {
                    auto m = mount();
                    ASSERT_TRUE(m->ok());
                    put();
                    ASSERT_FALSE(HasFatalFailure()) << at;
                    const std::string log = work / "cut";
                    f::child run(f::traced(log,
                                           opts({"-e", "inject=" + c.name + ":signal=STOP:when=" +
                                                           std::to_string(c.nth)}),
                                           args),
                                 dir());
                    // Every thread stops before the cut: a signal to go on
                    // that came while one was still on its way could be lost.
                    ASSERT_TRUE(f::waitfor([&] {
                        return (f::count(log, "--- stopped by SIGSTOP") > 0 && run.stopped()) ||
                               run.exited();
                    })) << at;
                    if (run.exited()) {
                        ASSERT_TRUE(threads) << at << ": the run never stopped";
                        ASSERT_EQ(m->unmount(), 0) << at;
                        continue;
                    }
                    cut = true;
                    ASSERT_EQ(f::powercut(mnt), 0) << at;
                    if (resume) {
                        // Another thread may stop at a call of the same count.
                        ASSERT_TRUE(f::waitfor(
                            [&] {
                                if (run.stopped()) (void)run.signaltree(SIGCONT);
                                return run.exited();
                            },
                            60))
                            << at;
                    } else {
                        ASSERT_EQ(run.signal(SIGKILL), 0) << at;
                    }
                    r = run.wait();
                    ASSERT_EQ(m->unmount(), 0) << at;
                    // Now and then strace loses a thread that starts or ends
                    // while the others are stopped ("ptrace(PTRACE_LISTEN):
                    // Input/output error"), and the run goes on untraced: it
                    // says nothing of the program, and is made again, a few
                    // times at most.
                    if (r.err.find("strace: ptrace(") != std::string::npos && lost < 3) {
                        std::cout << "strace lost the run cut after " << at << "; once more\n";
                        ++lost;
                        cut = false;
                    }
                }
                if (!cut) {
                    std::cout << "no run met the cut after " << at << "\n";
                    ++n->missed[resume];
                    continue;
                }
                auto m = mount();
                ASSERT_TRUE(m->ok());
                const std::vector<std::string> v = check(r);
                if (v.empty()) {
                    ++(resume ? n->resumed : n->killed);
                    continue;
                }
                std::string all;
                for (const auto& b : v) all += "\n  " + b;
                ADD_FAILURE() << "cut after " << at << ", exit " << r.status << ":" << all;
            }
        }
    }

    // The figures of cutall(), on one line, and the checks that every cut
    // was met (with threads, at least tried) and held.
    void report(const std::string& label, const tally& n) {
        std::cout << label << ": " << n.cuts << " power cuts: " << n.killed
                  << " held when killed, " << n.resumed << " when resumed";
        if (n.missed[0] + n.missed[1] > 0)
            std::cout << ", " << n.missed[0] << " and " << n.missed[1] << " met in none of "
                      << tries << " runs";
        std::cout << "\n";
        EXPECT_EQ(n.killed + n.missed[0], n.cuts);
        EXPECT_EQ(n.resumed + n.missed[1], n.cuts);
    }

    t::tmpdir work;
    std::unique_ptr<f::image> img;
    std::string mnt;
};

TEST_P(PowerCut, AfterEveryCall) {
    NEED_TOOL(strace, "strace");
    std::vector<f::call> calls;
    {
        auto m = mount();
        ASSERT_TRUE(m->ok());
        fixture();
        t::result r = t::run(f::traced(work / "clean", opts(), {"F"}), dir());
        ASSERT_EQ(r.status, 0) << r.err;
        calls = f::fromsearch(work / "clean");
    }
    ASSERT_GT(calls.size(), 20u);

    tally n;
    cutall(
        calls, {"F"}, [&] { fixture(); },
        [&](const t::result& r) {
            const std::string b = breach(r.status == 0);
            return b.empty() ? std::vector<std::string>{} : std::vector<std::string>{b};
        },
        &n);
    if (HasFatalFailure()) return;
    report(GetParam().label, n);
    // One thread only: every cut is met.
    EXPECT_EQ(n.killed, n.cuts);
    EXPECT_EQ(n.resumed, n.cuts);
}

// Fault: XFS answers a directory's flush with success after a shutdown,
// and the run took that for a durable rename.
TEST_P(PowerCut, ShutdownBeforeTheDirectoryFlushFailsTheRun) {
    NEED_TOOL(strace, "strace");
    auto m = mount();
    ASSERT_TRUE(m->ok());
    fixture();
    ASSERT_EQ(t::run(f::traced(work / "clean", opts(), {"F"}), dir()).status, 0);
    // The directory is opened before the copy is made, and flushed after
    // the rename: the cut comes right before that flush, after the call
    // that precedes it (strace stops a call once it is done).
    std::string dirfd;
    f::call last{"", 0, "", false};
    for (const auto& c : f::fromsearch(work / "clean")) {
        if (c.helper) continue;
        if (dirfd.empty() && c.name == "openat" && c.line.find("O_DIRECTORY") != std::string::npos)
            dirfd = c.line.substr(c.line.rfind("= ") + 2);
        if (c.name == "fsync" && !dirfd.empty() && c.line.rfind("fsync(" + dirfd + ")", 0) == 0)
            break;
        last = c;
    }
    ASSERT_GT(last.nth, 0);

    fixture();
    const std::string log = work / "cut";
    f::child run(
        f::traced(log,
                  opts({"-e", "inject=" + last.name + ":signal=STOP:when=" +
                                  std::to_string(last.nth)}),
                  {"F"}),
        dir());
    ASSERT_TRUE(f::waitfor([&] { return f::count(log, "--- stopped by SIGSTOP") > 0 || run.exited(); }));
    ASSERT_FALSE(run.exited());
    ASSERT_EQ(f::powercut(mnt), 0);
    ASSERT_EQ(run.signal(SIGCONT), 0);
    const int status = run.wait().status;
    ASSERT_EQ(m->unmount(), 0);
    m = mount();
    ASSERT_TRUE(m->ok());
    EXPECT_EQ(breach(status == 0), "") << "exit " << status;
}

// Success means durable: the new content is there after a cut that comes
// right after the exit, and after one that comes a little later.
TEST_P(PowerCut, AfterSuccess) {
    for (int wait : {0, 3}) {
        {
            auto m = mount();
            ASSERT_TRUE(m->ok());
            fixture();
            t::result r = t::run(f::traced(work / "log", opts(), {"F"}), dir());
            ASSERT_EQ(r.status, 0) << r.err;
            std::this_thread::sleep_for(std::chrono::seconds(wait));
            ASSERT_EQ(f::powercut(mnt), 0);
            ASSERT_EQ(m->unmount(), 0);
        }
        auto m = mount();
        ASSERT_TRUE(m->ok());
        EXPECT_EQ(breach(true), "") << "cut " << wait << " s after the exit";
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, PowerCut,
    // mkfs.xfs takes nothing smaller than 300 MB.
    testing::Values(Fs{"ext4", "mkfs.ext4", {}, "64M", "noauto_da_alloc", true, false},
                    Fs{"xfs", "mkfs.xfs", {}, "300M", "defaults", true, false},
                    Fs{"ext4_no_exchange", "mkfs.ext4", {}, "64M", "noauto_da_alloc", false, false},
                    Fs{"xfs_no_exchange", "mkfs.xfs", {}, "300M", "defaults", false, false}),
    [](const testing::TestParamInfo<Fs>& p) { return std::string(p.param.label); });

// The run over several files at once (see f::batch()), cut after every
// call.  btrfs is not here: it has no shutdown ioctl on this kernel
// (f::powercut() meets ENOTTY), so only the replay suite takes it.
class PowerCutBatch : public PowerCut {
protected:
    // The files of `w` in a fresh directory, on stable storage.
    void put(const f::workload& w) {
        freshdir();
        ASSERT_FALSE(HasFatalFailure());
        ids = f::put(dir(), w.files);
        f::syncfs(mnt);
    }

    // Cuts the power after every call of a clean run of `w`; with
    // `prefix`, the clean run must share the start of end.txt where the
    // file system shares.
    // `only`, where given, keeps the calls to cut after; the clean run is
    // then traced with -y, which names what each descriptor is.
    void cuteverycall(const f::workload& w, const std::string& label, bool prefix,
                      const std::function<bool(const f::call&)>& only = {}) {
        std::vector<f::call> calls;
        {
            auto m = mount();
            ASSERT_TRUE(m->ok());
            put(w);
            ASSERT_FALSE(HasFatalFailure());
            const std::uint64_t bytes = prefix ? f::sharable(dir()) : 0;
            t::result r = t::run(
                f::traced(work / "clean", opts(only ? std::vector<std::string>{"-y"}
                                                    : std::vector<std::string>{}),
                          w.args),
                dir());
            ASSERT_EQ(r.status, 0) << r.err;
            for (const auto& b : f::breaches(dir(), w.files, ids, r, false)) ADD_FAILURE() << b;
            if (prefix && GetParam().shares) {
                EXPECT_TRUE(f::shared(work / "clean", bytes));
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

        tally n;
        cutall(
            calls, w.args, [&] { put(w); },
            [&](const t::result& r) { return f::breaches(dir(), w.files, ids, r, r.status != 0); },
            &n);
        if (HasFatalFailure()) return;
        report(label + " on " + std::string(GetParam().label), n);
    }

    // Success means durable for every file of a group too: all of them
    // new after a cut right after the exit, and after one a little later.
    void aftersuccess(const f::workload& w) {
        for (int wait : {0, 3}) {
            {
                auto m = mount();
                ASSERT_TRUE(m->ok());
                put(w);
                ASSERT_FALSE(HasFatalFailure());
                std::vector<std::string> argv{UNCTRLZ_EXE};
                argv.insert(argv.end(), w.args.begin(), w.args.end());
                t::result r = t::run(argv, dir());
                ASSERT_EQ(r.status, 0) << r.err;
                std::this_thread::sleep_for(std::chrono::seconds(wait));
                ASSERT_EQ(f::powercut(mnt), 0);
                ASSERT_EQ(m->unmount(), 0);
            }
            auto m = mount();
            ASSERT_TRUE(m->ok());
            t::result ok;
            ok.status = 0;
            for (const auto& b : f::breaches(dir(), w.files, ids, ok, false))
                ADD_FAILURE() << "cut " << wait << " s after the exit: " << b;
        }
    }

    f::identities ids;
};

// The four files go in one argument, the pattern `*`.
TEST_P(PowerCutBatch, AfterEveryCall) {
    NEED_TOOL(strace, "strace");
    cuteverycall(f::onepattern(), "batch", true);
}

TEST_P(PowerCutBatch, AfterSuccess) { aftersuccess(f::onepattern()); }

// The batch and two more files in a second directory, from three
// arguments, one file named twice (see f::twodirs()): each directory's
// new names must be on stable storage before the run says it succeeded.
TEST_P(PowerCutBatch, ThreeArgumentsInTwoDirectoriesAfterEveryCall) {
    NEED_TOOL(strace, "strace");
    cuteverycall(f::twodirs(), "two directories", false);
}

TEST_P(PowerCutBatch, ThreeArgumentsInTwoDirectoriesAfterSuccess) { aftersuccess(f::twodirs()); }

// Ten files named one by one: enough for the copies to be flushed from
// threads while the caller gives each its name as soon as its own flush is
// over.  Cut after every flush and every change of a name, in whichever
// thread it is made: each file old or new, nothing left behind.
TEST_P(PowerCutBatch, TenFilesNamedOneByOneAfterEveryFlushAndName) {
    NEED_TOOL(strace, "strace");
    const auto flushorname = [](const f::call& c) {
        static const std::set<std::string> wanted{"fsync", "sync_file_range", "linkat", "renameat2",
                                                  "unlinkat"};
        return wanted.count(c.name) > 0;
    };
    cuteverycall(f::onebyone(), "ten named one by one", false, flushorname);
}

// Enough files for the run to be shared among processes: cut after each
// of the calls that split it and join it again (in every process at once,
// see f::splitcalls()); and success still means that every file of every
// process is on stable storage.
TEST_P(PowerCutBatch, SharedAmongProcessesAfterTheSplitsCalls) {
    NEED_TOOL(strace, "strace");
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one core: the run is never shared";
    cuteverycall(f::shared(), "shared among processes", false, f::splitcalls());
}

TEST_P(PowerCutBatch, SharedAmongProcessesAfterSuccess) { aftersuccess(f::shared()); }

INSTANTIATE_TEST_SUITE_P(
    FileSystems, PowerCutBatch,
    testing::Values(
        Fs{"ext4", "mkfs.ext4", {}, "64M", "noauto_da_alloc", true, false},
        Fs{"xfs_reflink", "mkfs.xfs", {"-m", "reflink=1"}, "300M", "defaults", true, true}),
    [](const testing::TestParamInfo<Fs>& p) { return std::string(p.param.label); });

}  // namespace
