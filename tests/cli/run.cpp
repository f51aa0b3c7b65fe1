#include "run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace t {

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Removes a tree by handles, so that it may be deeper than the host's path
// limit; immutable and append-only files lose those flags first.
void removeat(int dfd, const std::string& name) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        // Success ends here, and so does any error but EPERM, since clearing flags could not cure
        // it.
        if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno != EPERM) return;
        // Immutable or append-only: those flags go first.
        int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
        ::unlinkat(dfd, name.c_str(), 0);
        return;
    }
    // Without owner permissions an ordinary user could neither list the directory nor unlink its
    // entries.
    if (::fchmodat(dfd, name.c_str(), 0700, 0) != 0) return;
    int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    DIR* d = ::fdopendir(sub);
    if (d == nullptr) {
        ::close(sub);
        return;
    }
    // The names are gathered first because removing entries while readdir is still walking may
    // skip some. The stream now owns sub, so closedir must wait until the recursion has finished
    // with it.
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(d)) {
        std::string en = e->d_name;
        if (en != "." && en != "..") entries.push_back(en);
    }
    for (const auto& e : entries) removeat(sub, e);
    ::closedir(d);
    ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
}


}  // namespace

tmpdir::tmpdir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/unctrlz-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    check(::mkdtemp(b.data()) != nullptr, "mkdtemp");
    path_ = b.data();
}

tmpdir::~tmpdir() { removeat(AT_FDCWD, path_); }

void put(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(f), "write " + path);
}

std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    check(static_cast<bool>(f), "read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The leading :: in the body matters: a plain lstat would find this function instead of the system
// call.
struct stat lstat(const std::string& path) {
    struct stat st;
    check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    return st;
}

// Access time comes first, then modification time; 1 and 500000000 mean 1.5 s. A symlink is
// stamped itself, not its target.
void stamp(const std::string& path, long long asec, long asec_ns, long long msec, long msec_ns) {
    struct timespec ts[2] = {{static_cast<time_t>(asec), asec_ns},
                             {static_cast<time_t>(msec), msec_ns}};
    check(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

// rfind with position 0 tests only the prefix: ".utodc.7" matches, "a.utodc.7" does not.
bool isworkname(const std::string& name) { return name == "utodc" || name.rfind(".utodc.", 0) == 0; }

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> v;
    DIR* d = ::opendir(dir.c_str());
    check(d != nullptr, "opendir " + dir);
    while (const dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") v.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order, so sorting makes lists comparable.
    std::sort(v.begin(), v.end());
    return v;
}

// The descriptor shares its offset with the child, which leaves it after the last byte written;
// hence the rewind. A null stream gives an empty string.
std::string drain(std::FILE* f) {
    std::string s;
    if (f == nullptr) return s;
    int fd = ::fileno(f);
    ::lseek(fd, 0, SEEK_SET);
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<std::size_t>(n));
    return s;
}

// Returns at once; the caller must wait for the pid and keeps ownership of both streams. The child
// leaves only by execv or _exit, so it never runs the test's destructors or flushes its copied
// stdio buffers.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, as who, std::FILE* out,
            std::FILE* err) {
    pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        ::close(nul);
        // Nothing else of the test's reaches the command: a limit on its
        // descriptors is then exactly what it says.
        ::close_range(3, ~0U, 0);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // The user id goes last, because giving up root also gives up the right to change groups.
        if (who.set && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 ||
                        ::setuid(who.uid) != 0))
            ::_exit(126);
        // The pointers borrow from argv, whose first element must be a path, as execv does not
        // search PATH.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

result run(const std::vector<std::string>& argv, const std::string& cwd, as who) {
    // The outputs go to files, not pipes: a daemon that the command starts
    // (a FUSE mount) may keep them open long after the command ended.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    check(out != nullptr && err != nullptr, "tmpfile");
    pid_t pid = spawn(argv, cwd, who, out, err);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    result r;
    // Exit code 3 stays 3; death by signal 9 becomes 137, as in a shell.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = drain(out);
    r.err = drain(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

result unctrlz(const std::vector<std::string>& args, const std::string& cwd, as who) {
    std::vector<std::string> argv;
    // The wrapper becomes one argument, without splitting at spaces, and receives the program's
    // path as its first argument.
    if (const char* w = std::getenv("UNCTRLZ_TEST_WRAPPER"); w != nullptr && *w != '\0')
        argv.push_back(w);
    argv.push_back(UNCTRLZ_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, who);
}

bool root() { return ::geteuid() == 0; }

bool windows() {
    const char* target = std::getenv("UNCTRLZ_TARGET");
    return target != nullptr && std::strcmp(target, "windows") == 0;
}

std::string told(const result& r, int times) {
    if (!r.out.empty()) return "output: " + r.out;
    if (r.status == 0) return r.err.empty() ? "" : "exit 0, and yet: " + r.err;
    if (!r.err.empty() && r.err.back() != '\n') return "a line cut short: " + r.err;
    std::map<std::string, int> seen;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < r.err.size();) {
        const std::size_t end = r.err.find('\n', at);
        const std::string line = r.err.substr(at, end - at);
        at = end + 1;
        ++lines;
        const std::size_t cut = line.rfind(": ");
        if (line.rfind("unctrlz: ", 0) != 0 || cut == std::string::npos || cut < 9 ||
            cut + 2 == line.size())
            return "not a line of the form unctrlz: NAME: REASON: " + line;
        // The reason holds no ": " of its own; a name may.
        const std::string name = line.substr(9, cut - 9);
        if (++seen[name] > times) return "told too often of " + name + ": " + r.err;
    }
    if (r.status == 1 && lines == 0) return "exit 1, and nothing told";
    return "";
}

}  // namespace t
