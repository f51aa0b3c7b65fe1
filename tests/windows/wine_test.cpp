// unctrlz.exe under Wine: what only Windows has (stamps in units of 100 ns,
// file attributes, drive letters), and the promises that rest on the
// Win32 host, where Wine can show them: a reader never finds the name
// missing or short; a kill or a Ctrl+C in the middle of a copy leaves the
// file as it was and no working file; a program that writes the file keeps
// it from being replaced, and one that would write it while it is copied
// is refused; a `utodc` that is there stays untouched; a program that
// reads the file is never refused and only delays the rewrite; two runs
// over the same files at once both succeed.
//
// These run on Linux and start the Windows programs through the wrapper
// that $UNCTRLZ_TEST_WRAPPER names (tests/windows/wine.sh).  What they
// assert is what Windows documents; where Wine does otherwise, that is
// said, and not asserted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"

namespace {

using names = std::vector<std::string>;

std::string wrapper() {
    const char* w = std::getenv("UNCTRLZ_TEST_WRAPPER");
    return w != nullptr ? w : "";
}

// A run with the given status that tells each failure in one line, and
// nothing else (see t::told()); where `err` is given, exactly that.
void expect_run(const t::result& r, int status, const char* err = nullptr) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(t::told(r), "");
    if (err != nullptr) {
        EXPECT_EQ(r.err, err);
    }
}

// The Windows name of a Linux path under Wine, whose drive Z: is `/`.
std::string winpath(const std::string& path) {
    std::string w = "Z:" + path;
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

t::result helper(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{wrapper(), UNCTRLZ_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    return t::run(argv, cwd);
}

// The file attributes that Windows shows for `path`, or -1.
long attrs(const std::string& path) {
    const t::result r = helper({"attrs", winpath(path)}, "/");
    if (r.status != 0) return -1;
    return std::strtol(r.out.c_str(), nullptr, 16);
}

constexpr long hidden = 0x2, system_ = 0x4, readonly = 0x1, normal = 0x80;

// Gives `path` the file attributes `a`: 0, or the helper's status.
int setattrs(const std::string& path, long a) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", a);
    return helper({"setattrs", winpath(path), hex}, "/").status;
}

// A Windows program under Wine, started in `cwd`, with a pipe to its input
// and one from its output.  One that is still there when it goes out of
// scope is killed.
class winprog {
public:
    winprog(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int nul = ::open("/dev/null", O_WRONLY);
            ::dup2(nul, 2);
            ::close_range(3, ~0U, 0);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            std::vector<std::string> argv{wrapper(), exe};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> p;
            for (auto& a : argv) p.push_back(a.data());
            p.push_back(nullptr);
            ::execv(p[0], p.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    winprog(const winprog&) = delete;
    winprog& operator=(const winprog&) = delete;
    ~winprog() {
        closein();
        if (out_ >= 0) ::close(out_);
        if (status_ < 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }

    // The next line of its output, without the line end; "" at its end.
    std::string line() {
        std::string s;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n')
            if (c != '\r') s += c;
        return s;
    }
    void closein() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Whether it is still running; reaps it if not.
    bool running() {
        if (status_ >= 0) return false;
        int ws;
        if (::waitpid(pid_, &ws, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return false;
    }
    // Its exit status, or 128 plus the signal that ended it.
    int wait() {
        if (status_ >= 0) return status_;
        int ws = 0;
        while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = -1;
};

// Whether `path` exists and holds at least one byte.
bool begun(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The path of the first entry of `d` other than `file`: the working file
// beside it, whatever its name (the copy is made under a hidden name of
// its own), or "" where there is none.
std::string besides(const t::tmpdir& d, const std::string& file) {
    for (const std::string& n : t::names(d.path()))
        if (n != file) return d / n;
    return "";
}

// Waits until the working file of the run `p` in `d` beside `file` holds
// some of its copy: its path, or "" when the run ended first.
std::string copying(winprog& p, const t::tmpdir& d, const std::string& file) {
    for (;;) {
        const std::string w = besides(d, file);
        if (!w.empty() && begun(w)) return w;
        if (!p.running()) return "";
        ::usleep(1000);
    }
}

// Waits until `path` is gone: true, or false after some 20 s.  A file
// that a killed Windows program held is removed by the Wine server once it
// has seen that program go, which takes it a moment.
bool vanishes(const std::string& path) {
    struct stat st;
    for (int i = 0; i < 20000; ++i) {
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
        ::usleep(1000);
    }
    return false;
}

// A file large enough for a copy that takes a while: zeros, with 0x1A as
// its first and last byte.  Sparse, so that it costs nothing to make.
constexpr off_t largesize = 512 << 20;
void putlarge(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\x1a", 1, 0), 1);
    ASSERT_EQ(::pwrite(fd, "\x1a", 1, largesize - 1), 1);
    ::close(fd);
}

// Whether the file at `path` is still the one that `was` describes: the
// same inode, size and modification time, and so the old content.
void expect_same(const std::string& path, const struct stat& was) {
    const struct stat now = t::lstat(path);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_size, was.st_size);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

// ---- Stamps: kept in units of 100 ns, the unit of a FILETIME ----

struct Stamp {
    const char* label;
    long long sec;
    long nsec;
    long kept;  // the nanoseconds that Windows can keep
};

void PrintTo(const Stamp& s, std::ostream* os) { *os << s.label; }

class Stamps : public testing::TestWithParam<Stamp> {};

TEST_P(Stamps, KeptTo100ns) {
    const Stamp& s = GetParam();
    t::tmpdir d;
    t::put(d / "F.TXT", "stamp\r\n\x1a");
    t::stamp(d / "F.TXT", s.sec, s.nsec, s.sec, s.nsec);

    expect_run(t::unctrlz({"F.TXT"}, d.path()), 0);

    const struct stat st = t::lstat(d / "F.TXT");
    EXPECT_EQ(t::get(d / "F.TXT"), "stamp\r\n");
    EXPECT_EQ(st.st_mtim.tv_sec, s.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, s.kept);
    EXPECT_EQ(st.st_atim.tv_sec, s.sec);
    EXPECT_EQ(st.st_atim.tv_nsec, s.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Times, Stamps,
    testing::Values(Stamp{"whole_units", 981173106, 123456700, 123456700},
                    Stamp{"cut_to_units", 981173106, 123456789, 123456700},
                    Stamp{"last_unit_of_a_second", 981173106, 999999999, 999999900},
                    // Seconds before 1970 count down, their nanoseconds up.
                    Stamp{"before_1970", -31536000, 999999900, 999999900},
                    Stamp{"before_1970_cut", -1, 123456789, 123456700},
                    Stamp{"year_2100", 4102444800LL, 100, 100}),
    [](const testing::TestParamInfo<Stamp>& p) { return std::string(p.param.label); });

// ---- File attributes ----

struct Attr {
    const char* label;
    long set;    // given with SetFileAttributesW before the run
    bool found;  // whether a search finds the file
};

void PrintTo(const Attr& a, std::ostream* os) { *os << a.label; }

class Attributes : public testing::TestWithParam<Attr> {};

// Wine keeps the hidden and system attributes (in an extended attribute of
// the Linux file); it makes up the rest from the Linux file itself.
constexpr long winekeeps = hidden | system_;

// Fault: hidden and system files were found like any other, so that a
// boot disk's IO.SYS lost its 0x1A bytes.  They are never found now, by a
// pattern or by their name; a file without either attribute is rewritten
// and keeps what it has.
TEST_P(Attributes, HiddenAndSystemFilesAreNeverFound) {
    const Attr& a = GetParam();
    t::tmpdir d;
    t::put(d / "F.TXT", "a\x1a");
    t::put(d / "PLAIN.TXT", "p\x1a");
    ASSERT_EQ(setattrs(d / "F.TXT", a.set), 0);
    const long before = attrs(d / "F.TXT");
    ASSERT_GE(before, 0);
    if ((before & winekeeps) != (a.set & winekeeps))
        GTEST_SKIP() << "Wine keeps no attributes on this file system";

    expect_run(t::unctrlz({"*.TXT"}, d.path()), 0);
    expect_run(t::unctrlz({"F.TXT"}, d.path()), a.found ? 0 : 1);

    EXPECT_EQ(t::get(d / "F.TXT"), a.found ? "a" : "a\x1a");
    EXPECT_EQ(t::get(d / "PLAIN.TXT"), "p");
    EXPECT_EQ(attrs(d / "F.TXT") & winekeeps, a.set & winekeeps);
    EXPECT_EQ(t::names(d.path()), (names{"F.TXT", "PLAIN.TXT"}));
}

INSTANTIATE_TEST_SUITE_P(Kept, Attributes,
                         testing::Values(Attr{"hidden", hidden, false}, Attr{"system", system_, false},
                                         Attr{"hidden_and_system", hidden | system_, false},
                                         Attr{"none", normal, true}),
                         [](const testing::TestParamInfo<Attr>& p) {
                             return std::string(p.param.label);
                         });

// Windows hides a file by its attribute alone: a name that begins with a
// dot is found by any pattern that matches it.
TEST(Attributes, DotFileIsFoundLikeAnyOther) {
    t::tmpdir d;
    t::put(d / ".notes.TXT", "n\x1a");

    expect_run(t::unctrlz({"*.TXT"}, d.path()), 0);

    EXPECT_EQ(t::get(d / ".notes.TXT"), "n");
    EXPECT_EQ(t::names(d.path()), names{".notes.TXT"});
}

TEST(Attributes, ReadOnlyFileIsLeftAlone) {
    t::tmpdir d;
    t::put(d / "RO.TXT", "r\x1a");
    t::put(d / "RW.TXT", "w\x1a");
    ASSERT_EQ(setattrs(d / "RO.TXT", readonly), 0);
    ASSERT_EQ(attrs(d / "RO.TXT") & readonly, readonly);

    expect_run(t::unctrlz({"*.TXT"}, d.path()), 1, "unctrlz: RO.TXT: Access denied\n");

    EXPECT_EQ(t::get(d / "RO.TXT"), "r\x1a");
    EXPECT_EQ(attrs(d / "RO.TXT") & readonly, readonly);
    EXPECT_EQ(t::get(d / "RW.TXT"), "w");
    EXPECT_EQ(t::names(d.path()), (names{"RO.TXT", "RW.TXT"}));
}

// ---- What a failure says ----

// Each failure is one line, in the system's words (Wine's, here) or the
// program's own; to a file or a pipe, as UTF-8.
TEST(Messages, OneLineForEachFailure) {
    t::tmpdir d;
    t::put(d / "A.TXT", "a\x1a");
    ASSERT_EQ(::mkdir((d / "DOCS").c_str(), 0755), 0);
    t::put(d / "LOCKED.TXT", "l\x1a");
    winprog lock(UNCTRLZ_HELPER, {"keep", "LOCKED.TXT", "0"}, d.path());
    ASSERT_EQ(lock.line(), "held");
    t::put(d / "\xc3\x9c" "BER.TXT", "u\x1a");
    ASSERT_EQ(setattrs(d / "\xc3\x9c" "BER.TXT", readonly), 0);

    expect_run(t::unctrlz({"NOPE.TXT", "*.ZZZ", "NODIR\\*.TXT", winpath(d / "DOCS"), "LOCKED.TXT",
                           "\xc3\x9c" "BER.TXT", "A.TXT"},
                          d.path()),
               1,
               ("unctrlz: NOPE.TXT: matches no file\n"
                "unctrlz: *.ZZZ: matches no file\n"
                "unctrlz: NODIR\\*.TXT: File not found\n"
                "unctrlz: " + winpath(d / "DOCS") + ": Is a directory\n"
                "unctrlz: LOCKED.TXT: Sharing violation\n"
                "unctrlz: \xc3\x9c" "BER.TXT: Access denied\n").c_str());
    lock.closein();
    EXPECT_EQ(lock.wait(), 0);
    EXPECT_EQ(t::get(d / "A.TXT"), "a");
    EXPECT_EQ(t::get(d / "LOCKED.TXT"), "l\x1a");
}

// ---- Names: UTF-8 on the command line, UTF-16 at the system ----

struct Name {
    const char* label;
    std::string dir;   // made under the test's directory, "" for none
    std::string file;  // the file's name, and the argument's last part
};

void PrintTo(const Name& n, std::ostream* os) { *os << n.label; }

class Names : public testing::TestWithParam<Name> {};

TEST_P(Names, RewrittenUnderItsOwnName) {
    const Name& n = GetParam();
    t::tmpdir d;
    std::string dir = d.path();
    if (!n.dir.empty()) {
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t next = n.dir.find('/', at + 1);
            dir = d.path() + "/" + n.dir.substr(0, next);
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
            at = next;
        }
    }
    t::put(dir + "/" + n.file, "n\x1a");
    t::put(dir + "/other.txt", "o\x1a");
    const std::string arg = n.dir.empty() ? n.file : n.dir + "/" + n.file;

    expect_run(t::unctrlz({arg}, d.path()), 0);

    EXPECT_EQ(t::get(dir + "/" + n.file), "n");
    EXPECT_EQ(t::get(dir + "/other.txt"), "o\x1a");
    names want{n.file, "other.txt"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(t::names(dir), want);
}

// A path longer than MAX_PATH (260), each of its parts under Wine's limit.
const std::string deep = [] {
    std::string p;
    for (int i = 0; i < 5; ++i) p += (i ? "/" : "") + std::string(80, static_cast<char>('a' + i));
    return p;
}();

INSTANTIATE_TEST_SUITE_P(
    Spelled, Names,
    testing::Values(Name{"latin", "", "\xc3\x84pfel.TXT"},
                    Name{"blanks", "", "two words.txt"},
                    Name{"cjk", "", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
                    // Outside the Basic Multilingual Plane: two UTF-16 units.
                    Name{"emoji", "", "\xf0\x9f\x93\x84.txt"},
                    Name{"in_a_directory_of_such_names", "\xc3\xa9t\xc3\xa9", "\xc3\xa0.txt"},
                    Name{"longer_than_max_path", deep, "LETTER.TXT"}),
    [](const testing::TestParamInfo<Name>& p) { return std::string(p.param.label); });

// ---- Names as cmd and batch files hand them on ----

// The short (8.3) name that Windows gives the last component of `path`,
// as `dir /x` shows it and a batch file's %~s1 hands it on; "" where the
// component has none but its own.
std::string shortname(const std::string& path) {
    const t::result r = helper({"short", winpath(path)}, "/");
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return r.status == 0 && s != path.substr(path.rfind('/') + 1) ? s : "";
}

struct Spelling {
    const char* label;
    // The argument, given the directory in which it is run, which holds
    // `Quarterly Report.txt`, `a.txt` and `other.txt`; "" where it could
    // not be made.
    std::string (*spec)(const std::string& dir);
    const char* names;  // the file that it names, or null
};

void PrintTo(const Spelling& c, std::ostream* os) { *os << c.label; }

class Spellings : public testing::TestWithParam<Spelling> {};

// The file that the argument names is rewritten and keeps its long name;
// nothing else is touched.
TEST_P(Spellings, NameTheFileThatWindowsWould) {
    const Spelling& c = GetParam();
    t::tmpdir d;
    const std::string dir = d / "Long Folder";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const names files{"Quarterly Report.txt", "a.txt", "other.txt"};
    for (const std::string& f : files) t::put(dir + "/" + f, f + "\x1a");
    const std::string spec = c.spec(dir);
    ASSERT_NE(spec, "") << "Wine gave no short name";

    expect_run(t::unctrlz({spec}, dir), c.names != nullptr ? 0 : 1);

    for (const std::string& f : files)
        EXPECT_EQ(t::get(dir + "/" + f), c.names != nullptr && f == c.names ? f : f + "\x1a")
            << f << ", named as [" << spec << "]";
    EXPECT_EQ(t::names(dir), files);
}

std::string quarterly(const std::string& dir) { return shortname(dir + "/Quarterly Report.txt"); }

INSTANTIATE_TEST_SUITE_P(
    AsTyped, Spellings,
    testing::Values(
        // QUAR~I04.TXT
        Spelling{"short_name", quarterly, "Quarterly Report.txt"},
        Spelling{"short_name_in_lower_case",
                 [](const std::string& dir) {
                     std::string s = quarterly(dir);
                     for (char& ch : s)
                         ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                     return s;
                 },
                 "Quarterly Report.txt"},
        Spelling{"short_name_in_a_short_directory",
                 [](const std::string& dir) {
                     const std::string up = shortname(dir), file = quarterly(dir);
                     return up.empty() || file.empty() ? "" : "..\\" + up + "\\" + file;
                 },
                 "Quarterly Report.txt"},
        Spelling{"short_name_with_drive_and_directory",
                 [](const std::string& dir) {
                     const std::string file = quarterly(dir);
                     return file.empty() ? file : winpath(dir) + "\\" + file;
                 },
                 "Quarterly Report.txt"},
        Spelling{"short_name_and_a_trailing_blank",
                 [](const std::string& dir) {
                     const std::string file = quarterly(dir);
                     return file.empty() ? file : file + " ";
                 },
                 "Quarterly Report.txt"},
        // A pattern is matched against long names alone: QUAR~*
        Spelling{"pattern_over_short_names",
                 [](const std::string& dir) {
                     const std::string file = quarterly(dir);
                     return file.empty() ? file : file.substr(0, file.find('~') + 1) + "*";
                 },
                 nullptr},
        // Windows drops the blanks and dots that end a name.
        Spelling{"trailing_blank", [](const std::string&) { return std::string("a.txt "); },
                 "a.txt"},
        Spelling{"trailing_blanks", [](const std::string&) { return std::string("a.txt   "); },
                 "a.txt"},
        Spelling{"trailing_dot", [](const std::string&) { return std::string("a.txt."); }, "a.txt"},
        Spelling{"trailing_blanks_and_dots",
                 [](const std::string&) { return std::string("a.txt . ."); }, "a.txt"},
        Spelling{"pattern_with_a_trailing_blank",
                 [](const std::string&) { return std::string("a.t?t "); }, "a.txt"},
        // Except in the system's own namespace, where it is what it spells.
        Spelling{"system_namespace",
                 [](const std::string& dir) { return "\\\\?\\" + winpath(dir) + "\\a.txt"; },
                 "a.txt"},
        Spelling{"trailing_blank_in_the_system_namespace",
                 [](const std::string& dir) { return "\\\\?\\" + winpath(dir) + "\\a.txt "; },
                 nullptr},
        // And a name is what it spells from its start.
        Spelling{"leading_blank",
                 [](const std::string&) { return std::string("..\\Long Folder\\ a.txt"); },
                 nullptr}),
    [](const testing::TestParamInfo<Spelling>& p) { return std::string(p.param.label); });

// ---- Help: `/?`, which no Windows name can hold ----

TEST(Help, SlashQuestionMarkAloneShowsTheUsage) {
    t::tmpdir d;
    t::put(d / "A", "a\x1a");
    const t::result r = t::unctrlz({"/?"}, d.path());

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: unctrlz FILESPEC...\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("B:\\LETTERS\\T*.TXT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("%ERRORLEVEL%"), std::string::npos) << r.out;
    // Lines for the console: each ends in CR LF.
    std::size_t ends = 0;
    for (std::size_t i = 0; i < r.out.size(); ++i)
        if (r.out[i] == '\n') {
            ++ends;
            EXPECT_TRUE(i > 0 && r.out[i - 1] == '\r') << "line " << ends;
        }
    EXPECT_GT(ends, 5u);
    EXPECT_EQ(t::unctrlz({"--help"}, d.path()).out, r.out);
    EXPECT_EQ(t::get(d / "A"), "a\x1a");
}

struct Words {
    const char* label;
    std::vector<std::string> args;
};

void PrintTo(const Words& c, std::ostream* os) { *os << c.label; }

class HelpAnywhere : public testing::TestWithParam<Words> {};

// As with cmd's own commands (`copy a b /?`), `/?` wherever it stands
// shows the usage, and nothing is rewritten.
TEST_P(HelpAnywhere, SlashQuestionMarkShowsTheUsage) {
    t::tmpdir d;
    t::put(d / "A.TXT", "a\x1a");
    t::put(d / "B.TXT", "b\x1a");
    const std::string usage = t::unctrlz({"/?"}, d.path()).out;
    ASSERT_EQ(usage.rfind("Usage: unctrlz FILESPEC...", 0), 0u) << usage;

    const t::result r = t::unctrlz(GetParam().args, d.path());

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(t::get(d / "A.TXT"), "a\x1a");
    EXPECT_EQ(t::get(d / "B.TXT"), "b\x1a");
    EXPECT_EQ(t::names(d.path()), (names{"A.TXT", "B.TXT"}));
}

INSTANTIATE_TEST_SUITE_P(
    Places, HelpAnywhere,
    testing::Values(Words{"after_a_pattern", {"*.TXT", "/?"}},
                    Words{"before_a_pattern", {"/?", "*.TXT"}},
                    Words{"between_names", {"A.TXT", "/?", "B.TXT"}},
                    Words{"beside_the_version", {"--version", "/?"}},
                    Words{"twice", {"/?", "/?"}}),
    [](const testing::TestParamInfo<Words>& p) { return std::string(p.param.label); });

// ---- Drive letters: under Wine, Z: is the Linux root ----

struct Drive {
    const char* label;
    // The argument, made from the directory's Linux path.
    std::string (*spec)(const std::string& dir);
};

void PrintTo(const Drive& c, std::ostream* os) { *os << c.label; }

class Drives : public testing::TestWithParam<Drive> {};

TEST_P(Drives, SpecWithADrive) {
    t::tmpdir d;
    ASSERT_EQ(::mkdir((d / "LETTERS").c_str(), 0755), 0);
    for (const char* n : {"LETTERS/TRIP.TXT", "LETTERS/TAXES.TXT", "LETTERS/NOTE.DOC"})
        t::put(d / n, "x\x1a");

    expect_run(t::unctrlz({GetParam().spec(d.path())}, d / "LETTERS"), 0);

    EXPECT_EQ(t::get(d / "LETTERS/TRIP.TXT"), "x");
    EXPECT_EQ(t::get(d / "LETTERS/TAXES.TXT"), "x");
    EXPECT_EQ(t::get(d / "LETTERS/NOTE.DOC"), "x\x1a");
    EXPECT_EQ(t::names(d / "LETTERS"), (names{"NOTE.DOC", "TAXES.TXT", "TRIP.TXT"}));
}

INSTANTIATE_TEST_SUITE_P(
    Specs, Drives,
    testing::Values(
        // B:\LETTERS\T*.TXT
        Drive{"drive_and_directory",
              [](const std::string& dir) { return winpath(dir) + "\\LETTERS\\T*.TXT"; }},
        Drive{"drive_and_slashes",
              [](const std::string& dir) { return "Z:" + dir + "/LETTERS/T*.TXT"; }},
        Drive{"lower_case_drive",
              [](const std::string& dir) { return "z" + winpath(dir).substr(1) + "\\LETTERS\\T*.TXT"; }},
        // A:*.DOC: the current directory of the drive, which is ours.
        Drive{"drive_alone", [](const std::string&) { return std::string("Z:T*.TXT"); }}),
    [](const testing::TestParamInfo<Drive>& p) { return std::string(p.param.label); });

// A blank before the drive belongs to the name, as it does for the system:
// `  Z:T*.TXT` names nothing in the current directory.
TEST(Drives, BlankBeforeADriveMakesItNone) {
    t::tmpdir d;
    t::put(d / "TRIP.TXT", "x\x1a");

    expect_run(t::unctrlz({"  Z:T*.TXT"}, d.path()), 1);

    EXPECT_EQ(t::get(d / "TRIP.TXT"), "x\x1a");
    EXPECT_EQ(t::names(d.path()), names{"TRIP.TXT"});
}

TEST(Drives, DriveThatIsNotThereMatchesNothing) {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr);
    char letter = 0;
    for (char c = 'q'; c <= 'y' && letter == 0; ++c) {
        struct stat st;
        if (::lstat((std::string(prefix) + "/dosdevices/" + c + ":").c_str(), &st) != 0) letter = c;
    }
    ASSERT_NE(letter, 0) << "every drive from Q: to Y: is there";
    t::tmpdir d;
    t::put(d / "A.TXT", "a\x1a");
    const std::string missing = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":\\*.TXT";

    expect_run(t::unctrlz({missing, "A.TXT"}, d.path()), 1);

    EXPECT_EQ(t::get(d / "A.TXT"), "a");
}

// ---- Proofs ----

// The name is never missing and never names a partial file, while it is
// rewritten over and over: each round puts the file back with its 0x1A
// (by a rename, which is atomic too) and rewrites it.
TEST(Proof, ReaderNeverFindsTheNameMissingOrShort) {
    t::tmpdir d;
    std::string old;
    for (int i = 0; old.size() < 3 * 128 * 1024 + 77; ++i)
        old += "line " + std::to_string(i) + (i % 97 == 0 ? "\x1a\r\n" : "\r\n");
    std::string fresh;
    for (char c : old)
        if (c != '\x1a') fresh += c;
    const std::string f = d / "F.TXT";
    t::put(f, old);

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, olds{0}, news{0}, missing{0}, wrong{0};
    std::thread reader([&] {
        std::vector<char> buf(old.size() + 1);
        for (bool last = false; !last;) {
            last = stop.load();
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ++missing;
                continue;
            }
            std::string got;
            ssize_t n;
            while ((n = ::read(fd, buf.data(), buf.size())) > 0)
                got.append(buf.data(), static_cast<std::size_t>(n));
            ::close(fd);
            ++reads;
            if (got == old)
                ++olds;
            else if (got == fresh)
                ++news;
            else
                ++wrong;
        }
    });
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            t::put(d / "F.NEW", old);
            ASSERT_EQ(::rename((d / "F.NEW").c_str(), f.c_str()), 0);
        }
        const t::result r = t::unctrlz({"F.TXT"}, d.path());
        EXPECT_EQ(r.status, 0) << "round " << round;
    }
    stop = true;
    reader.join();

    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(olds.load(), 0);
    EXPECT_GT(news.load(), 0);
    EXPECT_EQ(t::get(f), fresh);
    EXPECT_EQ(t::names(d.path()), names{"F.TXT"});
    std::printf("%ld reads: %ld of the old file, %ld of the new, none missing or short\n",
                reads.load(), olds.load(), news.load());
}

// A kill in the middle of a copy: SIGKILL, which no program can trap, and
// SIGTERM and SIGHUP, which Wine turns into no event that a Windows
// program could handle.  The copy bears the mark of deletion from its
// creation on, and the Wine server removes it with the process.
class Killed : public testing::TestWithParam<int> {};

TEST_P(Killed, InTheMiddleOfACopy) {
    t::tmpdir d;
    putlarge(d / "BIG.TXT");
    const struct stat was = t::lstat(d / "BIG.TXT");
    winprog p(UNCTRLZ_EXE, {"BIG.TXT"}, d.path());
    const std::string work = copying(p, d, "BIG.TXT");
    ASSERT_NE(work, "") << "the copy ended before it could be killed";
    p.signal(GetParam());
    const int status = p.wait();
    EXPECT_NE(status, 0);
    if (GetParam() == SIGKILL) {
        EXPECT_EQ(status, 128 + SIGKILL);
    }

    EXPECT_TRUE(vanishes(work));
    expect_same(d / "BIG.TXT", was);
    EXPECT_EQ(t::names(d.path()), names{"BIG.TXT"});
}

INSTANTIATE_TEST_SUITE_P(Proof, Killed, testing::Values(SIGKILL, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(sigabbrev_np(p.param));
                         });

// A kill in the middle of a group of small files: while their copies are
// made, each under a hidden name that bears the mark of deletion, and
// while they take their files' names one after the other.  Each file is
// then old or new, never missing or partial; of the copies, at most one
// is left: the one made in the instant before its mark, or the one that
// was between its mark's end and its file's name.  The next run removes
// or finishes it and every file.
struct Moment {
    const char* label;
    // Whether the run is far enough for the kill: given the directory and
    // the file that takes its name first.
    bool (*reached)(const t::tmpdir& d, const std::string& first);
    std::size_t left;  // at most this many copies once the kill is over
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.label; }

class KilledInAGroup : public testing::TestWithParam<Moment> {};

TEST_P(KilledInAGroup, LeavesAtMostOneNamedCopyForTheNextRun) {
    constexpr int n = 400;
    const auto name = [](int i) {
        char b[16];
        std::snprintf(b, sizeof b, "F%03d.TXT", i);
        return std::string(b);
    };
    const auto old = [](int i) { return "file " + std::to_string(i) + "\r\n\x1a"; };
    const auto fresh = [](int i) { return "file " + std::to_string(i) + "\r\n"; };
    int caught = 0;
    for (int round = 0; round < 3; ++round) {
        t::tmpdir d;
        names files;
        for (int i = 0; i < n; ++i) {
            t::put(d / name(i), old(i));
            files.push_back(name(i));
        }
        // The file found last is handled first.
        const std::string first = name(n - 1);
        {
            winprog p(UNCTRLZ_EXE, {"F*.TXT"}, d.path());
            while (!GetParam().reached(d, first)) {
                ASSERT_TRUE(p.running()) << "round " << round << ": the run ended before the kill";
                ::usleep(500);
            }
            p.signal(SIGKILL);
            EXPECT_EQ(p.wait(), 128 + SIGKILL);
        }
        // The copies that bear the mark go once the Wine server has seen the
        // run end.
        names extra;
        for (int i = 0; i < 20000; ++i) {
            extra.clear();
            for (const std::string& e : t::names(d.path()))
                if (std::find(files.begin(), files.end(), e) == files.end()) extra.push_back(e);
            if (extra.size() <= GetParam().left) break;
            ::usleep(1000);
        }
        EXPECT_LE(extra.size(), GetParam().left) << "round " << round << ": " << extra.front();
        for (const std::string& e : extra) EXPECT_TRUE(t::isworkname(e)) << e;
        caught += static_cast<int>(extra.size());
        for (int i = 0; i < n; ++i) {
            const std::string got = t::get(d / name(i));
            EXPECT_TRUE(got == old(i) || got == fresh(i)) << name(i) << " round " << round;
        }

        expect_run(t::unctrlz({"F*.TXT"}, d.path()), 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(t::get(d / name(i)), fresh(i)) << name(i);
        EXPECT_EQ(t::names(d.path()), files) << "round " << round;
    }
    std::printf("%s: %d of 3 kills left a copy behind\n", GetParam().label,
                caught);
}

INSTANTIATE_TEST_SUITE_P(
    Proof, KilledInAGroup,
    testing::Values(
        Moment{"while_the_copies_are_made",
               [](const t::tmpdir& d, const std::string&) {
                   for (const std::string& e : t::names(d.path()))
                       if (e[0] != 'F') return true;
                   return false;
               },
               1},
        Moment{"while_they_take_their_names",
               [](const t::tmpdir& d, const std::string& first) {
                   return t::get(d / first).find('\x1a') == std::string::npos;
               },
               1}),
    [](const testing::TestParamInfo<Moment>& p) { return std::string(p.param.label); });

// Under Wine, SIGINT is the console's Ctrl+C.  The run cleans up and ends
// with STATUS_CONTROL_C_EXIT (0xC000013A), of which Wine gives its Linux
// parent the low byte.
TEST(Proof, CtrlCInTheMiddleOfACopy) {
    t::tmpdir d;
    putlarge(d / "BIG.TXT");
    const struct stat was = t::lstat(d / "BIG.TXT");
    winprog p(UNCTRLZ_EXE, {"BIG.TXT"}, d.path());
    const std::string work = copying(p, d, "BIG.TXT");
    ASSERT_NE(work, "") << "the copy ended before Ctrl+C";
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0x3A);

    // Removed by the run itself, before it ended.
    struct stat st;
    EXPECT_NE(::lstat(work.c_str(), &st), 0);
    expect_same(d / "BIG.TXT", was);
    EXPECT_EQ(t::names(d.path()), names{"BIG.TXT"});
}

// Another program has the file open for writing: the file is left alone,
// and a file without 0x1A that it holds is still done.  Once it lets go,
// the file is rewritten.
TEST(Proof, WriterHoldingTheFileKeepsItFromBeingReplaced) {
    t::tmpdir d;
    t::put(d / "LOG.TXT", "log\r\n\x1a");
    t::put(d / "CLEAN.TXT", "clean\r\n");
    const struct stat was = t::lstat(d / "LOG.TXT");
    winprog log(UNCTRLZ_HELPER, {"hold", "LOG.TXT"}, d.path());
    ASSERT_EQ(log.line(), "held");
    winprog clean(UNCTRLZ_HELPER, {"hold", "CLEAN.TXT"}, d.path());
    ASSERT_EQ(clean.line(), "held");

    expect_run(t::unctrlz({"LOG.TXT"}, d.path()), 1,
               "unctrlz: LOG.TXT: another program is writing it; left as it was\n");
    expect_same(d / "LOG.TXT", was);
    EXPECT_EQ(t::get(d / "LOG.TXT"), "log\r\n\x1a");
    expect_run(t::unctrlz({"CLEAN.TXT"}, d.path()), 0);
    EXPECT_EQ(t::names(d.path()), (names{"CLEAN.TXT", "LOG.TXT"}));

    log.closein();
    EXPECT_EQ(log.wait(), 0);
    expect_run(t::unctrlz({"LOG.TXT"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "LOG.TXT"), "log\r\n");
}

// While the file is copied, no program may open it for writing (its write
// would be lost with the old file); the run goes on undisturbed.
TEST(Proof, WriterIsRefusedWhileTheCopyIsMade) {
    t::tmpdir d;
    putlarge(d / "BIG.TXT");
    winprog p(UNCTRLZ_EXE, {"BIG.TXT"}, d.path());
    const std::string work = copying(p, d, "BIG.TXT");
    ASSERT_NE(work, "") << "the copy ended before the writer came";
    winprog writer(UNCTRLZ_HELPER, {"hold", "BIG.TXT"}, d.path());
    const std::string said = writer.line();
    const bool stillcopying = begun(work);
    writer.closein();
    const int wrote = writer.wait();
    ASSERT_TRUE(stillcopying) << "the copy ended before the writer's open was answered";
    // ERROR_SHARING_VIOLATION
    EXPECT_EQ(said, "open: error 32");
    EXPECT_EQ(wrote, 2);

    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(t::lstat(d / "BIG.TXT").st_size, largesize - 2);
    EXPECT_EQ(t::names(d.path()), names{"BIG.TXT"});
}

struct There {
    const char* label;
    void (*make)(const t::tmpdir& d);
    // The status of a run over every name: 1 where it names a `utodc`
    // with a 0x1A, which is never rewritten.
    int all;
};

void PrintTo(const There& c, std::ostream* os) { *os << c.label; }

class WorkingFile : public testing::TestWithParam<There> {};

// Whatever bears the working file's name (on Windows, in any case) is
// never taken, changed or removed, even where it is named itself; the
// copies are made under names of their own, and the file beside it is
// rewritten.
TEST_P(WorkingFile, ThereIsNeverTouched) {
    t::tmpdir d;
    t::put(d / "A.TXT", "a\x1a");
    GetParam().make(d);
    const std::vector<std::string> before = t::names(d.path());
    std::vector<std::string> there;
    std::vector<struct stat> was;
    for (const std::string& n : before)
        if (n != "A.TXT") {
            there.push_back(n);
            was.push_back(t::lstat(d / n));
        }
    ASSERT_FALSE(there.empty());

    expect_run(t::unctrlz({"A.TXT"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "A.TXT"), "a");
    expect_run(t::unctrlz({"*"}, d.path()), GetParam().all);

    EXPECT_EQ(t::names(d.path()), before);
    for (std::size_t i = 0; i < there.size(); ++i) {
        const struct stat now = t::lstat(d / there[i]);
        EXPECT_EQ(now.st_ino, was[i].st_ino) << there[i];
        EXPECT_EQ(now.st_mode, was[i].st_mode) << there[i];
        EXPECT_EQ(now.st_mtim.tv_nsec, was[i].st_mtim.tv_nsec) << there[i];
        if (S_ISREG(now.st_mode)) {
            EXPECT_EQ(now.st_size, was[i].st_size) << there[i];
        }
    }
    EXPECT_EQ(t::get(d / "A.TXT"), "a");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WorkingFile,
    testing::Values(
        There{"file", [](const t::tmpdir& d) { t::put(d / "utodc", "the user's own\x1a"); }, 1},
        There{"directory",
              [](const t::tmpdir& d) { ASSERT_EQ(::mkdir((d / "utodc").c_str(), 0755), 0); }, 0},
        There{"read_only_file",
              [](const t::tmpdir& d) {
                  t::put(d / "utodc", "mine\x1a");
                  ASSERT_EQ(setattrs(d / "utodc", readonly), 0);
              },
              1},
        // Windows names regardless of case: this is `utodc` there.
        There{"upper_case_name", [](const t::tmpdir& d) { t::put(d / "UTODC", "mine"); }, 0},
        There{"upper_case_name_with_0x1a",
              [](const t::tmpdir& d) { t::put(d / "UTODC", "mine\x1a"); }, 1},
        There{"mixed_case_name_with_0x1a",
              [](const t::tmpdir& d) { t::put(d / "Utodc", "mine\x1a"); }, 1}),
    [](const testing::TestParamInfo<There>& p) { return std::string(p.param.label); });

// What a run that ended left under the hidden name of a copy (a kill just
// as the copy was to take its name, a power cut) goes with the
// next copy made in that directory; nothing else is touched.  No process
// has the number ffffffff, so that run surely ended.
struct Leftover {
    const char* label;
    void (*make)(const t::tmpdir& d);
    names after;  // the names in the directory after the run
};

void PrintTo(const Leftover& c, std::ostream* os) { *os << c.label; }

class HiddenCopy : public testing::TestWithParam<Leftover> {};

TEST_P(HiddenCopy, OfARunThatEndedGoesWithTheNextCopy) {
    t::tmpdir d;
    t::put(d / "A.TXT", "a\x1a");
    GetParam().make(d);

    expect_run(t::unctrlz({"A.TXT"}, d.path()), 0);

    EXPECT_EQ(t::get(d / "A.TXT"), "a");
    EXPECT_EQ(t::names(d.path()), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Proof, HiddenCopy,
    testing::Values(
        Leftover{"partial_copy",
                 [](const t::tmpdir& d) { t::put(d / ".utodc.ffffffff-1.new3", "half a co"); },
                 names{"A.TXT"}},
        Leftover{"empty_copy", [](const t::tmpdir& d) { t::put(d / ".utodc.ffffffff-1.new0", ""); },
                 names{"A.TXT"}},
        // A kill after the mark came off, just before the copy took the
        // file's name: whole, and still nobody's.
        Leftover{"complete_copy",
                 [](const t::tmpdir& d) { t::put(d / ".utodc.ffffffff-1.new1", "a"); },
                 names{"A.TXT"}},
        // Not of that shape, or not a file: somebody else's.
        Leftover{"other_name",
                 [](const t::tmpdir& d) { t::put(d / ".utodc.ffffffff-1.old3", "mine"); },
                 names{".utodc.ffffffff-1.old3", "A.TXT"}},
        Leftover{"directory",
                 [](const t::tmpdir& d) {
                     ASSERT_EQ(::mkdir((d / ".utodc.ffffffff-1.new3").c_str(), 0755), 0);
                 },
                 names{".utodc.ffffffff-1.new3", "A.TXT"}}),
    [](const testing::TestParamInfo<Leftover>& p) { return std::string(p.param.label); });

// ---- Readers: another program that reads the file, as an indexer or a
// virus scanner does, with the sharing it chooses ----

struct Reader {
    const char* label;
    const char* share;  // its sharing, in hex: read 1, write 2, delete 4
    // A reader that does not share deletion is refused by any handle that
    // may delete the file, and a rename takes one: the copy's own, in the
    // instant between the rename and its close.
    bool neverrefused;
};

void PrintTo(const Reader& c, std::ostream* os) { *os << c.label; }

const auto readers = testing::Values(Reader{"sharing_everything", "7", true},
                                     Reader{"sharing_reading_and_writing", "3", false});
const auto readernames = [](const testing::TestParamInfo<Reader>& p) {
    return std::string(p.param.label);
};

class Readers : public testing::TestWithParam<Reader> {};

// A reader that opens the file over and over is never refused, while the
// copy is made nor after it took the name (but for the instant said
// above), and every rewrite succeeds.
TEST_P(Readers, PollingOneIsNeverRefused) {
    t::tmpdir d;
    const std::string old = "indexed\r\n\x1a";
    t::put(d / "F.TXT", old);
    winprog poll(UNCTRLZ_HELPER, {"poll", "F.TXT", GetParam().share}, d.path());
    ASSERT_EQ(poll.line(), "polling");
    int failed = 0;
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            t::put(d / "F.NEW", old);
            ASSERT_EQ(::rename((d / "F.NEW").c_str(), (d / "F.TXT").c_str()), 0);
        }
        const t::result r = t::unctrlz({"F.TXT"}, d.path());
        if (r.status != 0) ++failed;
        EXPECT_EQ(t::get(d / "F.TXT"), "indexed\r\n") << "round " << round;
    }
    poll.closein();
    const std::string said = poll.line();
    EXPECT_EQ(poll.wait(), 0);
    long opens = -1, refused = -1;
    ASSERT_EQ(std::sscanf(said.c_str(), "%ld opens, %ld refused", &opens, &refused), 2) << said;
    EXPECT_EQ(failed, 0) << "of " << rounds << " rewrites";
    if (GetParam().neverrefused) {
        EXPECT_EQ(refused, 0) << said;
    }
    EXPECT_GT(opens, 0);
    EXPECT_EQ(t::names(d.path()), names{"F.TXT"});
    std::printf("%s: %d rewrites, %s\n", GetParam().label, rounds, said.c_str());
}

// A reader that holds the file as the run starts delays the rewrite by
// as long as it holds it, and no more.
TEST_P(Readers, OneThatHoldsTheFileAWhileDelaysTheRewrite) {
    t::tmpdir d;
    t::put(d / "F.TXT", "held\r\n\x1a");
    winprog reader(UNCTRLZ_HELPER, {"read", "F.TXT", GetParam().share, "400"}, d.path());
    ASSERT_EQ(reader.line(), "held");
    expect_run(t::unctrlz({"F.TXT"}, d.path()), 0);
    EXPECT_EQ(reader.wait(), 0);
    EXPECT_EQ(t::get(d / "F.TXT"), "held\r\n");
    EXPECT_EQ(t::names(d.path()), names{"F.TXT"});
}

// A reader that holds the file for longer than the run tries the rename
// has the file left as it was, and the copy goes with the run: the copy
// that was to take the name straight from its hidden one gets its mark of
// deletion back.  Once the reader lets go, the next run rewrites it.
TEST_P(Readers, OneThatHoldsTheFileThroughTheTriesHasItLeft) {
    t::tmpdir d;
    t::put(d / "F.TXT", "held\r\n\x1a");
    const struct stat was = t::lstat(d / "F.TXT");
    winprog reader(UNCTRLZ_HELPER, {"keep", "F.TXT", GetParam().share}, d.path());
    ASSERT_EQ(reader.line(), "held");
    expect_run(t::unctrlz({"F.TXT"}, d.path()), 1);
    expect_same(d / "F.TXT", was);
    EXPECT_EQ(t::names(d.path()), names{"F.TXT"});
    reader.closein();
    EXPECT_EQ(reader.wait(), 0);

    expect_run(t::unctrlz({"F.TXT"}, d.path()), 0);
    EXPECT_EQ(t::get(d / "F.TXT"), "held\r\n");
    EXPECT_EQ(t::names(d.path()), names{"F.TXT"});
}

INSTANTIATE_TEST_SUITE_P(Proof, Readers, readers, readernames);

// ---- Two runs at once ----

struct Together {
    const char* label;
    int files;
};

void PrintTo(const Together& c, std::ostream* os) { *os << c.label; }

class TwoRuns : public testing::TestWithParam<Together> {};

// Two runs over the same files at the same time both succeed, and every
// file is rewritten once: whichever run finds a file rewritten by the
// other counts it as done.
TEST_P(TwoRuns, OverTheSameFilesBothSucceed) {
    const int n = GetParam().files;
    for (int round = 0; round < 5; ++round) {
        t::tmpdir d;
        for (int i = 0; i < n; ++i) {
            const std::string name = "F" + std::to_string(i) + ".TXT";
            t::put(d / name, "line " + std::to_string(i) + "\r\n\x1a");
        }
        winprog a(UNCTRLZ_EXE, {"F*.TXT"}, d.path());
        winprog b(UNCTRLZ_EXE, {"F*.TXT"}, d.path());
        EXPECT_EQ(a.wait(), 0) << "round " << round;
        EXPECT_EQ(b.wait(), 0) << "round " << round;
        for (int i = 0; i < n; ++i) {
            const std::string name = "F" + std::to_string(i) + ".TXT";
            EXPECT_EQ(t::get(d / name), "line " + std::to_string(i) + "\r\n") << name;
        }
        EXPECT_EQ(t::names(d.path()).size(), static_cast<std::size_t>(n)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Proof, TwoRuns,
                         testing::Values(Together{"one_file", 1}, Together{"99_files", 99}),
                         [](const testing::TestParamInfo<Together>& p) {
                             return std::string(p.param.label);
                         });

}  // namespace
