// Helpers for tests that work on real files: fresh temporary directories,
// file contents and stamps, and runs of the built executable.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include <string>
#include <vector>

namespace t {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class tmpdir {
public:
    tmpdir();
    ~tmpdir();
    tmpdir(const tmpdir&) = delete;
    tmpdir& operator=(const tmpdir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void put(const std::string& path, const std::string& bytes);
std::string get(const std::string& path);
struct stat lstat(const std::string& path);
// Sets access and modification time to the nanosecond.
void stamp(const std::string& path, long long asec, long asec_ns, long long msec, long msec_ns);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names(const std::string& dir);

// Whether a name is one that the program gives a copy while it works:
// `utodc`, or a working name of a copy's own (`.utodc.` and more).
bool isworkname(const std::string& name);

struct result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

struct as {
    unsigned uid = 0, gid = 0;
    bool set = false;
};

// Starts `argv` in `cwd`, as user `who` if given, with no input, its
// output and errors going to `out` and `err`: the child's process id.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, as who, std::FILE* out,
            std::FILE* err);
// All that was written to `f`, from its start.
std::string drain(std::FILE* f);

// Runs `argv` in `cwd`, as user `who` if given, with no input.
result run(const std::vector<std::string>& argv, const std::string& cwd, as who = {});

// Runs the built unctrlz with `args` in `cwd`; under the program that
// $UNCTRLZ_TEST_WRAPPER names, if it is set (valgrind).
result unctrlz(const std::vector<std::string>& args, const std::string& cwd, as who = {});

// What is wrong with what the run `r` said, beside its status: nothing
// may come on standard output, nor on standard error after exit 0; a run
// that failed (exit 1) tells each failure in one whole line `unctrlz:
// NAME: REASON`, at least one in all, and at most `times` for each name
// (as often as the arguments name it).  A run ended by a signal may have
// told some failures before it.  "" when all is well.
std::string told(const result& r, int times = 1);

// Whether the executable under test is unctrlz.exe, run under Wine
// ($UNCTRLZ_TARGET is "windows").
bool windows();

// Whether this process may mount and switch users.  When it may not, a
// test that needs it is skipped, except under CI, where it fails.
bool root();

}  // namespace t

// A case that rests on what only POSIX has (modes, owners, users, links,
// FIFOs, extended attributes, nanosecond stamps, mounts): skipped, with
// the reason, where the executable is the Windows one.
#define POSIX_ONLY(why)                                           \
    do {                                                          \
        if (t::windows()) GTEST_SKIP() << "not on Windows: " why; \
    } while (0)

#define NEED_ROOT()                                                   \
    do {                                                              \
        if (!t::root()) {                                             \
            if (std::getenv("CI") != nullptr) FAIL() << "needs root"; \
            GTEST_SKIP() << "needs root";                             \
        }                                                             \
    } while (0)
