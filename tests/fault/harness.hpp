// Tools of the fault suites: commands left running while the test acts,
// runs under strace, file systems mounted for one test, and snapshots of
// whole trees to show that nothing but the named files changed.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../cli/run.hpp"

namespace f {

// A command started in the background; its outputs go to files.  Killed
// and reaped when it goes, if it is still running.
class child {
public:
    child(const std::vector<std::string>& argv, const std::string& cwd, t::as who = {});
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }
    // The process that this one started (the program under strace), or -1.
    pid_t tracee() const;
    // Sends `sig` to the tracee: 0, or -1 when there is none yet.
    int signal(int sig) const;
    bool exited();
    // Sends `sig` to the tracee and to every process below it: 0, or -1
    // when there is none yet.
    int signaltree(int sig) const;
    // Whether every thread of the tracee, or of a process that it started
    // (a run shared among processes stops in one of them), is stopped.
    bool stopped() const;
    t::result wait();
    // The largest resident set of the process and its children, in KiB,
    // once it was reaped.
    long maxrss() const { return maxrss_; }

private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    bool reaped_ = false;
    long maxrss_ = 0;
    t::result result_;
    void reaped(int ws, const struct rusage& ru);
};

// Polls `cond` until it holds, for at most `seconds`.
bool waitfor(const std::function<bool()>& cond, double seconds = 30);

// How often `needle` occurs in the file `path` (0 when there is no file).
std::size_t count(const std::string& path, const std::string& needle);

// The argv that runs unctrlz with `args` under strace, logging to `log`,
// with the strace options `opts` (injections).
std::vector<std::string> traced(const std::string& log, const std::vector<std::string>& opts,
                                const std::vector<std::string>& args);

// One system call in a strace log: its name, which call of that name it
// was in its thread (strace's `when=` counts them thread by thread), the
// log's line, and whether another thread than the first made it.
struct call {
    std::string name;
    int nth;
    std::string line;
    bool helper;
};

// A line of a log without the process id that strace -f puts first.
std::string unprefixed(const std::string& line);

// The calls of a log, from the first opening of a directory on: from the
// start of the search, past the loader and the program's start.  Left out
// are the calls of other threads that have the count of a call of the
// first thread before the search: an injection there would meet that one.
std::vector<call> fromsearch(const std::string& log);

// A filter of the calls of a log, to be given them in their order: true
// for the calls by which a run is shared among processes and its end
// gathered (pipe2, clone, prctl, getppid, rt_sigaction, rt_sigsuspend,
// wait4, kill) and for the reads, writes and closes on the pipe that it
// makes, known by their descriptors as its pipe2 line names them (under
// -y, with their inodes).
std::function<bool(const call&)> splitcalls();

// Where an injection can be aimed at the calls `calls`: one for each name
// and count, since `when=` meets the same count in every thread.  Which
// thread makes which of the calls that threads share out may differ from
// run to run, so an injection at a helper's call may miss in a run.
std::vector<call> points(const std::vector<call>& calls);

// How many calls `name` in the log failed by injection.
int injections(const std::string& log, const std::string& name);

// A tool from the packages that the suites need; under CI a missing one
// fails the test, elsewhere it skips it.  "" when missing.
std::string tool(const std::string& name);

// A file system mounted by mount(8) with `args` on `target` (created if
// need be), unmounted again when it goes.
class mounted {
public:
    mounted(const std::vector<std::string>& args, std::string target);
    ~mounted();
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return target_; }
    // 0 when unmounted.
    int unmount();

private:
    std::string target_, error_;
    bool ok_ = false;
};

// A file system image made by mkfs for one test: `size` bytes of a file
// at `path`, given to `mkfs` with the options `args` (and -q).  It is
// mounted through a loop device as often as the test likes.
class image {
public:
    image(std::string path, const std::string& mkfs, const std::vector<std::string>& args,
          const std::string& size);
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Mounts the image on `target` with the mount options `options`.
    std::unique_ptr<mounted> mount(const std::string& target, const std::string& options) const;

private:
    std::string path_, error_;
    bool ok_ = false;
};

// Shuts the file system under `path` down as a power cut would: nothing
// that is not yet on stable storage reaches it, and every later call on
// it fails.  0 or -1.
int powercut(const std::string& path);

// Flushes the file system under `path`.
void syncfs(const std::string& path);

// What a snapshot keeps of one entry.  Access times are left out, since
// reading a file for the snapshot moves them, and so are the times of
// directories, which any rewrite in them moves.
struct node {
    unsigned mode = 0, uid = 0, gid = 0;
    std::uint64_t rdev = 0;
    std::int64_t msec = 0;
    long mnsec = 0;
    std::string data;  // a file's bytes, a link's target
    std::map<std::string, std::string> xattrs;
    bool operator==(const node& o) const;
};
using tree = std::map<std::string, node>;  // by path below the root

// Every entry below `root`, without following links.
tree snapshot(const std::string& root);

// What differs between two snapshots, one line for each entry.
std::vector<std::string> diff(const tree& before, const tree& after);

std::string without1a(const std::string& s);

// A POSIX ACL in the form the kernel keeps as an extended attribute: the
// owner, one named user, the group, the mask and the others.
std::string acl(unsigned owner, unsigned uid, unsigned user, unsigned group, unsigned other);

// Whether the file `path` holds exactly `bytes`; where not, says where it
// differs (gtest's own diff of two large files would take all memory).
testing::AssertionResult holds(const std::string& path, const std::string& bytes);

// Bytes with 0x1A here and there, `n` of them in all.
std::string doslines(std::size_t n);

// ---- A run over several files at once ----
//
// Four files in one directory, each of a kind that the rewrite treats its
// own way, all named by the one pattern `*`:
//   clean.txt  CR LF text without any 0x1A, which must stay the very same
//              file: never copied, renamed or flushed;
//   end.txt    some 290 KiB of text, then a run of 0x1A to its end that
//              spans four 4 KiB blocks, so that the 288 KiB before the
//              block of the first 0x1A can be shared with the copy;
//   all.txt    0x1A all through, from the first block on;
//   tiny.txt   a few bytes ending in 0x1A.
// Every file has mode 0640, another owner, a user attribute and an old
// stamp; the directory has a default ACL that a copy inherits and must
// lose again.  Needs root.
struct member {
    std::string name;
    std::string before, after;
    // A file that the run must leave the very same file: one without
    // 0x1A, or one that no argument names.
    bool clean() const { return before == after; }
};
const std::vector<member>& batch();

// Where the files of a run lie: directories one level below the run's
// own directory ("" for that directory itself), each with its files, all
// made as those of the batch are.
struct shelf {
    std::string dir;
    std::vector<member> files;
};
using layout = std::vector<shelf>;

// A run: its files, and its arguments, given in the run's directory.
struct workload {
    layout files;
    std::vector<std::string> args;
};

// The batch in the run's directory, named by `*`.
const workload& onepattern();

// Three arguments over two directories, one file named twice: A holds the
// batch, B holds x.txt and, beside it, X.TXT, both with 0x1A.  The
// arguments are `A/*`, `B/x.txt` (an exact name: X.TXT is not taken, and
// must stay the very same file) and `A/../A/end.txt`, end.txt once more
// by another spelling.  The two directories are flushed apart.
const workload& twodirs();

// Ten small files, each with a 0x1A, each named by an argument of its
// own: enough for the run to read the next ones ahead on threads beside
// the rewrite.
const workload& onebyone();

// Sixty-four small files, each with a 0x1A, named by one pattern: enough
// for the run to be shared among processes.
const workload& shared();

// How a file of the batch is known to be the one that was put there.
struct identity {
    std::uint64_t ino = 0, nlink = 0;
    std::int64_t csec = 0;
    long cnsec = 0;
};
using identities = std::map<std::string, identity>;  // by path below the run's directory

// Puts the files of `l` into the existing, empty directory `root`, making
// the directories below it: the identity of each file.
identities put(const std::string& root, const layout& l);

// The same for the batch alone, in `dir`.
identities putbatch(const std::string& dir);

// What must hold of the files of `l` in `root` after a run that ended with
// `r`, where `workfile` says whether working files may be left over (in
// any of the directories: the run was killed); each breach in words.  At every point each
// directory holds its files and nothing else, and each file holds its old
// bytes or its new bytes in full, with its mode, owner, attribute, stamp
// (the access time too: it runs as root, which may read a file without
// moving that), and no ACL.  A clean file is the very same file as before,
// same inode, links and change time.  Exit 0 comes only with every file
// new.  The program prints nothing.
std::vector<std::string> breaches(const std::string& root, const layout& l,
                                  const identities& was, const t::result& r, bool workfile);

// The bytes of the file `path`, read without moving its access time
// where the caller may (root).
std::string quietly(const std::string& path);

// The same for the batch alone, in `dir`.
std::vector<std::string> batchbreaches(const std::string& dir, const identities& was,
                                       const t::result& r, bool workfile);

// The directories, by their real paths, that a log made with strace -y
// shows flushed (fsync or fdatasync of a directory) by calls that
// succeeded; a commit of a whole file system (syncfs) adds "fs:" and the
// number of its device.
std::set<std::string> flusheddirs(const std::string& log);

// Whether the strace log shows that the copy was given the first `bytes`
// of a source by FICLONERANGE, from offset 0 on: calls that all succeeded
// and that shared that many bytes in all.
testing::AssertionResult shared(const std::string& log, std::uint64_t bytes);

// What a run of the batch in `dir` must share: the blocks of end.txt (of
// the size that the file system gives for it) before the one that holds
// its first 0x1A.
std::uint64_t sharable(const std::string& dir);

}  // namespace f

// Skips the test where `name` is missing, or fails it under CI, which
// installs every tool the suites use.
#define NEED_TOOL(var, name)                                                 \
    const std::string var = f::tool(name);                                   \
    do {                                                                     \
        if (var.empty()) {                                                   \
            if (std::getenv("CI") != nullptr) FAIL() << (name) << " missing"; \
            GTEST_SKIP() << (name) << " missing";                            \
        }                                                                    \
    } while (0)
