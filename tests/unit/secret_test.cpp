// The layer's calls for directories that others may write, against real
// directories: the user's key, whether others may write, a rename that
// takes no name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "../cli/run.hpp"
#include "dos/dos.hpp"

namespace {

// ---- The key ----

// The state directory of one test: $XDG_STATE_HOME, as the run would have
// it, put back afterwards.
class statehome {
public:
    // Points the variable at a fresh directory, so that a test neither finds nor touches the
    // user's own key. The environment belongs to the whole process, so this must be built before
    // the first call of dos::secret in a test.
    statehome() {
        if (const char* was = std::getenv("XDG_STATE_HOME")) was_ = was, had_ = true;
        ::setenv("XDG_STATE_HOME", d.path().c_str(), 1);
    }
    ~statehome() {
        if (had_)
            ::setenv("XDG_STATE_HOME", was_.c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }
    std::string dir() const { return d / "unctrlz"; }
    std::string key() const { return dir() + "/key"; }
    t::tmpdir d;

private:
    std::string was_;
    // Tells a variable that was set but empty from one that was not set: the first is restored,
    // the second removed.
    bool had_ = false;
};

TEST(Secret, MadeOnceAndReadAgain) {
    POSIX_ONLY("the key is kept on POSIX only");
    statehome h;
    unsigned char a[dos::secretlen], b[dos::secretlen] = {};
    // A successful call need not clear errno, so it is zeroed to make sure the value read below
    // comes from this call.
    errno = 0;
    EXPECT_EQ(dos::secret(a, false), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(dos::secret(a, true), 0);
    const struct stat st = t::lstat(h.key());
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
    // one fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(t::lstat(h.dir()).st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_size, dos::secretlen);
    ASSERT_EQ(dos::secret(b, false), 0);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    // Made again, it is the same: nothing replaces a key that is there.
    ASSERT_EQ(dos::secret(b, true), 0);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    // The key stands alone: making it leaves no working file beside it.
    EXPECT_EQ(t::names(h.dir()), std::vector<std::string>{"key"});
}

struct Spoilt {
    const char* label;
    bool root;
    std::function<void(const statehome&)> spoil;
};

void PrintTo(const Spoilt& s, std::ostream* os) { *os << s.label; }

class SpoiltKey : public testing::TestWithParam<Spoilt> {};

// A key that another user could know, or could have put there, is none.
TEST_P(SpoiltKey, IsRefused) {
    POSIX_ONLY("the key is kept on POSIX only");
    if (GetParam().root) NEED_ROOT();
    statehome h;
    unsigned char k[dos::secretlen];
    ASSERT_EQ(dos::secret(k, true), 0);
    // The key was good until here, so a refusal below comes from the spoiling alone. A failed
    // ASSERT inside the function only leaves that function: the failure is recorded, but the test
    // goes on.
    GetParam().spoil(h);
    errno = 0;
    EXPECT_EQ(dos::secret(k, false), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(dos::secret(k, true), -1) << "made anew over what is there";
    EXPECT_EQ(errno, EPERM);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SpoiltKey,
    testing::Values(
        Spoilt{"readable_by_the_group", false,
               [](const statehome& h) { ASSERT_EQ(::chmod(h.key().c_str(), 0640), 0); }},
        Spoilt{"of_two_names", false,
               [](const statehome& h) { ASSERT_EQ(::link(h.key().c_str(), (h.d / "k2").c_str()), 0); }},
        Spoilt{"a_link", false,
               [](const statehome& h) {
                   // The link leads to the same file with its owner, mode and length unchanged, so
                   // being a link is all that can get it refused.
                   ASSERT_EQ(::rename(h.key().c_str(), (h.d / "real").c_str()), 0);
                   ASSERT_EQ(::symlink((h.d / "real").c_str(), h.key().c_str()), 0);
               }},
        Spoilt{"too_short", false, [](const statehome& h) { ASSERT_EQ(::truncate(h.key().c_str(), 8), 0); }},
        Spoilt{"in_a_directory_others_may_write", false,
               [](const statehome& h) { ASSERT_EQ(::chmod(h.dir().c_str(), 01777), 0); }},
        Spoilt{"of_another_owner", true,
               [](const statehome& h) { ASSERT_EQ(::chown(h.key().c_str(), 65534, 65534), 0); }},
        Spoilt{"in_a_directory_of_another_owner", true,
               [](const statehome& h) { ASSERT_EQ(::chown(h.dir().c_str(), 65534, 65534), 0); }}),
    [](const testing::TestParamInfo<Spoilt>& p) { return std::string(p.param.label); });

// ---- Who may write a directory ----

struct Dir {
    const char* label;
    mode_t mode;
    unsigned uid;  // its owner
    int others;    // othersmaywrite()
};

void PrintTo(const Dir& d, std::ostream* os) { *os << d.label; }

class OthersMayWrite : public testing::TestWithParam<Dir> {};

TEST_P(OthersMayWrite, ByOwnerAndMode) {
    POSIX_ONLY("owners and modes");
    const Dir& c = GetParam();
    // Only root can give a directory to another user; when the tests run as root, the roots_ rows
    // are own rows too.
    if (c.uid != ::geteuid()) NEED_ROOT();
    t::tmpdir d;
    const std::string s = d / "s";
    ASSERT_EQ(::mkdir(s.c_str(), 0700), 0);
    ASSERT_EQ(::chown(s.c_str(), c.uid, c.uid == 0 ? 0 : 65534), 0);
    // Sets the mode exactly, since the umask cuts what mkdir is given: with 022, 0775 would become
    // 0755 and the group-writable row would ask about the wrong mode.
    ASSERT_EQ(::chmod(s.c_str(), c.mode), 0);
    const int dir = dos::opendir(s.c_str());
    ASSERT_GE(dir, 0);
    EXPECT_EQ(dos::othersmaywrite(dir), c.others);
    (void)dos::closedir(dir);
}

// The owner counts as well as the mode: 0755 gives 0 for the user running the tests and for root,
// but 1 for a third user, who can write there. Write permission for group or all gives 1 even with
// the sticky bit, which limits removing and renaming but not creating.
INSTANTIATE_TEST_SUITE_P(
    Owners, OthersMayWrite,
    testing::Values(Dir{"own_private", 0700, ::geteuid(), 0}, Dir{"own_readable", 0755, ::geteuid(), 0},
                    Dir{"own_group_writable", 0775, ::geteuid(), 1},
                    Dir{"own_writable_by_all", 0757, ::geteuid(), 1},
                    Dir{"own_sticky", 01777, ::geteuid(), 1},
                    Dir{"another_users_readable", 0755, 65534, 1},
                    Dir{"roots_readable", 0755, 0, 0}, Dir{"roots_sticky", 01777, 0, 1}),
    [](const testing::TestParamInfo<Dir>& p) { return std::string(p.param.label); });

// ---- A rename that takes no name ----

TEST(RenameNew, RefusesATakenNameAndLeavesBoth) {
    t::tmpdir d;
    t::put(d / "a", "a");
    t::put(d / "b", "b");
    const int dir = dos::opendir(d.path().c_str());
    ASSERT_GE(dir, 0);
    errno = 0;
    // A plain rename would replace b and report success; here both contents have to survive.
    EXPECT_EQ(dos::renamenew(dir, "a", "b"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(t::get(d / "a"), "a");
    EXPECT_EQ(t::get(d / "b"), "b");
    EXPECT_EQ(dos::renamenew(dir, "a", "c"), 0);
    EXPECT_EQ(t::names(d.path()), (std::vector<std::string>{"b", "c"}));
    errno = 0;
    EXPECT_EQ(dos::renamenew(dir, "a", "d"), -1) << "a name that is gone";
    EXPECT_EQ(errno, ENOENT);
    (void)dos::closedir(dir);
}

}  // namespace
