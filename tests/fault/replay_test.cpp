// One clean rewrite is traced; then it is replayed once for every system
// call that it made from the start of the search on, with that one call
// failing, and once more with the process killed at that call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

const std::string oldbytes = f::doslines(300 * 1024);  // three transfers of the layer
const std::string newbytes = f::without1a(oldbytes);

// Whether the log shows one call `name` that failed by injection.
bool injected(const std::string& log, const std::string& name) {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (f::unprefixed(line).rfind(name + "(", 0) == 0 && line.find("(INJECTED)") != std::string::npos) ++n;
    return n == 1;
}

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
        {"mprotect", "ENOMEM"},
    };
    auto it = m.find(name);
    return it == m.end() ? "EIO" : it->second;  // reads, flushes, closes, the rest
}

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
std::vector<std::string> breaches(const t::tmpdir& d, const t::result& r, bool killed,
                                  const std::string& name) {
    std::vector<std::string> v;
    const std::vector<std::string> left = t::names(d.path());
    const bool onlyf = left == std::vector<std::string>{"F"};
    const bool withwork = left == std::vector<std::string>{"F", "utodc"};
    if (!(onlyf || (killed && withwork))) {
        std::string s = "left in the directory:";
        for (const auto& n : left) s += " " + n;
        v.push_back(s);
    }
    if (std::find(left.begin(), left.end(), "F") == left.end()) {
        v.push_back("the name is gone");
        return v;
    }
    struct stat st = t::lstat(d / "F");  // before reading moves the access time
    const std::string now = t::get(d / "F");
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
    if (!killed && r.status == 0 && (name == "fsync" || name == "fdatasync"))
        v.push_back("a failed flush reported as success");
    if (!r.out.empty() || !r.err.empty()) v.push_back("output: " + r.out + r.err);
    return v;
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

    int errors = 0, kills = 0, points = 0;
    for (const f::call& c : calls) {
        // A variant's own injection stays as it is.
        bool own = false;
        for (const auto& o : var.opts) own = own || o.rfind("inject=" + c.name + ":", 0) == 0;
        if (own) continue;
        ++points;
        for (bool kill : {false, true}) {
            const std::string how = kill ? "signal=KILL" : "error=" + errnofor(c.name);
            std::vector<std::string> opts = var.opts;
            opts.insert(opts.end(),
                        {"-e", "inject=" + c.name + ":" + how + ":when=" + std::to_string(c.nth)});
            t::tmpdir d;
            fixture(d);
            t::result r = t::run(f::traced(logs / "replay", opts, {"F"}), d.path());
            const bool hit = kill ? r.status == 128 + SIGKILL : injected(logs / "replay", c.name);
            std::vector<std::string> v = breaches(d, r, kill, c.name);
            if (!hit) v.push_back("the injection did not happen");
            if (v.empty()) {
                ++(kill ? kills : errors);
                continue;
            }
            std::string all;
            for (const auto& s : v) all += "\n  " + s;
            ADD_FAILURE() << how << " at " << c.name << " #" << c.nth << " (" << c.line
                          << "), exit " << r.status << ":" << all;
        }
    }
    std::cout << var.label << ": " << points << " calls: " << errors << " errors and " << kills
              << " kills held\n";
    RecordProperty("calls", points);
    EXPECT_EQ(errors, points);
    EXPECT_EQ(kills, points);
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
    t::result r = t::run(f::traced(logs / "log", {"-e", "inject=unlink:error=EPERM:when=1"}, {"F"}),
                         d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(injected(logs / "log", "unlink"));
    EXPECT_EQ(t::names(d.path()), std::vector<std::string>{"F"});
    EXPECT_TRUE(f::holds(d / "F", oldbytes));
}

}  // namespace
