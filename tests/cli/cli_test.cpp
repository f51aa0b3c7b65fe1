// The built executable, black-box, each case in a fresh directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos.hpp"
#include "leftover.hpp"
#include "run.hpp"

namespace {

using names = std::vector<std::string>;

std::string without1a(const std::string& s) {
    std::string r;
    for (char c : s)
        if (c != '\x1a') r += c;
    return r;
}

// A silent run with the given status.
// A run with the given status that tells each failure in one line, and
// nothing else (see t::told()); where `err` is given, exactly that.
void expect_run(const t::result& r, int status, const char* err = nullptr) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(t::told(r), "");
    if (err != nullptr) {
        EXPECT_EQ(r.err, err);
    }
}

const t::as nobody{65534, 65534, true};

// The nanoseconds of a stamp as the executable keeps them: Windows keeps
// stamps to 100 ns, the unit of its FILETIME.
long kept(long ns) { return t::windows() ? ns - ns % 100 : ns; }

// ---- What a rewrite does to the bytes and the stamp ----

struct Content {
    const char* label;
    std::string bytes;
};

class Rewrite : public testing::TestWithParam<Content> {};

TEST_P(Rewrite, BytesWithout1aStampKept) {
    t::tmpdir d;
    const std::string& in = GetParam().bytes;
    t::put(d / "F.TXT", in);
    // Stamps that the executable can keep: to the nanosecond, or in whole
    // 100 ns on Windows.
    const long ans = kept(111111111), mns = kept(123456789);
    t::stamp(d / "F.TXT", 1000000000, ans, 981173106, mns);

    expect_run(t::unctrlz({"F.TXT"}, d.path()), 0);

    struct stat st = t::lstat(d / "F.TXT");  // before a read moves the access time
    EXPECT_EQ(t::get(d / "F.TXT"), without1a(in));
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(st.st_mtim.tv_nsec, mns);
    // Under Wine a file that is only read has its access time moved by the
    // read (see Untouched below).
    if (!t::windows() || in.find('\x1a') != std::string::npos) {
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_atim.tv_nsec, ans);
    }
    EXPECT_EQ(t::names(d.path()), names{"F.TXT"});
}

std::string big() {
    // Several of the layer's transfers, with 0x1A on both sides of their
    // edges and a run of them across one.
    std::string s;
    for (int i = 0; s.size() < 400 * 1024; ++i) s += "line " + std::to_string(i) + "\r\n";
    for (std::size_t at : {std::size_t{0}, std::size_t{511}, std::size_t{512},
                           std::size_t{128 * 1024 - 1}, std::size_t{128 * 1024},
                           std::size_t{256 * 1024 - 3}})
        s[at] = '\x1a';
    for (std::size_t i = 256 * 1024 - 2; i < 256 * 1024 + 2; ++i) s[i] = '\x1a';
    return s + "\x1a";
}

// A file large enough (8 MiB or more) to be read ahead on a second thread,
// `size` bytes long, with 0x1A on both sides of transfer edges all through
// it, a run of them across the edge where the reader's slots come round
// again, and 0x1A as its last byte.
std::string large(std::size_t size) {
    const std::size_t block = 128 * 1024;
    std::string s;
    for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + "\r\n";
    s.resize(size);
    for (std::size_t k = 1; k * block < size; k += 7) {
        s[k * block - 1] = '\x1a';
        s[k * block] = '\x1a';
    }
    for (std::size_t i = 4 * block - 3; i < 4 * block + 3; ++i) s[i] = '\x1a';
    s[0] = '\x1a';
    s[size - 1] = '\x1a';
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Rewrite,
    testing::Values(Content{"empty", ""},
                    Content{"no_1a", "plain\r\nlines\n"},
                    Content{"single_1a_at_end", "text\r\n\x1a"},
                    Content{"in_the_middle", "a\x1a\r\n\x1a\x1a b"},
                    Content{"block_of_only_1a", std::string(512, '\x1a') + "x"},
                    Content{"exactly_512", std::string(511, 'y') + "\x1a"},
                    Content{"just_over_512", std::string(512, 'y') + "\x1a"},
                    Content{"binary", std::string("\0\x1a\xff\x1b\x19", 5)},
                    Content{"several_transfers", big()},
                    Content{"read_ahead", large(9 * 1024 * 1024 + 1000)},
                    Content{"read_ahead_whole_transfers", large(8 * 1024 * 1024)}),
    [](const testing::TestParamInfo<Content>& p) { return std::string(p.param.label); });

// ---- What the copy keeps besides bytes and stamp ----

TEST(Keeps, ModeOwnerGroupAndXattrs) {
    POSIX_ONLY("owners, groups, mode bits and extended attributes");
    NEED_ROOT();
    t::tmpdir d;
    t::put(d / "f", "a\x1a");
    ASSERT_EQ(::chown((d / "f").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod((d / "f").c_str(), 02751), 0);
    const char value[] = "kept";
    if (::setxattr((d / "f").c_str(), "user.note", value, 4, 0) != 0)
        GTEST_SKIP() << "no user xattrs on this file system";

    expect_run(t::unctrlz({"f"}, d.path()), 0);

    struct stat st = t::lstat(d / "f");
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 02751u);
    char got[16] = {};
    EXPECT_EQ(::getxattr((d / "f").c_str(), "user.note", got, sizeof got), 4);
    EXPECT_STREQ(got, "kept");
    EXPECT_EQ(t::get(d / "f"), "a");
}

TEST(Keeps, PrivateFileStaysPrivate) {
    POSIX_ONLY("mode bits (Wine makes them up from a DACL)");
    t::tmpdir d;
    t::put(d / "secret", "s\x1a");
    ASSERT_EQ(::chmod((d / "secret").c_str(), 0600), 0);
    ::umask(0);
    expect_run(t::unctrlz({"secret"}, d.path()), 0);
    ::umask(022);
    EXPECT_EQ(t::lstat(d / "secret").st_mode & 07777, 0600u);
}

// ---- Help and version: the only output, for one argument alone ----

// The text as a program reads it: on Windows, the C runtime writes each
// line end as CR LF.
std::string printed(const std::string& text) {
    std::string r;
    for (char c : text) {
        if (c == '\n' && t::windows()) r += '\r';
        r += c;
    }
    return r;
}

struct Ask {
    const char* label;
    std::vector<std::string> args;
    bool usage;  // else the version
};

void PrintTo(const Ask& c, std::ostream* os) { *os << c.label; }

class Help : public testing::TestWithParam<Ask> {};

TEST_P(Help, AnsweredOnStandardOutput) {
    const Ask& c = GetParam();
    t::tmpdir d;
    // A file of the word's name is not what the word alone means.
    for (const auto& a : c.args) t::put(d / a, "\x1a");

    const t::result r = t::unctrlz(c.args, d.path());

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.usage) {
        EXPECT_EQ(r.out.rfind(printed("Usage: unctrlz FILESPEC...\n"), 0), 0u) << r.out;
        // Written for the host: its status variable, its quotes.
        EXPECT_NE(r.out.find(t::windows() ? "%ERRORLEVEL%" : "$?"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(t::windows() ? "\"My Notes\\*.txt\"" : "'DOCS/*.TXT'"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find(t::windows() ? "'" : "%ERRORLEVEL%"), std::string::npos) << r.out;
        EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 12);
    } else {
        EXPECT_EQ(r.out, printed("unctrlz " UNCTRLZ_VERSION "\n"));
    }
    for (const auto& a : c.args) EXPECT_EQ(t::get(d / a), "\x1a") << a;
}

INSTANTIATE_TEST_SUITE_P(
    Words, Help,
    testing::Values(Ask{"help", {"--help"}, true}, Ask{"short_help", {"-h"}, true},
                    Ask{"version", {"--version"}, false}),
    [](const testing::TestParamInfo<Ask>& p) { return std::string(p.param.label); });

// Beside other arguments, or through a directory, the words are file
// specifications like any other.
TEST(Help, WordsBesideOthersOrWithADirectoryAreFiles) {
    t::tmpdir d;
    for (const char* n : {"--help", "-h", "--version", "a"}) t::put(d / n, "w\x1a");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"./--help"}, std::vector<std::string>{"./-h"},
          std::vector<std::string>{"./--version"}, std::vector<std::string>{"--help", "a"},
          std::vector<std::string>{"a", "-h"}, std::vector<std::string>{"--version", "--help"}}) {
        for (const char* n : {"--help", "-h", "--version", "a"}) t::put(d / n, "w\x1a");
        expect_run(t::unctrlz(args, d.path()), 0);
        for (const auto& a : args) EXPECT_EQ(t::get(d / a), "w") << a;
    }
    // Words that name no file fail like any argument that matches nothing.
    t::tmpdir empty;
    expect_run(t::unctrlz({"--help", "--version"}, empty.path()), 1,
               "unctrlz: --help: matches no file\nunctrlz: --version: matches no file\n");
    expect_run(t::unctrlz({"--HELP"}, empty.path()), 1, "unctrlz: --HELP: matches no file\n");
}

// ---- Which files the arguments name, and in which order ----

TEST(Arguments, PatternsAndPaths) {
    t::tmpdir d;
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / "sub/x.txt").c_str(), 0755), 0);
    for (const char* n : {"sub/A.TXT", "sub/b.txt", "sub/.c.txt", "sub/d.doc", "top.txt"})
        t::put(d / n, "z\x1a");
    // Wine shows a link as the file that it points to; on Windows one is a
    // reparse point, which the search skips.
    if (!t::windows()) {
        ASSERT_EQ(::symlink("A.TXT", (d / "sub/l.txt").c_str()), 0);
    }

    // A backslash separates too, and the directory may climb with `..`.
    expect_run(t::unctrlz({"sub\\*.txt", "sub/../*.TXT"}, d.path()), 0);

    EXPECT_EQ(t::get(d / "sub/A.TXT"), "z");
    EXPECT_EQ(t::get(d / "sub/b.txt"), "z");
    EXPECT_EQ(t::get(d / "top.txt"), "z");
    // A dot-file is hidden on POSIX only; Windows hides by the attribute.
    EXPECT_EQ(t::get(d / "sub/.c.txt"), t::windows() ? "z" : "z\x1a");
    EXPECT_EQ(t::get(d / "sub/d.doc"), "z\x1a");
    if (!t::windows()) {
        EXPECT_TRUE(S_ISLNK(t::lstat(d / "sub/l.txt").st_mode));
    }
    EXPECT_TRUE(S_ISDIR(t::lstat(d / "sub/x.txt").st_mode));
}

TEST(Arguments, DashIsAFileName) {
    t::tmpdir d;
    t::put(d / "-n", "q\x1a");
    expect_run(t::unctrlz({"-n"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "-n"), "q");
}

TEST(Arguments, NoneDoesNothing) {
    t::tmpdir d;
    t::put(d / "a", "\x1a");
    expect_run(t::unctrlz({}, d.path()), 0);
    EXPECT_EQ(t::get(d / "a"), "\x1a");
}

TEST(Arguments, UnmatchedArgumentFailsTheRunNotTheOthers) {
    t::tmpdir d;
    t::put(d / "a", "\x1a" "a");
    t::put(d / "b", "\x1a" "b");
    expect_run(t::unctrlz({"a", "nothing*", "A:b", "b"}, d.path()), 1,
               t::windows() ? nullptr
                            : "unctrlz: nothing*: matches no file\n"
                              "unctrlz: A:b: No such file or directory\n");
    EXPECT_EQ(t::get(d / "a"), "a");
    EXPECT_EQ(t::get(d / "b"), "b");
}

TEST(Arguments, SameFileTwiceKeepsItsStamp) {
    t::tmpdir d;
    t::put(d / "a", "x\x1a");
    t::stamp(d / "a", 5, 6, 7, 8);
    expect_run(t::unctrlz({"a", "A"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "a"), "x");
    EXPECT_EQ(t::lstat(d / "a").st_mtim.tv_sec, 7);
    EXPECT_EQ(t::lstat(d / "a").st_mtim.tv_nsec, kept(8));
}

// Fault: the second name of a file was left as it was, since the rename
// of the first had moved the change time that its copy's check compares.
TEST(Arguments, FileOfTwoNamesBothRewritten) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"*"}, std::vector<std::string>{"x", "y"}}) {
        t::tmpdir d;
        t::put(d / "x", "a\x1a");
        ASSERT_EQ(::link((d / "x").c_str(), (d / "y").c_str()), 0);
        expect_run(t::unctrlz(args, d.path()), 0);
        EXPECT_EQ(t::get(d / "x"), "a");
        EXPECT_EQ(t::get(d / "y"), "a");
        EXPECT_EQ(t::names(d.path()), (std::vector<std::string>{"x", "y"}));
    }
}

TEST(Arguments, LastMatchIsHandledFirst) {
    POSIX_ONLY("strace sees the renames of a Linux process, and Wine's server makes them");
    t::tmpdir d;
    for (const char* n : {"P", "Q", "R"}) t::put(d / n, "\x1a");
    t::tmpdir log;
    // LeakSanitizer cannot work under ptrace.
    t::result r = t::run({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq", "-e", "trace=rename,renameat2", "-o", log / "trace",
                          UNCTRLZ_EXE, "?", "P"},
                         d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(log / "trace");
    std::string line, order;
    while (std::getline(f, line))
        for (const char* n : {"\"P\"", "\"Q\"", "\"R\""})
            if (line.find(n) != std::string::npos) order += n[1];
    // P's second turn finds no 0x1A left, and leaves it as it is.
    EXPECT_EQ(order, "RQP");
}

TEST(Arguments, OutOfMemoryTouchesNothing) {
    POSIX_ONLY("the failing malloc() is preloaded into a Linux executable");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator cannot be preloaded over";
#endif
    t::tmpdir d;
    // The path of the second match needs 100 + 5 bytes: that allocation
    // fails, after the first match was already listed.
    const std::string longname(100, 'x');
    t::put(d / "a", "a\x1a");
    t::put(d / longname, "x\x1a");
    t::put(d / "b", "b\x1a");
    t::result r = t::run({"/usr/bin/env", "LD_PRELOAD=" FAILMALLOC_LIB, "FAILMALLOC_SIZE=105",
                          UNCTRLZ_EXE, "*", "b"},
                         d.path());
    expect_run(r, 1);
    EXPECT_EQ(t::get(d / "a"), "a\x1a");
    EXPECT_EQ(t::get(d / longname), "x\x1a");
    EXPECT_EQ(t::get(d / "b"), "b\x1a");
    EXPECT_EQ(t::names(d.path()), (names{"a", "b", longname}));
}

// ---- Names beyond ASCII: `?` takes a character, and case folds ----

struct Spelled {
    const char* label;
    std::string arg;
    int status;
    names rewritten;  // every other file stays as it was
};

void PrintTo(const Spelled& c, std::ostream* os) { *os << c.label; }

class BeyondAscii : public testing::TestWithParam<Spelled> {};

TEST_P(BeyondAscii, PatternTakesItsNames) {
    const Spelled& c = GetParam();
    t::tmpdir d;
    const names all = {"CAF\u00c9" "2.TXT", "a\u00e9" "b.txt", "caf\u00e9.txt", "stra\u00dfe.txt",
                       "\u00e9.txt", "\u0414\u041e\u041c.txt"};
    for (const auto& n : all) t::put(d / n, n + "\x1a");

    expect_run(t::unctrlz({c.arg}, d.path()), c.status);

    for (const auto& n : all) {
        const bool rewrite =
            std::find(c.rewritten.begin(), c.rewritten.end(), n) != c.rewritten.end();
        EXPECT_EQ(t::get(d / n), rewrite ? n : n + "\x1a") << n;
    }
    names want = all;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(t::names(d.path()), want);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BeyondAscii,
    testing::Values(
        Spelled{"qm_takes_a_whole_char", "?.txt", 0, {"\u00e9.txt"}},
        Spelled{"qm_takes_the_last_char", "caf?.txt", 0, {"caf\u00e9.txt"}},
        Spelled{"qm_takes_an_inner_char", "a?b.txt", 0, {"a\u00e9" "b.txt"}},
        Spelled{"two_qm_refuse_one_char", "a??b.txt", 1, {}},
        Spelled{"three_qm_take_up_to_three", "???.txt", 0,
                {"a\u00e9" "b.txt", "\u00e9.txt", "\u0414\u041e\u041c.txt"}},
        Spelled{"star_around_either_case", "*\u00c9*", 0,
                {"CAF\u00c9" "2.TXT", "a\u00e9" "b.txt", "caf\u00e9.txt", "\u00e9.txt"}},
        Spelled{"upper_case_name", "CAF\u00c9.TXT", 0, {"caf\u00e9.txt"}},
        Spelled{"lower_case_name", "caf\u00e9" "2.txt", 0, {"CAF\u00c9" "2.TXT"}},
        Spelled{"cyrillic_lower_case", "\u0434\u043e\u043c.TXT", 0, {"\u0414\u041e\u041c.txt"}},
        // Simple folding: the capital sharp s is the sharp s, and neither
        // is `ss`.
        Spelled{"capital_sharp_s", "STRA\u1e9e" "E.TXT", 0, {"stra\u00dfe.txt"}},
        Spelled{"sharp_s_is_not_ss", "STRASSE.TXT", 1, {}}),
    [](const testing::TestParamInfo<Spelled>& p) { return std::string(p.param.label); });

// A byte that is not UTF-8 is one character, and matches only itself.
TEST(BeyondAscii, ByteThatIsNotUtf8) {
    POSIX_ONLY("Windows names are UTF-16: none holds a byte that is not UTF-8");
    t::tmpdir d;
    // Latin-1's é, UTF-8's é, and the first byte of UTF-8's é alone.
    const names all = {"\xc3.txt", "\xc3\xa9.txt", "\xe9.txt", "\xff.txt"};
    for (const auto& n : all) t::put(d / n, "\x1a");
    auto left = [&] {
        names v;
        for (const auto& n : all)
            if (t::get(d / n) == "\x1a") v.push_back(n);
        return v;
    };

    expect_run(t::unctrlz({"\xe9.TXT"}, d.path()), 0);
    EXPECT_EQ(left(), (names{"\xc3.txt", "\xc3\xa9.txt", "\xff.txt"}));
    expect_run(t::unctrlz({"\xc3?.txt"}, d.path()), 0);
    EXPECT_EQ(left(), (names{"\xc3\xa9.txt", "\xff.txt"}));
    expect_run(t::unctrlz({"?.txt"}, d.path()), 0);
    EXPECT_EQ(left(), names{});
    EXPECT_EQ(t::names(d.path()), all);
}

// ---- A name without wildcards ----

// What a test needs to know of an entry to tell that it stayed as it was.
struct entry {
    ino_t ino;
    mode_t mode;
    long long msec;
    long mnsec;
    std::string data;  // a file's bytes, a link's target
};

std::map<std::string, entry> entries(const t::tmpdir& d) {
    std::map<std::string, entry> m;
    for (const auto& n : t::names(d.path())) {
        const struct stat st = t::lstat(d / n);
        entry e{st.st_ino, st.st_mode, static_cast<long long>(st.st_mtim.tv_sec),
                st.st_mtim.tv_nsec, ""};
        if (S_ISREG(st.st_mode)) {
            e.data = t::get(d / n);
        } else if (S_ISLNK(st.st_mode)) {
            char target[256];
            const ssize_t l = ::readlink((d / n).c_str(), target, sizeof target);
            if (l > 0) e.data.assign(target, static_cast<std::size_t>(l));
        }
        m[n] = e;
    }
    return m;
}

// Regular files with 0x1A, each holding its own name.
void files(const t::tmpdir& d, const names& v) {
    for (const auto& n : v) t::put(d / n, n + "\r\n\x1a");
}

struct Exact {
    const char* label;
    void (*scene)(const t::tmpdir& d);
    std::vector<std::string> args;
    int status;
    names rewritten;  // every other entry stays as it was
};

void PrintTo(const Exact& c, std::ostream* os) { *os << c.label; }

class ExactName : public testing::TestWithParam<Exact> {};

TEST_P(ExactName, TakesWhatTheNameNames) {
    const Exact& c = GetParam();
    t::tmpdir d;
    c.scene(d);
    const auto before = entries(d);
    if (t::windows()) {
        for (const auto& [n, e] : before) {
            if (S_ISLNK(e.mode)) POSIX_ONLY("links");
            for (const auto& [m, f] : before)
                if (m != n && strcasecmp(m.c_str(), n.c_str()) == 0)
                    POSIX_ONLY("names that differ in case alone");
        }
    }
    for (const auto& [n, e] : before)
        if (S_ISREG(e.mode)) t::stamp(d / n, 1000000000, 0, 981173106, kept(123456789));
    const auto was = entries(d);

    expect_run(t::unctrlz(c.args, d.path()), c.status);

    const auto now = entries(d);
    ASSERT_EQ(t::names(d.path()), [&] {
        names v;
        for (const auto& [n, e] : was) v.push_back(n);
        return v;
    }());
    for (const auto& [n, e] : was) {
        const entry& is = now.at(n);
        const bool rewrite =
            std::find(c.rewritten.begin(), c.rewritten.end(), n) != c.rewritten.end();
        EXPECT_EQ(is.mode, e.mode) << n;
        EXPECT_EQ(is.msec, e.msec) << n;
        EXPECT_EQ(is.mnsec, e.mnsec) << n;
        if (rewrite) {
            EXPECT_EQ(is.data, without1a(e.data)) << n;
        } else {
            EXPECT_EQ(is.ino, e.ino) << n << " is another file";
            EXPECT_EQ(is.data, e.data) << n;
        }
    }
}

void twins(const t::tmpdir& d) { files(d, {"a.txt", "A.TXT"}); }
void upper(const t::tmpdir& d) { files(d, {"TRIP.TXT"}); }
void cases(const t::tmpdir& d) { files(d, {"TRIP.TXT", "Trip.Txt"}); }
// What bears the exact name is no regular file; beside it, a file that
// a match regardless of case would take.
void exactdir(const t::tmpdir& d) {
    ASSERT_EQ(::mkdir((d / "x.txt").c_str(), 0755), 0);
    files(d, {"X.TXT"});
}
void exactlink(const t::tmpdir& d) {
    files(d, {"X.TXT", "target"});
    ASSERT_EQ(::symlink("target", (d / "x.txt").c_str()), 0);
}
void exactfifo(const t::tmpdir& d) {
    ASSERT_EQ(::mkfifo((d / "x.txt").c_str(), 0644), 0);
    files(d, {"X.TXT"});
}
void twinsbeyond(const t::tmpdir& d) { files(d, {"caf\u00e9.txt", "CAF\u00c9.TXT"}); }
void upperbeyond(const t::tmpdir& d) { files(d, {"\u0394\u0395\u039b\u03a4\u0391.TXT"}); }
void dotfile(const t::tmpdir& d) { files(d, {".env", "env"}); }
void dotupper(const t::tmpdir& d) { files(d, {".NOTES.TXT", "NOTES.TXT"}); }
void blanks(const t::tmpdir& d) { files(d, {"  a.txt", "a.txt"}); }

INSTANTIATE_TEST_SUITE_P(
    Names, ExactName,
    testing::Values(
        Exact{"exact_beside_its_case_twin", twins, {"a.txt"}, 0, {"a.txt"}},
        Exact{"upper_case_exact_beside_its_twin", twins, {"A.TXT"}, 0, {"A.TXT"}},
        Exact{"no_exact_file_then_regardless_of_case", upper, {"trip.txt"}, 0, {"TRIP.TXT"}},
        Exact{"no_exact_file_then_every_case", cases, {"trip.txt"}, 0, {"TRIP.TXT", "Trip.Txt"}},
        Exact{"directory_named_exactly", exactdir, {"x.txt"}, 1, {}},
        Exact{"symlink_named_exactly", exactlink, {"x.txt"}, 1, {}},
        Exact{"fifo_named_exactly", exactfifo, {"x.txt"}, 1, {}},
        Exact{"exact_beside_its_case_twin_beyond_ascii", twinsbeyond, {"caf\u00e9.txt"}, 0,
              {"caf\u00e9.txt"}},
        Exact{"no_exact_file_then_regardless_of_case_beyond_ascii", upperbeyond,
              {"\u03b4\u03b5\u03bb\u03c4\u03b1.txt"}, 0, {"\u0394\u0395\u039b\u03a4\u0391.TXT"}},
        Exact{"dot_file_named_exactly", dotfile, {".env"}, 0, {".env"}},
        Exact{"dot_file_regardless_of_case", dotupper, {".notes.txt"}, 0, {".NOTES.TXT"}},
        // Fault: leading blanks were skipped, so `  a.txt` rewrote a.txt
        // with exit 0, and ` *.txt` took every .txt.
        Exact{"leading_blanks_name_their_own_file", blanks, {"  a.txt"}, 0, {"  a.txt"}},
        Exact{"leading_blank_of_a_pattern", blanks, {" *.txt"}, 0, {"  a.txt"}},
        Exact{"leading_blanks_of_a_missing_name", upper, {"  TRIP.TXT"}, 1, {}}),
    [](const testing::TestParamInfo<Exact>& p) { return std::string(p.param.label); });

// Names as a shell's expansion and xargs -0 hand them over, each one
// exactly as the directory holds it.
struct Handing {
    const char* label;
    const char* script;  // run by sh, with the program as "$@"
};

void PrintTo(const Handing& h, std::ostream* os) { *os << h.label; }

class HandedOver : public testing::TestWithParam<Handing> {};

// Fault: `  a.txt`, handed over as it is, named a.txt, which the run
// then rewrote twice over, and left `  a.txt` with its 0x1A; exit 0.
TEST_P(HandedOver, EveryNameTakesItsOwnFile) {
    t::tmpdir d;
    files(d, {"  a.txt", "a.txt"});
    std::vector<std::string> argv{"/bin/sh", "-c", GetParam().script, "sh"};
    if (const char* w = std::getenv("UNCTRLZ_TEST_WRAPPER"); w != nullptr && *w != '\0')
        argv.push_back(w);
    argv.push_back(UNCTRLZ_EXE);
    expect_run(t::run(argv, d.path()), 0);
    for (const std::string n : {"  a.txt", "a.txt"}) EXPECT_EQ(t::get(d / n), n + "\r\n") << n;
    EXPECT_EQ(t::names(d.path()), (names{"  a.txt", "a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, HandedOver,
    testing::Values(Handing{"shell_expansion", "exec \"$@\" *.txt"},
                    Handing{"xargs_null_separated", "printf '%s\\0' *.txt | xargs -0 \"$@\""}),
    [](const testing::TestParamInfo<Handing>& p) { return std::string(p.param.label); });

// The same file named twice in one run is rewritten once: the second
// name finds it without 0x1A already.  It is put in place by one rename.
TEST(ExactName, SameFileTwiceIsRewrittenOnce) {
    POSIX_ONLY("strace sees the renames of a Linux process, and Wine's server makes them");
    t::tmpdir d, log;
    files(d, {"a.txt"});
    t::stamp(d / "a.txt", 1000000000, 0, 981173106, 123456789);
    const ino_t was = t::lstat(d / "a.txt").st_ino;
    // LeakSanitizer cannot work under ptrace.
    t::result r = t::run({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f",
                          "-qq", "-e", "trace=rename,renameat,renameat2", "-o", log / "trace",
                          UNCTRLZ_EXE, "a.txt", "./a.txt"},
                         d.path());
    expect_run(r, 0);
    EXPECT_EQ(t::get(d / "a.txt"), "a.txt\r\n");
    const struct stat st = t::lstat(d / "a.txt");
    EXPECT_NE(st.st_ino, was);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(t::names(d.path()), names{"a.txt"});
    std::ifstream f(log / "trace");
    std::string line;
    int renames = 0;
    while (std::getline(f, line)) renames += line.find("a.txt\"") != std::string::npos;
    EXPECT_EQ(renames, 1);
}

// ---- Files that are left as they were ----

// Where copies are made without a name (here, on Linux and on Windows), a
// `utodc` is nobody's business but the user's, and the file beside it is
// rewritten; where the copy must bear that name (FAT), it is in the way.
TEST(LeftAlone, ExistingWorkingFileIsNeverTouched) {
    t::tmpdir d;
    t::put(d / "utodc", "the user's own");
    t::put(d / "elsewhere", "outside");
    t::put(d / "a.txt", "a\x1a");
    expect_run(t::unctrlz({"a.txt"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "a.txt"), "a");
    EXPECT_EQ(t::get(d / "utodc"), "the user's own");

    // Nor a planted link, to a file or to nowhere.
    ASSERT_EQ(::unlink((d / "utodc").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", (d / "utodc").c_str()), 0);
    t::put(d / "a.txt", "a\x1a");
    expect_run(t::unctrlz({"a.txt"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "elsewhere"), "outside");
    EXPECT_TRUE(S_ISLNK(t::lstat(d / "utodc").st_mode));
    ASSERT_EQ(::unlink((d / "utodc").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (d / "utodc").c_str()), 0);
    t::put(d / "a.txt", "a\x1a");
    expect_run(t::unctrlz({"a.txt"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "a.txt"), "a");
    EXPECT_EQ(t::names(d.path()), (names{"a.txt", "elsewhere", "utodc"}));
}

// ---- What a stopped run left under a working name ----
//
// A run that is killed while a copy bears its working name leaves it
// there; the name says which run made it, for which file, who the old
// file and the copy are, and what stamp and lengths they had.  Each case
// makes such a state by hand, with the program's own working name, made
// by a process that then ends, as the killed run did: the working name is
// `was` ("copy": the stripped copy; "old": the old file, swapped out;
// "other": a file of the user's that is neither), and `a` holds the other
// one of the two, or nothing.

struct Leftover {
    const char* label;
    const char* atname;   // what `a` holds: "old", "copy", or "gone"
    const char* was;      // what the working name is
    std::string written;  // appended to the working name's file after the swap
    std::string wrote;    // appended to `a` after the swap
    bool foreign;         // the working name's file belongs to another user
    int status;
    std::string a;        // `a` afterwards ("" where it is gone)
    bool workleft;        // the working name is still there, as it was
};

void PrintTo(const Leftover& c, std::ostream* os) { *os << c.label; }

// What `what` gives in a child process, which has ended once this returns:
// a name that it made is of a run that surely ended.
std::string inchild(const std::function<std::string()>& what) {
    int p[2];
    if (::pipe(p) != 0) return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string w = what();
        (void)!::write(p[1], w.data(), w.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string w;
    char buf[256];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) w.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return w;
}

// The working name that a run that has ended made for the copy `copy` of
// the file `old` of `dir`, to take the name `name`.
std::string deadworkname(const std::string& dir, const char* name, const char* old, const char* copy) {
    return inchild([&] {
        char w[worknamemax] = "";
        const int d = dos::opendir(dir.c_str());
        const int sf = dos::open(d, old, dos::rdonly);
        const int df = dos::open(d, copy, dos::rdonly);
        dos::ftime ft;
        if (d >= 0 && sf >= 0 && df >= 0 && dos::getftime(sf, &ft) == 0)
            (void)workname(w, d, name, sf, df, dos::filelength(sf), dos::filelength(df), ft);
        return std::string(w);
    });
}

class Leftovers : public testing::TestWithParam<Leftover> {};

TEST_P(Leftovers, NextRunDoesItsWorkOrLeavesWhatMayBeTheOnlyCopy) {
    POSIX_ONLY("working names of their own are made only where a file can be made without a name");
    const Leftover& c = GetParam();
    if (c.foreign) NEED_ROOT();
    t::tmpdir d;
    const std::string old = "line\r\n\x1a", copy = "line\r\n";
    t::put(d / "o", old);
    t::put(d / "c", copy);
    for (const char* n : {"o", "c"}) t::stamp(d / n, 5, 0, 981173106, 123456789);
    const std::string w = deadworkname(d.path(), "a", "o", "c");
    ASSERT_TRUE(isworkname(w.c_str())) << w;
    ASSERT_FALSE(workalive(w.c_str())) << w;
    const std::string was = c.was;
    const std::string at = c.atname;
    ASSERT_EQ(::rename((d / (was == "old" ? "o" : "c")).c_str(), (d / w).c_str()), 0);
    if (was == "other") {
        ASSERT_EQ(::unlink((d / w).c_str()), 0);
        t::put(d / w, "the user's own");
    }
    if (c.foreign) {
        ASSERT_EQ(::chown((d / w).c_str(), nobody.uid, nobody.gid), 0);
    }
    if (at != "gone") {
        ASSERT_EQ(::rename((d / (at == "old" ? "o" : "c")).c_str(), (d / "a").c_str()), 0);
    }
    for (const char* n : {"o", "c"}) (void)::unlink((d / n).c_str());
    auto append = [](const std::string& path, const std::string& s) {
        if (s.empty()) return;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
        ::close(fd);
    };
    append(d / w, c.written);
    append(d / "a", c.wrote);
    const std::string workbefore = t::get(d / w);

    expect_run(t::unctrlz({"*"}, d.path()), c.status);
    if (c.a.empty()) {
        EXPECT_EQ(::access((d / "a").c_str(), F_OK), -1);
    } else {
        EXPECT_EQ(t::get(d / "a"), c.a);
    }
    if (c.workleft) {
        EXPECT_EQ(t::get(d / w), workbefore);
    } else {
        EXPECT_EQ(::access((d / w).c_str(), F_OK), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Working, Leftovers,
    testing::Values(
        // Stopped before the swap: the copy goes, and the file is rewritten.
        Leftover{"copy_before_the_swap", "old", "copy", "", "", false, 0, "line\r\n", false},
        // Stopped after it: the old file goes.
        Leftover{"old_file_after_the_swap", "copy", "old", "", "", false, 0, "line\r\n", false},
        // A writer reached the old file after the swap: it takes its name
        // back, and is rewritten with what was written.
        Leftover{"old_file_written_after_the_swap", "copy", "old", "more\x1a", "", false, 0,
                 "line\r\nmore", false},
        // Only the file under its name was written: the old file goes.
        Leftover{"copy_written_after_the_swap", "copy", "old", "", "more", false, 0,
                 "line\r\nmore", false},
        // Fault: both were written after the swap, and the cleanup swapped
        // the old file back and deleted the copy with what was written to it.
        Leftover{"both_written_after_the_swap", "copy", "old", "one\x1a", "two", false, 0,
                 "line\r\ntwo", true},
        // The file's name is gone: the working name may hold the only copy
        // left, and `*` matches nothing else.
        Leftover{"copy_whose_file_is_gone", "gone", "copy", "", "", false, 1, "", true},
        Leftover{"old_file_whose_copy_is_gone", "gone", "old", "", "", false, 1, "", true},
        // Not one of the two files that the name tells of: somebody's own,
        // which may bear the number of one of them.
        Leftover{"a_users_own_file", "old", "other", "", "", false, 0, "line\r\n", true},
        // Fault: another user's file under the working name took the
        // file's name.
        Leftover{"another_users_file", "copy", "old", "more\x1a", "", true, 0, "line\r\n", true}),
    [](const testing::TestParamInfo<Leftover>& p) { return std::string(p.param.label); });

// A working name of a run that still runs is that run's: it stays, and
// the files beside it are rewritten.
TEST(Leftovers, ThoseOfARunningRunStay) {
    POSIX_ONLY("working names of their own are made only where a file can be made without a name");
    t::tmpdir d;
    t::put(d / "o", "o\x1a");
    t::put(d / "c", "o");
    char w[worknamemax];
    const int dir = dos::opendir(d.path().c_str());
    const int sf = dos::open(dir, "o", dos::rdonly), df = dos::open(dir, "c", dos::rdonly);
    ASSERT_GE(sf, 0);
    ASSERT_GE(df, 0);
    dos::ftime ft;
    ASSERT_EQ(dos::getftime(sf, &ft), 0);
    ASSERT_TRUE(workname(w, dir, "o", sf, df, 2, 1, ft));
    (void)dos::close(sf);
    (void)dos::close(df);
    (void)dos::closedir(dir);
    ASSERT_EQ(::rename((d / "c").c_str(), (d / w).c_str()), 0);
    expect_run(t::unctrlz({"o"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "o"), "o");
    EXPECT_EQ(t::names(d.path()), (names{w, "o"}));
}

// ---- Copies that bore a working name from the start ----
//
// Where the file system makes no file without a name (FAT, exFAT, FUSE),
// the copy is made under a working name of its run; a run stopped before
// the copy took its file's name leaves it, and the next run removes it,
// but only where nothing else can be lost with it.

// A working name that a run that has ended made for a copy of `name` in
// `dir`.
std::string deadcopyname(const std::string& dir, const char* name) {
    return inchild([&] {
        char w[worknamemax] = "";
        const int d = dos::opendir(dir.c_str());
        if (d >= 0) copyname(w, d, name);
        return std::string(w);
    });
}

struct Unmade {
    const char* label;
    bool root;                 // needs root
    bool filethere;            // the file it was made for is there, with a 0x1A
    const char* bearer;        // what bears the name: "copy", "nobodys", "link"
    int status;
    bool workleft;
};

void PrintTo(const Unmade& c, std::ostream* os) { *os << c.label; }

class Unmades : public testing::TestWithParam<Unmade> {};

TEST_P(Unmades, NextRunRemovesOnlyWhatCanGoWithNothingLost) {
    POSIX_ONLY("such copies are left only where a file can be made without a name");
    const Unmade& c = GetParam();
    if (c.root) NEED_ROOT();
    t::tmpdir d;
    const std::string w = deadcopyname(d.path(), "a");
    ASSERT_TRUE(isworkname(w.c_str())) << w;
    ASSERT_FALSE(workalive(w.c_str())) << w;
    if (c.filethere) t::put(d / "a", "line\r\n\x1a");
    const std::string bearer = c.bearer;
    t::put(d / (bearer == "link" ? "keep" : w), "line\r\n");
    if (bearer == "link") {
        ASSERT_EQ(::link((d / "keep").c_str(), (d / w).c_str()), 0);
    }
    if (bearer == "nobodys") {
        ASSERT_EQ(::chown((d / w).c_str(), nobody.uid, nobody.gid), 0);
    }

    expect_run(t::unctrlz({"*"}, d.path()), c.status);
    if (c.filethere) {
        EXPECT_EQ(t::get(d / "a"), "line\r\n");
    }
    EXPECT_EQ(::access((d / w).c_str(), F_OK) == 0, c.workleft);
    if (c.workleft) {
        EXPECT_EQ(t::get(d / w), "line\r\n");
    }
    if (bearer == "link") {
        EXPECT_EQ(t::get(d / "keep"), "line\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Working, Unmades,
    testing::Values(
        // Fault: a kill while the copy bore the one working name `utodc`
        // left it there, and every later run in the directory left its
        // files as they were.
        Unmade{"copy_beside_its_file", false, true, "copy", 0, false},
        // The file's name is gone: the copy may be all that is left of it,
        // and `*` matches nothing else.
        Unmade{"copy_whose_file_is_gone", false, false, "copy", 1, true},
        // Made by somebody else, or another name of a file that has one:
        // neither is a copy that this user's run left.
        Unmade{"another_users_file", true, true, "nobodys", 0, true},
        Unmade{"another_name_of_a_file", false, true, "link", 0, true}),
    [](const testing::TestParamInfo<Unmade>& p) { return std::string(p.param.label); });

TEST(LeftAlone, FileNamedLikeTheWorkingFile) {
    t::tmpdir d;
    t::put(d / "utodc", "u\x1a");
    expect_run(t::unctrlz({"*"}, d.path()), 1,
               "unctrlz: utodc: the working name of older versions; left as it was\n");
    EXPECT_EQ(t::get(d / "utodc"), "u\x1a");
    EXPECT_EQ(t::names(d.path()), names{"utodc"});
}

// Nor in another case, even where it is named itself: on a file system
// that tells case from case too, since the same name is that file on one
// that does not.  The file beside it is rewritten all the same.
class WorkingName : public testing::TestWithParam<const char*> {};

TEST_P(WorkingName, InAnyCaseIsNeverRewritten) {
    const std::string name = GetParam();
    t::tmpdir d;
    t::put(d / name, "the user's own\x1a");
    t::put(d / "a.txt", "a\x1a");

    expect_run(t::unctrlz({"*"}, d.path()), 1);
    expect_run(t::unctrlz({name}, d.path()), 1);

    EXPECT_EQ(t::get(d / name), "the user's own\x1a");
    EXPECT_EQ(t::get(d / "a.txt"), "a");
    EXPECT_EQ(t::names(d.path()), (names{name, "a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(LeftAlone, WorkingName, testing::Values("UTODC", "Utodc"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

TEST(LeftAlone, ReadOnlyFileForAnUnprivilegedUser) {
    POSIX_ONLY("users");
    NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
    t::put(d / "ro.txt", "r\x1a");
    t::put(d / "rw.txt", "w\x1a");
    for (const char* n : {"ro.txt", "rw.txt"})
        ASSERT_EQ(::chown((d / n).c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(::chmod((d / "ro.txt").c_str(), 0444), 0);

    expect_run(t::unctrlz({"*.txt"}, d.path(), nobody), 1, "unctrlz: ro.txt: Permission denied\n");

    EXPECT_EQ(t::get(d / "ro.txt"), "r\x1a");
    EXPECT_EQ(t::lstat(d / "ro.txt").st_mode & 07777, 0444u);
    EXPECT_EQ(t::get(d / "rw.txt"), "w");
    EXPECT_EQ(t::names(d.path()), (names{"ro.txt", "rw.txt"}));
}

TEST(LeftAlone, AnotherUsersFileKeepsItsOwner) {
    POSIX_ONLY("users");
    NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
    t::put(d / "root.txt", "r\x1a");
    ASSERT_EQ(::chmod((d / "root.txt").c_str(), 0666), 0);
    // The copy could only be nobody's: the file stays root's, unchanged.
    expect_run(t::unctrlz({"root.txt"}, d.path(), nobody), 1,
               "unctrlz: root.txt: Operation not permitted\n");
    EXPECT_EQ(t::get(d / "root.txt"), "r\x1a");
    EXPECT_EQ(t::lstat(d / "root.txt").st_uid, 0u);
    EXPECT_EQ(t::names(d.path()), names{"root.txt"});
}

TEST(LeftAlone, DirectoryTheUserMayNotWrite) {
    POSIX_ONLY("users");
    NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    t::put(d / "a.txt", "a\x1a");
    ASSERT_EQ(::chown((d / "a.txt").c_str(), nobody.uid, nobody.gid), 0);
    expect_run(t::unctrlz({"a.txt"}, d.path(), nobody), 1, "unctrlz: a.txt: Permission denied\n");
    EXPECT_EQ(t::get(d / "a.txt"), "a\x1a");
}

// ---- What a failure says ----

struct Failure {
    const char* label;
    std::function<void(const t::tmpdir&)> make;
    names args;
    const char* err;  // what the run tells: all of it
    bool asnobody = false;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.label; }

class Told : public testing::TestWithParam<Failure> {};

// Each failure is one line, `unctrlz: NAME: REASON`, the name as typed
// where nothing matched, else as found; the files that could be done are.
TEST_P(Told, OneLineForEachFailure) {
    POSIX_ONLY("the system's words for its errors differ");
    const Failure& c = GetParam();
    if (c.asnobody) NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
    t::put(d / "A.TXT", "a\x1a");
    if (c.asnobody) {
        ASSERT_EQ(::chown((d / "A.TXT").c_str(), nobody.uid, nobody.gid), 0);
    }
    c.make(d);
    names args = c.args;
    args.push_back("A.TXT");
    expect_run(t::unctrlz(args, d.path(), c.asnobody ? nobody : t::as{}), 1, c.err);
    EXPECT_EQ(t::get(d / "A.TXT"), "a");
}

void unreadable(const std::string& path) {
    t::put(path, "u\x1a");
    ASSERT_EQ(::chown(path.c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Told,
    testing::Values(
        Failure{"no_match", [](const t::tmpdir&) {}, {"NOPE.TXT", "*.ZZZ"},
                "unctrlz: NOPE.TXT: matches no file\nunctrlz: *.ZZZ: matches no file\n"},
        Failure{"missing_directory", [](const t::tmpdir&) {}, {"nodir/*.TXT"},
                "unctrlz: nodir/*.TXT: No such file or directory\n"},
        Failure{"a_directory",
                [](const t::tmpdir& d) { ASSERT_EQ(::mkdir((d / "DOCS").c_str(), 0755), 0); },
                {"DOCS"}, "unctrlz: DOCS: Is a directory\n"},
        Failure{"hidden_dot_file_named_by_a_pattern",
                [](const t::tmpdir& d) { t::put(d / ".B.TXT", "b\x1a"); }, {"*.B.TXT"},
                "unctrlz: *.B.TXT: matches no file\n"},
        Failure{"unreadable", [](const t::tmpdir& d) { unreadable(d / "B.TXT"); }, {"B.TXT"},
                "unctrlz: B.TXT: Permission denied\n", true},
        Failure{"unreadable_in_a_subdirectory",
                [](const t::tmpdir& d) {
                    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0777), 0);
                    unreadable(d / "sub/B.TXT");
                },
                {"sub/*"}, "unctrlz: sub/B.TXT: Permission denied\n", true},
        Failure{"newline_and_other_bytes_quoted",
                [](const t::tmpdir& d) { unreadable(d / "new\nline\xe9.txt"); }, {"new*"},
                "unctrlz: 'new'$'\\n''line'$'\\351''.txt': Permission denied\n", true}),
    [](const testing::TestParamInfo<Failure>& i) { return std::string(i.param.label); });

// A writer that holds the file open keeps it as it is, and says so.
TEST(Messages, FileThatAnotherProgramWrites) {
    POSIX_ONLY("leases");
    t::tmpdir d;
    t::put(d / "held.txt", "h\x1a");
    const int fd = ::open((d / "held.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    expect_run(t::unctrlz({"held.txt"}, d.path()), 1,
               "unctrlz: held.txt: another program is writing it; left as it was\n");
    ::close(fd);
    EXPECT_EQ(t::get(d / "held.txt"), "h\x1a");
}

// Whatever became of the standard error, the run does the same.
TEST(Messages, StandardErrorClosedFullOrGoneChangesNothing) {
    POSIX_ONLY("shell redirections");
    for (const char* how : {"closed", "full", "gone"}) {
        SCOPED_TRACE(how);
        t::tmpdir d;
        t::put(d / "A.TXT", "a\x1a");
        t::put(d / "B.TXT", "b\x1a");
        const names args{"A.TXT", "NOPE.TXT", "B.TXT"};
        int status = -1;
        if (std::string(how) == "gone") {
            int p[2];
            ASSERT_EQ(::pipe(p), 0);
            ::close(p[0]);
            std::FILE* err = ::fdopen(p[1], "w");
            std::FILE* out = std::tmpfile();
            std::vector<std::string> argv{UNCTRLZ_EXE};
            argv.insert(argv.end(), args.begin(), args.end());
            const pid_t pid = t::spawn(argv, d.path(), {}, out, err);
            std::fclose(err);
            std::fclose(out);
            int ws;
            ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        } else {
            std::vector<std::string> argv{"/bin/sh", "-c",
                                          std::string("exec \"$0\" \"$@\" ") +
                                              (std::string(how) == "closed" ? "2>&-" : "2>/dev/full"),
                                          UNCTRLZ_EXE};
            argv.insert(argv.end(), args.begin(), args.end());
            status = t::run(argv, d.path()).status;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(t::get(d / "A.TXT"), "a");
        EXPECT_EQ(t::get(d / "B.TXT"), "b");
        EXPECT_EQ(t::names(d.path()), (names{"A.TXT", "B.TXT"}));
    }
}

// A run shared among processes tells each failure once, each line whole.
TEST(Messages, SharedRunTellsEachFailureOnce) {
    POSIX_ONLY("users");
    NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chown(d.path().c_str(), nobody.uid, nobody.gid), 0);
    std::set<std::string> bad;
    for (int i = 0; i < 2000; ++i) {
        char n[16];
        std::snprintf(n, sizeof n, "f%04d.txt", i);
        t::put(d / n, "x\x1a");
        ASSERT_EQ(::chown((d / n).c_str(), nobody.uid, nobody.gid), 0);
        if (i % 20 == 7) {
            ASSERT_EQ(::chmod((d / n).c_str(), 0), 0);
            bad.insert(n);
        }
    }
    const t::result r = t::unctrlz({"*.txt", "NOPE"}, d.path(), nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(t::told(r), "");
    std::set<std::string> named;
    std::istringstream lines(r.err);
    int nomatch = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l == "unctrlz: NOPE: matches no file") {
            ++nomatch;
            continue;
        }
        const std::string tail = ": Permission denied";
        ASSERT_EQ(l.rfind("unctrlz: ", 0), 0u) << l;
        ASSERT_GT(l.size(), tail.size());
        ASSERT_EQ(l.substr(l.size() - tail.size()), tail) << l;
        EXPECT_TRUE(named.insert(l.substr(9, l.size() - 9 - tail.size())).second) << l;
    }
    EXPECT_EQ(nomatch, 1);
    EXPECT_EQ(named, bad);
    EXPECT_EQ(t::get(d / "f0000.txt"), "x");
}

// ---- Files without 0x1A: left exactly as they are, and done ----

struct Clean {
    const char* label;
    std::string bytes;
    // Sets the scene in `d` around the file `F`; false skips the case.
    void (*scene)(const t::tmpdir& d);
    bool asnobody;
    bool atimekept;  // the host lets the reader keep it (owner, or root)
};

void PrintTo(const Clean& c, std::ostream* os) { *os << c.label; }

class Untouched : public testing::TestWithParam<Clean> {};

TEST_P(Untouched, SameInodeCtimeLinksAndBytesExitZero) {
    const Clean& c = GetParam();
    if (c.asnobody) {
        POSIX_ONLY("users");
        NEED_ROOT();
    }
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
    t::put(d / "F", c.bytes);
    ASSERT_EQ(::link((d / "F").c_str(), (d / "G").c_str()), 0);
    c.scene(d);
    t::stamp(d / "F", 1000000000, 111111111, 981173106, 123456789);
    const std::vector<std::string> before = t::names(d.path());
    const struct stat was = t::lstat(d / "F");

    expect_run(t::unctrlz({"F"}, d.path(), c.asnobody ? nobody : t::as{}), 0);

    const struct stat now = t::lstat(d / "F");
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(now.st_ctim.tv_sec, was.st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(now.st_mtim.tv_nsec, 123456789);
    // Under Wine every read moves the access time: the Windows way to keep
    // it (a last-access time of all ones for the handle) does not reach
    // Linux.
    if (c.atimekept && !t::windows()) {
        EXPECT_EQ(now.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(now.st_atim.tv_nsec, 111111111);
    }
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(t::names(d.path()), before);
    EXPECT_TRUE(t::get(d / "F") == c.bytes);
}

void nothing(const t::tmpdir&) {}
void readonly(const t::tmpdir& d) { ASSERT_EQ(::chmod((d / "F").c_str(), 0444), 0); }
void workfilethere(const t::tmpdir& d) { t::put(d / "utodc", "the user's own"); }
void nobodys(const t::tmpdir& d) {
    ASSERT_EQ(::chown((d / "F").c_str(), nobody.uid, nobody.gid), 0);
    readonly(d);
}
void rootsreadable(const t::tmpdir& d) { ASSERT_EQ(::chmod((d / "F").c_str(), 0644), 0); }

// A file of several transfers and one large enough to be searched by
// several threads.
std::string lines(std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + "\r\n";
    s.resize(size);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Untouched,
    testing::Values(Clean{"plain", "plain\r\nlines\n", nothing, false, true},
                    Clean{"empty", "", nothing, false, true},
                    Clean{"several_transfers", lines(300 * 1024), nothing, false, true},
                    Clean{"searched_by_threads", lines(10 * 1024 * 1024), nothing, false, true},
                    // It already is what a rewrite would make.
                    Clean{"read_only", "ro\n", readonly, false, true},
                    Clean{"beside_a_working_file", "w\n", workfilethere, false, true},
                    Clean{"read_only_for_its_owner", "mine\n", nobodys, true, true},
                    // Not the reader's own: the host may move its access time.
                    Clean{"another_users", "root's\n", rootsreadable, true, false}),
    [](const testing::TestParamInfo<Clean>& p) { return std::string(p.param.label); });

TEST(Untouched, NamedLikeTheWorkingFile) {
    t::tmpdir d;
    t::put(d / "utodc", "clean\n");
    expect_run(t::unctrlz({"utodc"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "utodc"), "clean\n");
}

TEST(Untouched, DoesNotHideAFileLeftAsItWas) {
    POSIX_ONLY("users");
    NEED_ROOT();
    t::tmpdir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
    t::put(d / "clean.txt", "c\n");
    t::put(d / "ro.txt", "r\x1a");
    for (const char* n : {"clean.txt", "ro.txt"}) {
        ASSERT_EQ(::chown((d / n).c_str(), nobody.uid, nobody.gid), 0);
        ASSERT_EQ(::chmod((d / n).c_str(), 0444), 0);
    }
    expect_run(t::unctrlz({"*.txt"}, d.path(), nobody), 1);
    EXPECT_EQ(t::get(d / "ro.txt"), "r\x1a");
}

// ---- A real FAT file system ----

class Fat : public testing::Test {
protected:
    void SetUp() override {
        POSIX_ONLY("FAT through FUSE is a Linux mount");
        NEED_ROOT();
        for (const char* tool : {"/sbin/mkfs.fat", "/usr/bin/fusefat", "/bin/fusermount"}) {
            if (::access(tool, X_OK) != 0) {
                if (std::getenv("CI") != nullptr) FAIL() << tool << " missing";
                GTEST_SKIP() << tool << " missing";
            }
        }
        img = work / "fat.img";
        mnt = work / "mnt";
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        ASSERT_EQ(t::run({"/usr/bin/truncate", "-s", "8M", img}, work.path()).status, 0);
        t::result r = t::run({"/sbin/mkfs.fat", img}, work.path());
        ASSERT_EQ(r.status, 0) << r.err;
        r = t::run({"/usr/bin/fusefat", "-o", "rw+", img, mnt}, work.path());
        ASSERT_EQ(r.status, 0) << r.err;
        mounted = true;
    }
    void TearDown() override {
        if (mounted) t::run({"/bin/fusermount", "-u", mnt}, work.path());
    }
    t::tmpdir work;
    std::string img, mnt;
    bool mounted = false;
};

TEST_F(Fat, RewritesOnAFatImage) {
    t::put(mnt + "/LETTER.TXT", "Dear\r\n\x1a");
    t::put(mnt + "/TAXES.TXT", "1\x1a" "2\r\n");
    t::stamp(mnt + "/LETTER.TXT", 981173106, 0, 981173106, 0);

    expect_run(t::unctrlz({"*.txt"}, mnt), 0);

    EXPECT_EQ(t::get(mnt + "/LETTER.TXT"), "Dear\r\n");
    EXPECT_EQ(t::get(mnt + "/TAXES.TXT"), "12\r\n");
    EXPECT_EQ(t::lstat(mnt + "/LETTER.TXT").st_mtim.tv_sec, 981173106);
    EXPECT_EQ(t::names(mnt), (names{"LETTER.TXT", "TAXES.TXT"}));
}

// ---- A name typed in another case than the file's own ----
//
// Where the file system finds a name regardless of its case, a file named
// in another case is found, and keeps its own name: renamed under the name
// as typed, `PHONES.TXT` became `phones.txt`.

struct CaseFs {
    const char* label;
    const char* mkfs;
    std::vector<std::string> mount;  // followed by the device and the directory
    bool loop;                       // the driver wants a block device (a loop device over the image)
};
void PrintTo(const CaseFs& c, std::ostream* os) { *os << c.label; }

class CaseKept : public testing::TestWithParam<CaseFs> {
protected:
    void SetUp() override {
        POSIX_ONLY("FUSE is a Linux mount");
        NEED_ROOT();
        const CaseFs& fs = GetParam();
        for (const std::string& tool : {std::string(fs.mkfs), fs.mount[0], std::string("/bin/fusermount"),
                                        std::string("/sbin/losetup")}) {
            if (::access(tool.c_str(), X_OK) != 0) {
                if (std::getenv("CI") != nullptr) FAIL() << tool << " missing";
                GTEST_SKIP() << tool << " missing";
            }
        }
        const std::string img = work / "fs.img";
        mnt = work / "mnt";
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        ASSERT_EQ(t::run({"/usr/bin/truncate", "-s", "8M", img}, work.path()).status, 0);
        t::result r = t::run({fs.mkfs, img}, work.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::string dev = img;
        if (fs.loop) {
            r = t::run({"/sbin/losetup", "-f", "--show", img}, work.path());
            ASSERT_EQ(r.status, 0) << r.err;
            loopdev = r.out.substr(0, r.out.find('\n'));
            dev = loopdev;
        }
        std::vector<std::string> mount = fs.mount;
        mount.push_back(dev);
        mount.push_back(mnt);
        r = t::run(mount, work.path());
        ASSERT_EQ(r.status, 0) << r.err;
        mounted = true;
    }
    void TearDown() override {
        if (mounted) t::run({"/bin/fusermount", "-u", mnt}, work.path());
        if (!loopdev.empty()) t::run({"/sbin/losetup", "-d", loopdev}, work.path());
    }
    t::tmpdir work;
    std::string mnt, loopdev;
    bool mounted = false;
};

// Files in `root` named in another case than their own, the first alone
// and the others in one run, as xargs hands them on; `docs` is how the
// folder DOCS is typed.
void keepsowncase(const std::string& root, const std::string& docs) {
    ASSERT_EQ(::mkdir((root + "/DOCS").c_str(), 0755), 0);
    const struct {
        const char* own;
        std::string typed;
    } files[] = {{"PHONES.TXT", "phones.txt"}, {"Mixed.Txt", "MIXED.TXT"},  {"lower.txt", "Lower.TXT"},
                 {"SAME.TXT", "SAME.TXT"},     {"DOCS/LETTER.TXT", docs + "/letter.txt"}};
    for (const auto& f : files) t::put(root + "/" + f.own, std::string(f.own) + "\r\n\x1a");

    expect_run(t::unctrlz({files[0].typed}, root), 0);
    std::vector<std::string> rest;
    for (const auto& f : files) rest.push_back(f.typed);
    rest.erase(rest.begin());
    expect_run(t::unctrlz(rest, root), 0);

    for (const auto& f : files) EXPECT_EQ(t::get(root + "/" + f.own), std::string(f.own) + "\r\n") << f.own;
    EXPECT_EQ(t::names(root), (names{"DOCS", "Mixed.Txt", "PHONES.TXT", "SAME.TXT", "lower.txt"}));
    EXPECT_EQ(t::names(root + "/DOCS"), (names{"LETTER.TXT"}));
}

TEST_P(CaseKept, FileKeepsItsOwnName) { keepsowncase(mnt, "docs"); }

// Where the directory tells case apart, the name is found by a match
// regardless of case; on Windows, by the system, which does not.
TEST(CaseKept, FileKeepsItsOwnNameInAnyDirectory) {
    t::tmpdir d;
    keepsowncase(d.path(), "DOCS");
}

INSTANTIATE_TEST_SUITE_P(Fuse, CaseKept,
                         testing::Values(CaseFs{"fusefat", "/sbin/mkfs.fat", {"/usr/bin/fusefat", "-o", "rw+"}, false},
                                         CaseFs{"exfat_fuse", "/sbin/mkfs.exfat", {"/sbin/mount.exfat-fuse"}, true}),
                         [](const auto& i) { return std::string(i.param.label); });

// ---- A real NTFS file system, through ntfs-3g ----

class Ntfs : public testing::Test {
protected:
    void SetUp() override {
        POSIX_ONLY("NTFS through FUSE is a Linux mount");
        NEED_ROOT();
        for (const char* tool : {"/sbin/mkntfs", "/bin/ntfs-3g", "/bin/fusermount"}) {
            if (::access(tool, X_OK) != 0) {
                if (std::getenv("CI") != nullptr) FAIL() << tool << " missing";
                GTEST_SKIP() << tool << " missing";
            }
        }
        const std::string img = work / "ntfs.img";
        mnt = work / "mnt";
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        ASSERT_EQ(t::run({"/usr/bin/truncate", "-s", "16M", img}, work.path()).status, 0);
        t::result r = t::run({"/sbin/mkntfs", "-q", "-F", "-f", img}, work.path());
        ASSERT_EQ(r.status, 0) << r.err;
        r = t::run({"/bin/ntfs-3g", img, mnt}, work.path());
        ASSERT_EQ(r.status, 0) << r.err;
        mounted = true;
    }
    void TearDown() override {
        if (mounted) t::run({"/bin/fusermount", "-u", mnt}, "/");
    }
    // ntfs-3g shows a file's DOS attributes and its creation time as
    // extended attributes, big-endian, that no list names.
    static void setbe(const std::string& path, const char* attr, unsigned long long v, int n) {
        unsigned char be[8];
        for (int i = 0; i < n; ++i) be[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
        ASSERT_EQ(::setxattr(path.c_str(), attr, be, static_cast<std::size_t>(n), 0), 0) << path;
    }
    static unsigned long long getbe(const std::string& path, const char* attr, int n) {
        unsigned char be[8];
        if (::getxattr(path.c_str(), attr, be, static_cast<std::size_t>(n)) != n) return ~0ULL;
        unsigned long long v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | be[i];
        return v;
    }
    t::tmpdir work;
    std::string mnt;
    bool mounted = false;
};

// Hidden and system files are never found: a boot disk's IO.SYS is as it
// was, named by a pattern or by its name.
TEST_F(Ntfs, HiddenAndSystemFilesAreNeverFound) {
    // Archive plus: system and hidden, system, hidden, nothing.
    const struct {
        const char* name;
        unsigned char attrs;
    } files[] = {{"IO.SYS", 0x26}, {"MSDOS.SYS", 0x24}, {"HIDDEN.TXT", 0x22}, {"PLAIN.TXT", 0x20}};
    for (const auto& f : files) {
        t::put(mnt + "/" + f.name, std::string(f.name) + "\x1a");
        setbe(mnt + "/" + f.name, "system.ntfs_attrib_be", f.attrs, 4);
    }

    expect_run(t::unctrlz({"*.*"}, mnt), 0);
    expect_run(t::unctrlz({"IO.SYS"}, mnt), 1);
    for (const auto& f : files) {
        const bool plain = f.attrs == 0x20;
        EXPECT_EQ(t::get(mnt + "/" + f.name), std::string(f.name) + (plain ? "" : "\x1a")) << f.name;
    }
}

// Fault: a rewritten file came out with the archive attribute alone and
// the run's creation time, the copy's own; ntfs-3g's rename marks a file
// for archiving, after the copy was given its attributes.
TEST_F(Ntfs, KeepsTheAttributesAndTheCreationTime) {
    // Read-only, archive, neither (NTFS shows it as "normal", 0x80),
    // read-only without archive, not indexed, temporary.
    const struct {
        const char* name;
        unsigned attrs;
    } files[] = {{"READONLY.TXT", 0x21}, {"ARCHIVE.TXT", 0x20}, {"NOTHING.TXT", 0x00},
                 {"RDONLY.TXT", 0x01},   {"NOINDEX.TXT", 0x2020}, {"TEMP.TXT", 0x0100}};
    // 1996-01-01 in NTFS's time, 100 ns from 1601, a day and 100 ns more
    // for each file.
    const unsigned long long crtime = 125538048000000000ULL;
    const unsigned long long day = 864000000000ULL + 1;
    std::map<std::string, unsigned long long> attrs;
    unsigned long long c = crtime;
    for (const auto& f : files) {
        const std::string path = mnt + "/" + f.name;
        t::put(path, std::string(f.name) + "\x1a\r\n");
        setbe(path, "system.ntfs_crtime_be", c += day, 8);
        t::stamp(path, 981173106, 0, 981173106, 0);
        // Read-only last: the stamp is set on a file that may be written.
        setbe(path, "system.ntfs_attrib_be", f.attrs, 4);
        attrs[f.name] = getbe(path, "system.ntfs_attrib_be", 4);
    }

    expect_run(t::unctrlz({"*.TXT"}, mnt), 0);

    c = crtime;
    for (const auto& f : files) {
        const std::string path = mnt + "/" + f.name;
        EXPECT_EQ(t::get(path), std::string(f.name) + "\r\n");
        EXPECT_EQ(getbe(path, "system.ntfs_attrib_be", 4), attrs[f.name]) << f.name;
        EXPECT_EQ(getbe(path, "system.ntfs_crtime_be", 8), c += day) << f.name;
        EXPECT_EQ(t::lstat(path).st_mtim.tv_sec, 981173106) << f.name;
    }
}

// ntfs-3g tells case apart: a name found in its other case there is
// another file, and each twin is taken by its own name alone.
TEST(NtfsCase, CaseTwinsAreTwoFiles) {
    POSIX_ONLY("NTFS through FUSE is a Linux mount");
    NEED_ROOT();
    for (const char* tool : {"/sbin/mkntfs", "/bin/ntfs-3g", "/bin/fusermount"}) {
        if (::access(tool, X_OK) != 0) {
            if (std::getenv("CI") != nullptr) FAIL() << tool << " missing";
            GTEST_SKIP() << tool << " missing";
        }
    }
    t::tmpdir work;
    const std::string img = work / "ntfs.img", mnt = work / "mnt";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(t::run({"/usr/bin/truncate", "-s", "16M", img}, work.path()).status, 0);
    t::result r = t::run({"/sbin/mkntfs", "-q", "-F", "-f", img}, work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = t::run({"/bin/ntfs-3g", img, mnt}, work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    struct unmount {
        std::string at;
        ~unmount() { t::run({"/bin/fusermount", "-u", at}, "/"); }
    } u{mnt};
    for (const char* n : {"a.txt", "A.TXT", "b.txt", "B.TXT"}) t::put(mnt + "/" + n, std::string(n) + "\x1a");

    expect_run(t::unctrlz({"a.txt"}, mnt), 0);
    expect_run(t::unctrlz({"B.TXT"}, mnt), 0);

    EXPECT_EQ(t::names(mnt), (names{"A.TXT", "B.TXT", "a.txt", "b.txt"}));
    for (const char* n : {"a.txt", "B.TXT"}) EXPECT_EQ(t::get(mnt + "/" + n), n) << n;
    for (const char* n : {"A.TXT", "b.txt"}) EXPECT_EQ(t::get(mnt + "/" + n), std::string(n) + "\x1a") << n;
}

// A run of many files, which is shared among processes: on FAT, where
// every copy is made under a working name and put in place on its own, the
// first process makes them all.  Mounted again so that the
// files show their numbers, as a FAT of the kernel's would, by which they
// would fall to all the processes.
TEST_F(Fat, ManyFilesInOneRun) {
    ASSERT_EQ(t::run({"/bin/fusermount", "-u", mnt}, work.path()).status, 0);
    mounted = false;
    const t::result m = t::run({"/usr/bin/fusefat", "-o", "rw+,use_ino", img, mnt}, work.path());
    ASSERT_EQ(m.status, 0) << m.err;
    mounted = true;
    ASSERT_EQ(::mkdir((mnt + "/DOCS").c_str(), 0755), 0);
    names all;
    for (int i = 0; i < 100; ++i) {
        all.push_back("F" + std::to_string(i) + ".TXT");
        t::put(mnt + "/DOCS/" + all.back(), "line " + std::to_string(i) + "\r\n\x1a");
    }
    std::sort(all.begin(), all.end());
    t::tmpdir log;
    const t::result r = t::run({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f",
                                "-qq", "-e", "trace=openat", "-o", log / "trace", UNCTRLZ_EXE,
                                "DOCS/*.TXT"},
                               mnt);
    expect_run(r, 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(t::get(mnt + "/DOCS/F" + std::to_string(i) + ".TXT"),
                  "line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(t::names(mnt + "/DOCS"), all);
    std::ifstream f(log / "trace");
    std::string line;
    std::set<std::string> makers;
    while (std::getline(f, line))
        if (line.find("\".utodc.") != std::string::npos && line.find("O_WRONLY|O_CREAT|O_EXCL") != std::string::npos)
            makers.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(makers.size(), 1u);
}

}  // namespace
