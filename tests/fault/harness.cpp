/*
 * Starts a program as a child process, signals it and collects its result, reads strace logs of
 * such runs, prepares and mounts file systems, and judges what a run left in a directory. For a
 * traced run, traced() gives the command line for a child, and count(), fromsearch(),
 * injections(), flusheddirs() and shared() then read the log it wrote. For the state on disk,
 * put() lays out files with fixed attributes and returns their identities, which breaches() needs
 * after the run; snapshot() and diff() do the like for arbitrary trees. Preparations that go
 * through check() throw when they fail, while mounts and images keep their failure in the object.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace f {

namespace {

// The message takes errno as it stands, so the tested call must be the last one to have set it.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A file that cannot be opened reads as empty, so a log that strace has not made yet simply has no
// matches.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// The output goes to unnamed temporary files rather than pipes: a child that writes a lot cannot
// block on a full pipe, and reaped() takes it all after the end.
child::child(const std::vector<std::string>& argv, const std::string& cwd, t::as who) {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    check(out_ != nullptr && err_ != nullptr, "tmpfile");
    pid_ = t::spawn(argv, cwd, who, out_, err_);
}

child::~child() {
    if (!reaped_ && pid_ > 0) {
        // The traced program goes first, while it can still be found: tracee() looks for it among
        // the children of pid_, and once that process is dead its children belong to another
        // parent.
        signal(SIGKILL);
        ::kill(pid_, SIGKILL);
        // Reaps the child so that no zombie stays, and drains the two files, which must therefore
        // still be open here.
        wait();
    }
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
}

// Takes the first entry in the kernel's list of children of the main thread; under strace that is
// the program being traced. The result is -1 if the list is empty or the process is gone.
pid_t child::tracee() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                    "/children");
    long p = -1;
    if (!(f >> p)) return -1;
    return static_cast<pid_t>(p);
}

int child::signal(int sig) const {
    pid_t tr = tracee();
    // kill() gives special meaning to 0 (the own process group) and -1 (every process it may
    // reach), and 1 is init, so none of them may get through to it.
    if (tr <= 1) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(tr, sig);
}

// The one place that sets reaped_, after a wait4() that returned the child; the process id must
// not be waited for or signalled as ours afterwards.
void child::reaped(int ws, const struct rusage& ru) {
    reaped_ = true;
    maxrss_ = ru.ru_maxrss;
    // A death by signal becomes 128 plus its number, as in a shell: SIGINT, which is 2, gives 130.
    result_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    result_.out = t::drain(out_);
    result_.err = t::drain(err_);
}

namespace {

// The process `p` and every process below it, parents first.
std::vector<pid_t> family(pid_t p) {
    std::vector<pid_t> v{p};
    // The list grows while it is walked, so it goes by index; an iterator would not survive
    // push_back(). With 100 the parent of 101 and 101 the parent of 102, it grows from {100} to
    // {100, 101} to {100, 101, 102}, and ends when the last one adds nothing.
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string dir = "/proc/" + std::to_string(v[i]) + "/task";
        DIR* d = ::opendir(dir.c_str());
        // A process that ended meanwhile has no directory any more; its id stays in the list,
        // without children.
        if (d == nullptr) continue;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // The kernel lists children by the thread that forked them, so each thread's list must
            // be read, not just the main thread's.
            std::ifstream f(dir + "/" + e->d_name + "/children");
            long c = 0;
            while (f >> c) v.push_back(static_cast<pid_t>(c));
        }
        ::closedir(d);
    }
    return v;
}

// Whether every thread of process `p` is stopped.
bool allstopped(pid_t p) {
    const std::string dir = "/proc/" + std::to_string(p) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    // `any` keeps a process without a single listed thread from passing as stopped.
    bool all = true, any = false;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/stat");
        std::string s;
        std::getline(f, s);
        // The state follows the name, which is in parentheses.
        const std::size_t close = s.rfind(')');
        // The search runs from the end because a name may itself hold parentheses: in "12 (a) b) S
        // 1" the last one is followed by a space and then the state S. A thread that went away
        // leaves an empty line, and '?' counts as not stopped.
        const char state = close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
        any = true;
        // Besides the two stopped states (t under a tracer, T by a signal), a zombie or dead
        // thread passes too, as it will not run again.
        all = all && (state == 't' || state == 'T' || state == 'Z' || state == 'X');
    }
    ::closedir(d);
    return any && all;
}

}  // namespace

int child::signaltree(int sig) const {
    pid_t tr = tracee();
    if (tr <= 1) {
        errno = ESRCH;
        return -1;
    }
    // family() has the whole list ready before the first signal goes out; a parent killed earlier
    // would no longer lead to its children. A process that has ended meanwhile is passed over, and
    // the result is still 0.
    for (pid_t p : family(tr)) (void)::kill(p, sig);
    return 0;
}

// One fully stopped process anywhere below the child is enough; the others may still be running.
bool child::stopped() const {
    const pid_t tr = tracee();
    if (tr <= 1) return false;
    for (pid_t p : family(tr))
        if (allstopped(p)) return true;
    return false;
}

// Asks without blocking, but reaps the child if it has ended; the result is then kept for a later
// wait(). While the child runs, wait4() gives 0, which is not its id.
bool child::exited() {
    if (reaped_) return true;
    int ws = 0;
    struct rusage ru {};
    if (::wait4(pid_, &ws, WNOHANG, &ru) != pid_) return false;
    reaped(ws, ru);
    return true;
}

t::result child::wait() {
    if (!reaped_) {
        int ws = 0;
        struct rusage ru {};
        // A signal to the test itself may interrupt the wait, which is then taken up again.
        while (::wait4(pid_, &ws, 0, &ru) < 0 && errno == EINTR) {
        }
        reaped(ws, ru);
    }
    // May be called again, also after exited() has reaped the child: the stored result is
    // returned.
    return result_;
}

// The condition is tested before the clock, so it is tried at least once, even with no time
// allowed. The steady clock keeps a change of the system time from shortening or stretching the
// wait.
bool waitfor(const std::function<bool()>& cond, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::size_t count(const std::string& path, const std::string& needle) {
    const std::string s = slurp(path);
    std::size_t n = 0;
    // The search goes on one character after the last hit, so overlapping matches count: "aa" is
    // in "aaaa" three times.
    for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<std::string> traced(const std::string& log, const std::vector<std::string>& opts,
                                const std::vector<std::string>& args) {
    ::unlink(log.c_str());  // a line of an earlier run must not be taken for this one's
    // With -f threads and children are traced too, and -o keeps the trace out of the program's
    // standard error. The options must come before the program's path, since strace hands on
    // whatever follows it as arguments.
    std::vector<std::string> v{"/usr/bin/strace", "-f", "-qq", "-o", log};
    v.insert(v.end(), opts.begin(), opts.end());
    v.push_back(UNCTRLZ_EXE);
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

std::string unprefixed(const std::string& line) {
    // With -f, each line begins with the process id.
    std::size_t n = 0;
    while (n < line.size() && std::isdigit(static_cast<unsigned char>(line[n]))) ++n;
    // A line without a number and a space in front is returned as it is, so the function may be
    // applied twice. "4711 fsync(3) = 0" becomes "fsync(3) = 0".
    if (n == 0 || n == line.size() || line[n] != ' ') return line;
    while (n < line.size() && line[n] == ' ') ++n;
    return line.substr(n);
}

// Lists the calls from the first opening of a directory on, each with its count among the calls of
// that name in its own thread. The count runs from the start of the log, not of the search,
// because an injection with when=N counts from there as well.
std::vector<call> fromsearch(const std::string& log) {
    std::ifstream in(log);
    std::map<std::pair<std::string, std::string>, int> seen;  // by thread and name
    std::set<std::pair<std::string, int>> start;  // the first thread's, before the search
    std::vector<call> v;
    bool started = false;
    std::string line, first;
    while (std::getline(in, line)) {
        std::string tid;
        for (char ch : line) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) break;
            tid += ch;
        }
        // The first line comes from the program's first thread; any other id is a helper.
        if (first.empty()) first = tid;
        line = unprefixed(line);
        std::size_t n = 0;
        while (n < line.size() && (std::islower(static_cast<unsigned char>(line[n])) ||
                                   std::isdigit(static_cast<unsigned char>(line[n])) ||
                                   line[n] == '_'))
            ++n;
        // Drops lines that are not the beginning of a call, such as "<... fsync resumed>", signals
        // and exits. A call split over two lines is thus counted once, at its beginning.
        if (n == 0 || n == line.size() || line[n] != '(') continue;
        std::string name = line.substr(0, n);
        int nth = ++seen[{tid, name}];
        // Tested before the two uses of `started` below, so that the opening itself is already
        // part of the search and not of the start.
        if (!started && name == "openat" && line.find("O_DIRECTORY") != std::string::npos)
            started = true;
        // If the first thread makes three openat calls before the search, the counts 1 to 3 are
        // noted here; a helper's first three openat calls are then left out of the list and its
        // fourth is kept.
        if (!started && tid == first) start.insert({name, nth});
        // A helper's call that has the count of one of the program's start
        // cannot be aimed at: the injection would stop the start first.
        if (started && !(tid != first && start.count({name, nth}) > 0))
            v.push_back({name, nth, line, tid != first});
    }
    return v;
}

// The returned test has a memory: it learns descriptors from each pipe2 and recognises them in
// later calls, so it must be given the calls of one log in their order. Copies of it share that
// memory; another log needs a new one.
std::function<bool(const call&)> splitcalls() {
    auto pipes = std::make_shared<std::set<std::string>>();
    return [pipes](const call& c) {
        static const std::set<std::string> own{"pipe2", "clone", "prctl",
                                               "getppid", "rt_sigaction", "rt_sigsuspend", "wait4", "kill"};
        const std::string l = unprefixed(c.line);
        if (c.name == "pipe2") {
            // pipe2([3, 4], O_CLOEXEC), or pipe2([3<pipe:[N]>, 4<pipe:[N]>], ...) under -y.
            const std::size_t a = l.find('['), b = l.find(", "), e = l.find("], ", b);
            // The end is sought as "], " because under -y the ends contain brackets of their own,
            // which are followed by ">". From pipe2([3, 4], O_CLOEXEC) the texts "3" and "4" are
            // kept; under -y it is each number with its angle brackets.
            if (a != std::string::npos && b != std::string::npos && e != std::string::npos) {
                pipes->insert(l.substr(a + 1, b - a - 1));
                pipes->insert(l.substr(b + 2, e - b - 2));
            }
        }
        if (own.count(c.name) > 0) return true;
        if (c.name != "read" && c.name != "write" && c.name != "close") return false;
        // The first argument ends at a comma, or at the parenthesis where it is the only one, as
        // in close(3). It is compared as text, so a log must be written with or without -y
        // throughout.
        const std::size_t open = l.find('('), end = l.find_first_of(",)", open);
        return open != std::string::npos && end != std::string::npos &&
               pipes->count(l.substr(open + 1, end - open - 1)) > 0;
    };
}

// An injection is aimed by name and count alone, so the same pair in two threads is one point. If
// the first thread and a helper both have a fourth read, one entry remains, in the place and with
// the line of the earlier, marked as a helper's too.
std::vector<call> points(const std::vector<call>& calls) {
    std::map<std::pair<std::string, int>, std::size_t> at;
    std::vector<call> v;
    for (const call& c : calls) {
        auto it = at.find({c.name, c.nth});
        if (it == at.end()) {
            at[{c.name, c.nth}] = v.size();
            v.push_back(c);
        } else if (c.helper) {
            v[it->second].helper = true;
        }
    }
    return v;
}

// Names are matched from the beginning of the line, so "linkat" does not count an unlinkat. Of a
// call split in two, the half with the result bears the mark, and it is counted once.
int injections(const std::string& log, const std::string& name) {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        // Where threads interleave, a call's end comes on a line of its own.
        if ((unprefixed(line).rfind(name + "(", 0) == 0 ||
             unprefixed(line).rfind("<... " + name + " resumed>", 0) == 0) &&
            line.find("(INJECTED)") != std::string::npos)
            ++n;
    return n;
}

// Looks in fixed directories, whatever PATH says; an empty string means that the tool is not
// there.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        std::string p = dir + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

mounted::mounted(const std::vector<std::string>& args, std::string target)
    : target_(std::move(target)) {
    ::mkdir(target_.c_str(), 0755);
    // The target goes last, after the options and the source that the caller gives.
    std::vector<std::string> argv{"/bin/mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(target_);
    t::result r = t::run(argv, "/");
    // A refused mount does not throw: the caller sees it from the object, and unmount() then has
    // nothing to do.
    ok_ = r.status == 0;
    error_ = r.err;
}

int mounted::unmount() {
    // Makes a second call harmless, so the destructor may follow an explicit unmount().
    if (!ok_) return 0;
    // A file system that is still in use gets 50 tries with 100 ms between them, about five
    // seconds.
    for (int i = 0; i < 50; ++i) {
        if (t::run({"/bin/umount", target_}, "/").status == 0) {
            ok_ = false;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Busy for good: at least it goes from the tree.
    t::run({"/bin/umount", "-l", target_}, "/");
    // Counts as unmounted from here on, so the destructor does not try again; the -1 tells that it
    // was still busy.
    ok_ = false;
    return -1;
}

mounted::~mounted() { unmount(); }

image::image(std::string path, const std::string& mkfs, const std::vector<std::string>& args,
             const std::string& size)
    : path_(std::move(path)) {
    // The file gets its full length without its blocks being written. If this fails, mkfs is not
    // run, and the status below is that of the last command run.
    t::result r = t::run({"/usr/bin/truncate", "-s", size, path_}, "/");
    if (r.status == 0) {
        std::vector<std::string> argv{mkfs, "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(path_);
        r = t::run(argv, "/");
    }
    ok_ = r.status == 0;
    error_ = r.err;
}

std::unique_ptr<mounted> image::mount(const std::string& target,
                                      const std::string& options) const {
    // With "loop" mount sets up a loop device for the image file; the caller's options follow it
    // in the same list.
    return std::make_unique<mounted>(std::vector<std::string>{"-o", "loop," + options, path_},
                                     target);
}

int powercut(const std::string& path) {
    // EXT4_IOC_SHUTDOWN and XFS_IOC_GOINGDOWN are the same request, and
    // both take 2 for "do not flush the log".
    const unsigned long request = _IOR('X', 125, std::uint32_t);
    std::uint32_t nologflush = 2;
    // The request is for the whole file system, so any directory on it will do.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int r = ::ioctl(fd, request, &nologflush);
    ::close(fd);
    return r;
}

void syncfs(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    check(fd >= 0, "open " + path);
    // The leading :: picks the system's function; within this namespace the plain name means the
    // function being defined.
    check(::syncfs(fd) == 0, "syncfs " + path);
    ::close(fd);
}

bool node::operator==(const node& o) const {
    // A directory's modification time is left out, as it moves with each name made or removed in
    // it. The modes are compared first, so both nodes are directories when this matters.
    return mode == o.mode && uid == o.uid && gid == o.gid && rdev == o.rdev &&
           (S_ISDIR(mode) || (msec == o.msec && mnsec == o.mnsec)) && data == o.data &&
           xattrs == o.xattrs;
}

namespace {

std::map<std::string, std::string> xattrs(const std::string& path) {
    std::map<std::string, std::string> m;
    ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    // No attributes, or a file system that has none, gives an empty map and not an error.
    if (n <= 0) return m;
    std::string names(static_cast<std::size_t>(n), '\0');
    n = ::llistxattr(path.c_str(), names.data(), names.size());
    check(n >= 0, "llistxattr " + path);
    // The names stand one after the other, each ended by a zero byte. For "user.a" and "user.b"
    // the list is 14 bytes long, and `at` goes from 0 to 7 and then to 14, where it stops.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        check(v >= 0, "lgetxattr " + path);
        std::string value(static_cast<std::size_t>(v), '\0');
        v = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        check(v >= 0, "lgetxattr " + path);
        // The value may have become shorter between the two calls; the length of the second one
        // counts.
        value.resize(static_cast<std::size_t>(v));
        m[name] = value;
    }
    return m;
}

// Walks by directory handles, so that trees deeper than the host's path
// limit can be taken too.
void walk(int dfd, const std::string& name, const std::string& rel, tree& out) {
    struct stat st;
    check(::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0, "lstat " + rel);
    // A short path to the entry, whatever its depth.
    const std::string via =
        dfd == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dfd) + "/" + name;
    node n;
    n.mode = st.st_mode;
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    // The field has a meaning for device nodes alone; zero elsewhere keeps it out of the
    // comparison.
    n.rdev = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? st.st_rdev : 0;
    n.msec = st.st_mtim.tv_sec;
    n.mnsec = st.st_mtim.tv_nsec;
    n.xattrs = xattrs(via);
    if (S_ISREG(st.st_mode)) {
        // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the
        // fstatat(). Reading may move the access time, which operator== does not compare.
        int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        check(fd >= 0, "open " + rel);
        char b[65536];
        ssize_t r;
        while ((r = ::read(fd, b, sizeof b)) > 0) n.data.append(b, static_cast<std::size_t>(r));
        ::close(fd);
    } else if (S_ISLNK(st.st_mode)) {
        // readlinkat() adds no zero byte, so the text is cut to the length it returns.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t l = ::readlinkat(dfd, name.c_str(), target.data(), target.size());
        check(l >= 0, "readlink " + rel);
        n.data = target.substr(0, static_cast<std::size_t>(l));
    }
    out[rel] = n;
    if (!S_ISDIR(st.st_mode)) return;
    int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(sub >= 0, "open " + rel);
    // The stream takes over `sub`, which closedir() closes at the end. The recursion below uses
    // that descriptor and so must come before it; each level holds one open, and the depth is
    // bounded by the descriptor limit.
    DIR* d = ::fdopendir(sub);
    check(d != nullptr, "fdopendir " + rel);
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(d)) {
        std::string en = e->d_name;
        if (en != "." && en != "..") entries.push_back(en);
    }
    // Paths are kept without a leading "./": below the root, which is ".", an entry is "a", and
    // one within that is "a/b".
    for (const auto& e : entries) walk(sub, e, rel == "." ? e : rel + "/" + e, out);
    ::closedir(d);
}

// Gives sizes and numbers, not contents: two nodes that differ in bytes of the same length look
// alike here, though diff() still reports them.
std::string show(const node& n) {
    std::ostringstream s;
    s << "mode " << std::oct << n.mode << std::dec << " owner " << n.uid << ":" << n.gid
      << " mtime " << n.msec << "." << n.mnsec << " " << n.data.size() << " bytes, "
      << n.xattrs.size() << " xattrs";
    return s.str();
}

}  // namespace

// The root itself is in the result under ".", and a root that does not exist throws.
tree snapshot(const std::string& root) {
    tree t;
    walk(AT_FDCWD, root, ".", t);
    return t;
}

// An empty result means that the trees are equal. The first pass finds what is gone or changed,
// the second what was not there before.
std::vector<std::string> diff(const tree& before, const tree& after) {
    std::vector<std::string> d;
    for (const auto& [path, n] : before) {
        auto it = after.find(path);
        if (it == after.end())
            d.push_back(path + ": gone");
        else if (!(it->second == n))
            d.push_back(path + ": was " + show(n) + ", is " + show(it->second));
    }
    for (const auto& [path, n] : after)
        if (before.count(path) == 0) d.push_back(path + ": new, " + show(n));
    return d;
}

std::string without1a(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s)
        if (c != '\x1a') r += c;
    return r;
}

testing::AssertionResult holds(const std::string& path, const std::string& bytes) {
    struct stat st;
    // slurp() would give an empty string for a missing file as well, so its presence is tested
    // separately.
    if (::lstat(path.c_str(), &st) != 0) return testing::AssertionFailure() << path << " is gone";
    const std::string now = slurp(path);
    if (now == bytes) return testing::AssertionSuccess();
    // Finds the first differing byte for the message; where one content is the beginning of the
    // other, this is the length of the shorter.
    std::size_t at = 0;
    while (at < now.size() && at < bytes.size() && now[at] == bytes[at]) ++at;
    return testing::AssertionFailure() << path << " holds " << now.size() << " bytes, not the "
                                       << bytes.size() << " expected, from byte " << at << " on";
}

// Builds the binary form in which Linux keeps a POSIX ACL as an extended attribute: a version of
// four bytes, then five entries of eight, 44 bytes in all. The kernel wants the entries in this
// order. The one for a named user carries its id; the others have none and hold ~0u.
std::string acl(unsigned owner, unsigned uid, unsigned user, unsigned group, unsigned other) {
    std::string s;
    auto put = [&](std::uint32_t v, int n) {
        // Lowest byte first, whatever the host's order: 1234 as four bytes is d2 04 00 00.
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto entry = [&](unsigned tag, unsigned perm, std::uint32_t id) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    };
    put(2, 4);  // version
    entry(0x01, owner, ~0u);
    entry(0x02, user, uid);
    entry(0x04, group, ~0u);
    // The mask is the union of both permissions, so it takes nothing from either: 7 and 5 give 7.
    entry(0x10, user | group, ~0u);
    entry(0x20, other, ~0u);
    return s;
}

std::string doslines(std::size_t n) {
    std::string s;
    s.reserve(n + 32);
    for (unsigned i = 0; s.size() < n; ++i) {
        s += "line " + std::to_string(i) + "\r\n";
        if (i % 7 == 3) s += '\x1a';
    }
    s.resize(n);
    s.back() = '\x1a';
    return s;
}

}  // namespace f

namespace f {

namespace {

// CR LF text without 0x1A, `n` bytes of it.
std::string text(std::size_t n, const std::string& word) {
    std::string s;
    s.reserve(n + 64);
    for (unsigned i = 0; s.size() < n; ++i)
        s += word + " " + std::to_string(i) + " of the text\r\n";
    s.resize(n);
    return s;
}

std::vector<member> makebatch() {
    std::vector<member> v;
    auto add = [&](const std::string& name, const std::string& bytes) {
        // The expected bytes are derived from the old ones, so the two cannot drift apart.
        v.push_back({name, bytes, without1a(bytes)});
    };
    // Without any 0x1A the bytes before and after are the same, a file with nothing to remove.
    add("clean.txt", text(200 * 1024, "clean"));
    // The first 0x1A lies inside block 72; the run ends inside block 75.
    add("end.txt", text(72 * 4096 + 2171, "end") + std::string(3 * 4096 + 700, '\x1a'));
    add("all.txt", doslines(300 * 1024));
    add("tiny.txt", "ok\r\n\x1a");
    return v;
}

constexpr unsigned bmode = 0640, buid = 1234, bgid = 5678;
// The first pair is the access time, the second the modification time. They differ from each other
// and lie in the past, so times that were swapped or set anew by a write show up in breaches().
constexpr long long basec = 1000000000, bansec = 111111111, bmsec = 981173106,
                    bmnsec = 123456789;

// A program cannot set the change time to a value of its choice, so together with the inode and
// the link count it betrays a file that was replaced or touched.
identity identify(const struct stat& st) {
    identity id;
    id.ino = st.st_ino;
    id.nlink = st.st_nlink;
    id.csec = st.st_ctim.tv_sec;
    id.cnsec = st.st_ctim.tv_nsec;
    return id;
}

}  // namespace

const std::vector<member>& batch() {
    static const std::vector<member> b = makebatch();
    return b;
}

const workload& onepattern() {
    static const workload w{{{"", batch()}}, {"*"}};
    return w;
}

const workload& twodirs() {
    // end.txt in A is reached twice, by the pattern and by a path through "..", and x.txt has a
    // neighbour whose name differs in case alone.
    static const workload w{
        {{"A", batch()},
         {"B",
          {{"x.txt", "x\r\n\x1a" "x\r\n\x1a", "x\r\nx\r\n"},
           // Named by no argument: what it holds stays, 0x1A and all.
           {"X.TXT", "X\r\n\x1a", "X\r\n\x1a"}}}},
        {"A/*", "B/x.txt", "A/../A/end.txt"}};
    return w;
}

const workload& onebyone() {
    static const workload w = [] {
        workload m;
        // The one shelf must exist before the loop adds to files[0]; its empty name stands for the
        // root.
        m.files.push_back({"", {}});
        for (int i = 0; i < 10; ++i) {
            const std::string n = "n" + std::to_string(i) + ".txt";
            m.files[0].files.push_back({n, n + "\r\n\x1a", n + "\r\n"});
            m.args.push_back(n);
        }
        return m;
    }();
    return w;
}

// Many small files under one pattern. The function of the same name further down, which takes a
// log and a number of bytes, is another overload.
const workload& shared() {
    static const workload w = [] {
        workload m;
        m.files.push_back({"", {}});
        for (int i = 0; i < 64; ++i) {
            const std::string n = "s" + std::to_string(i) + ".txt";
            m.files[0].files.push_back({n, n + "\r\n\x1a", n + "\r\n"});
        }
        m.args.push_back("*.txt");
        return m;
    }();
    return w;
}

namespace {

std::string below(const std::string& root, const std::string& dir) {
    return dir.empty() ? root : root + "/" + dir;
}

// Names a file in the identities; put() and breaches() must both build the key here, or the lookup
// fails.
std::string key(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

// Needs the right to give files away, as it changes their owner. The directories must not exist
// yet, and the times are set after the bytes, since writing would move them.
identities put(const std::string& root, const layout& l) {
    identities ids;
    for (const shelf& s : l) {
        const std::string dir = below(root, s.dir);
        if (!s.dir.empty()) check(::mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
        for (const member& m : s.files) {
            const std::string p = dir + "/" + m.name;
            t::put(p, m.before);
            check(::chmod(p.c_str(), bmode) == 0, "chmod " + p);
            check(::chown(p.c_str(), buid, bgid) == 0, "chown " + p);
            check(::setxattr(p.c_str(), "user.note", "kept", 4, 0) == 0, "setxattr " + p);
            t::stamp(p, basec, bansec, bmsec, bmnsec);
        }
        // After the files, so that none of them inherits it; the copy does.
        const std::string a = acl(7, buid, 7, 5, 5);
        // With this default ACL a file newly made in the directory gets an access ACL. The files
        // laid out here have none, so breaches() can tell when a copy kept the inherited one.
        check(::setxattr(dir.c_str(), "system.posix_acl_default", a.data(), a.size(), 0) == 0,
              "setxattr " + dir);
    }
    // A pass of its own after all changes: mode, owner, attributes and times each move the change
    // time, so identities taken earlier would be stale.
    for (const shelf& s : l)
        for (const member& m : s.files)
            ids[key(s.dir, m.name)] = identify(t::lstat(below(root, s.dir) + "/" + m.name));
    return ids;
}

identities putbatch(const std::string& dir) { return put(dir, onepattern().files); }

std::string quietly(const std::string& path) {
    // Root may read without moving the access time, which a later look at
    // the same file checks.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    // O_NOATIME is refused to a caller who neither owns the file nor has the privilege; the file
    // is then read the ordinary way.
    if (fd < 0) return t::get(path);
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

// Returns one sentence for each rule broken, and nothing if the run kept them all. `was` must come
// from put() with the same layout; `workfile` tolerates a leftover working file.
std::vector<std::string> breaches(const std::string& root, const layout& l,
                                  const identities& was, const t::result& r, bool workfile) {
    std::vector<std::string> v;
    // What each directory must hold: its files, and the directories below it.
    std::map<std::string, std::vector<std::string>> want;
    for (const shelf& s : l) {
        // The reference stays valid although want[""] may add an element below, since a map does
        // not move its elements.
        std::vector<std::string>& w = want[s.dir];
        for (const member& m : s.files) w.push_back(m.name);
        // The directory is expected by this name in the root, so it must be a single name directly
        // below it.
        if (!s.dir.empty()) want[""].push_back(s.dir);
    }
    for (auto& [dir, names] : want) {
        // The lists are compared in order, so the expected names are sorted first.
        std::sort(names.begin(), names.end());
        const std::string p = below(root, dir);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            v.push_back(dir + ": the directory is gone");
            continue;
        }
        std::vector<std::string> left = t::names(p);
        if (workfile)
            left.erase(std::remove_if(left.begin(), left.end(), t::isworkname), left.end());
        if (left != names) {
            std::string s = "left in " + (dir.empty() ? std::string("the directory") : dir) + ":";
            // Lists the directory afresh, so the message also shows working names that were taken
            // out of the comparison.
            for (const auto& n : t::names(p)) s += " " + n;
            v.push_back(s);
        }
    }
    for (const shelf& sh : l) {
        for (const member& m : sh.files) {
            const std::string k = key(sh.dir, m.name);
            const std::string p = below(root, sh.dir) + "/" + m.name;
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) {  // before reading moves the access time
                v.push_back(k + ": the name is gone");
                continue;
            }
            const std::string now = quietly(p);
            const bool isnew = now == m.after;
            // Both complete states pass, whatever the exit status: tiny.txt may hold its 5 old
            // bytes or the 4 new ones, but a part of them is a breach.
            if (!isnew && now != m.before)
                v.push_back(k + ": holds " + std::to_string(now.size()) + " other bytes");
            // Success demands more: with status 0 the new bytes must be there.
            if (r.status == 0 && !isnew) v.push_back(k + ": exit 0 with the old bytes");
            if (st.st_mtim.tv_sec != bmsec || st.st_mtim.tv_nsec != bmnsec)
                v.push_back(k + ": another modification time");
            // The copy is given the access time; the file itself is read
            // without moving it, which root may always ask for.
            if (st.st_atim.tv_sec != basec || st.st_atim.tv_nsec != bansec)
                v.push_back(k + ": another access time");
            if ((st.st_mode & 07777) != bmode || st.st_uid != buid || st.st_gid != bgid)
                v.push_back(k + ": another mode or owner");
            char value[8] = {};
            // The length must be exactly that of "kept"; a missing attribute, or one too long for
            // the buffer, gives -1 and is reported too.
            if (::getxattr(p.c_str(), "user.note", value, sizeof value) != 4 ||
                std::string(value, 4) != "kept")
                v.push_back(k + ": without the attribute");
            if (::getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) >= 0)
                v.push_back(k + ": with the directory's ACL");
            // A file with nothing to remove must be left alone altogether, not replaced by an
            // equal copy. Of the three signs of that, the first that applies is reported.
            if (m.clean()) {
                const identity is = identify(st);
                const identity& then = was.at(k);
                // The device may be another loop device after a mount again.
                if (is.ino != then.ino)
                    v.push_back(k + ": another file under the name");
                else if (is.nlink != then.nlink)
                    v.push_back(k + ": " + std::to_string(is.nlink) + " links, not " +
                                std::to_string(then.nlink));
                else if (is.csec != then.csec || is.cnsec != then.cnsec)
                    v.push_back(k + ": its change time moved");
            }
        }
    }
    if (const std::string w = t::told(r); !w.empty()) v.push_back(w);
    return v;
}

std::vector<std::string> batchbreaches(const std::string& dir, const identities& was,
                                       const t::result& r, bool workfile) {
    return breaches(dir, onepattern().files, was, r, workfile);
}

// Gives the real paths of directories whose flush succeeded, and "fs:" with the device number for
// a flushed file system. The log must have been written with -y, as the path is read from it.
std::set<std::string> flusheddirs(const std::string& log) {
    std::ifstream in(log);
    std::map<std::string, std::string> pending;  // by thread: the path of a flush not yet done
    std::set<std::string> dirs;
    std::string line;
    while (std::getline(in, line)) {
        std::string tid;
        for (char ch : line) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) break;
            tid += ch;
        }
        const std::string l = unprefixed(line);
        std::string path, rest;
        const bool whole = l.rfind("syncfs(", 0) == 0 || l.rfind("<... syncfs resumed>", 0) == 0;
        if (l.rfind("fsync(", 0) == 0 || l.rfind("fdatasync(", 0) == 0 || l.rfind("syncfs(", 0) == 0) {
            // With -y: the descriptor, then its path in angle brackets.
            const std::size_t open = l.find('<'), close = l.find(">)");
            const std::size_t cut = l.find("> <unfinished");
            const std::size_t end = close != std::string::npos ? close : cut;
            if (open == std::string::npos || end == std::string::npos || end < open) continue;
            path = l.substr(open + 1, end - open - 1);
            if (close == std::string::npos) {
                pending[tid] = path;
                continue;
            }
            rest = l.substr(close + 2);
        } else if (l.rfind("<... fsync resumed>", 0) == 0 ||
                   l.rfind("<... fdatasync resumed>", 0) == 0 || l.rfind("<... syncfs resumed>", 0) == 0) {
            auto it = pending.find(tid);
            if (it == pending.end()) continue;
            path = it->second;
            pending.erase(it);
            rest = l.substr(l.find('>') + 1);
        } else {
            continue;
        }
        // A flush that failed does not count.
        if (rest.find("= 0") == std::string::npos) continue;
        struct stat st;
        char real[PATH_MAX];
        // The path is looked up now, after the run: a directory that has gone since is not
        // reported, nor is a regular file. realpath() gives one spelling for a directory reached
        // through links.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::realpath(path.c_str(), real) != nullptr)
            dirs.insert(real);
        // A commit of the whole file system flushes every directory on it.
        if (whole && ::stat(path.c_str(), &st) == 0) dirs.insert("fs:" + std::to_string(st.st_dev));
    }
    return dirs;
}

// The ranges must join up from offset 0 without gap or overlap: after a first call of 4096 bytes,
// the next must start at 4096. Their sum must then be exactly `bytes`.
testing::AssertionResult shared(const std::string& log, std::uint64_t bytes) {
    std::uint64_t done = 0;
    int calls = 0;
    for (const call& c : fromsearch(log)) {
        if (c.name != "ioctl" || c.line.find("FICLONERANGE") == std::string::npos) continue;
        if (c.line.size() < 4 || c.line.compare(c.line.size() - 4, 4, " = 0") != 0)
            return testing::AssertionFailure() << "sharing failed: " << c.line;
        const std::size_t at = c.line.find("src_length=");
        if (at == std::string::npos || c.line.find("src_offset=" + std::to_string(done)) ==
                                           std::string::npos)
            return testing::AssertionFailure() << "another range: " << c.line;
        // The number begins after the 11 characters of "src_length=", and stoull() stops at the
        // first character that is not a digit.
        done += std::stoull(c.line.substr(at + 11));
        ++calls;
    }
    if (done != bytes)
        return testing::AssertionFailure() << done << " bytes shared by " << calls
                                           << " calls, not " << bytes;
    return testing::AssertionSuccess() << done << " bytes shared";
}

// The bytes before the first 0x1A are the same in the old file and the new, but sharing goes by
// whole blocks. In end.txt it is at 297083; with blocks of 4096 the remainder is 2171, which
// leaves 294912, or 72 blocks. The file must already be in `dir`, as its block size is asked for.
std::uint64_t sharable(const std::string& dir) {
    const std::string p = dir + "/end.txt";
    for (const member& m : batch())
        if (m.name == "end.txt") {
            const std::uint64_t block = static_cast<std::uint64_t>(t::lstat(p).st_blksize);
            const std::uint64_t first = m.before.find('\x1a');
            return first - first % block;
        }
    return 0;
}

}  // namespace f
