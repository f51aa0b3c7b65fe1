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

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace f {

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

child::child(const std::vector<std::string>& argv, const std::string& cwd, t::as who) {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    check(out_ != nullptr && err_ != nullptr, "tmpfile");
    pid_ = t::spawn(argv, cwd, who, out_, err_);
}

child::~child() {
    if (!reaped_ && pid_ > 0) {
        signal(SIGKILL);
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
}

pid_t child::tracee() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                    "/children");
    long p = -1;
    if (!(f >> p)) return -1;
    return static_cast<pid_t>(p);
}

int child::signal(int sig) const {
    pid_t tr = tracee();
    if (tr <= 1) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(tr, sig);
}

void child::reaped(int ws, const struct rusage& ru) {
    reaped_ = true;
    maxrss_ = ru.ru_maxrss;
    result_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    result_.out = t::drain(out_);
    result_.err = t::drain(err_);
}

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
        while (::wait4(pid_, &ws, 0, &ru) < 0 && errno == EINTR) {
        }
        reaped(ws, ru);
    }
    return result_;
}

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
    for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<std::string> traced(const std::string& log, const std::vector<std::string>& opts,
                                const std::vector<std::string>& args) {
    ::unlink(log.c_str());  // a line of an earlier run must not be taken for this one's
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
    if (n == 0 || n == line.size() || line[n] != ' ') return line;
    while (n < line.size() && line[n] == ' ') ++n;
    return line.substr(n);
}

std::vector<call> fromsearch(const std::string& log) {
    std::ifstream in(log);
    std::map<std::string, int> seen;
    std::vector<call> v;
    bool started = false;
    std::string line;
    while (std::getline(in, line)) {
        line = unprefixed(line);
        std::size_t n = 0;
        while (n < line.size() && (std::islower(static_cast<unsigned char>(line[n])) ||
                                   std::isdigit(static_cast<unsigned char>(line[n])) ||
                                   line[n] == '_'))
            ++n;
        if (n == 0 || n == line.size() || line[n] != '(') continue;
        std::string name = line.substr(0, n);
        int nth = ++seen[name];
        if (!started && name == "openat" && line.find("O_DIRECTORY") != std::string::npos)
            started = true;
        if (started) v.push_back({name, nth, line});
    }
    return v;
}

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
    std::vector<std::string> argv{"/bin/mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(target_);
    t::result r = t::run(argv, "/");
    ok_ = r.status == 0;
    error_ = r.err;
}

int mounted::unmount() {
    if (!ok_) return 0;
    for (int i = 0; i < 50; ++i) {
        if (t::run({"/bin/umount", target_}, "/").status == 0) {
            ok_ = false;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Busy for good: at least it goes from the tree.
    t::run({"/bin/umount", "-l", target_}, "/");
    ok_ = false;
    return -1;
}

mounted::~mounted() { unmount(); }

int powercut(const std::string& path) {
    // EXT4_IOC_SHUTDOWN and XFS_IOC_GOINGDOWN are the same request, and
    // both take 2 for "do not flush the log".
    const unsigned long request = _IOR('X', 125, std::uint32_t);
    std::uint32_t nologflush = 2;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int r = ::ioctl(fd, request, &nologflush);
    ::close(fd);
    return r;
}

void syncfs(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    check(fd >= 0, "open " + path);
    check(::syncfs(fd) == 0, "syncfs " + path);
    ::close(fd);
}

bool node::operator==(const node& o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid && rdev == o.rdev &&
           (S_ISDIR(mode) || (msec == o.msec && mnsec == o.mnsec)) && data == o.data &&
           xattrs == o.xattrs;
}

namespace {

std::map<std::string, std::string> xattrs(const std::string& path) {
    std::map<std::string, std::string> m;
    ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n <= 0) return m;
    std::string names(static_cast<std::size_t>(n), '\0');
    n = ::llistxattr(path.c_str(), names.data(), names.size());
    check(n >= 0, "llistxattr " + path);
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        check(v >= 0, "lgetxattr " + path);
        std::string value(static_cast<std::size_t>(v), '\0');
        v = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        check(v >= 0, "lgetxattr " + path);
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
    n.rdev = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? st.st_rdev : 0;
    n.msec = st.st_mtim.tv_sec;
    n.mnsec = st.st_mtim.tv_nsec;
    n.xattrs = xattrs(via);
    if (S_ISREG(st.st_mode)) {
        int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        check(fd >= 0, "open " + rel);
        char b[65536];
        ssize_t r;
        while ((r = ::read(fd, b, sizeof b)) > 0) n.data.append(b, static_cast<std::size_t>(r));
        ::close(fd);
    } else if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t l = ::readlinkat(dfd, name.c_str(), target.data(), target.size());
        check(l >= 0, "readlink " + rel);
        n.data = target.substr(0, static_cast<std::size_t>(l));
    }
    out[rel] = n;
    if (!S_ISDIR(st.st_mode)) return;
    int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(sub >= 0, "open " + rel);
    DIR* d = ::fdopendir(sub);
    check(d != nullptr, "fdopendir " + rel);
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(d)) {
        std::string en = e->d_name;
        if (en != "." && en != "..") entries.push_back(en);
    }
    for (const auto& e : entries) walk(sub, e, rel == "." ? e : rel + "/" + e, out);
    ::closedir(d);
}

std::string show(const node& n) {
    std::ostringstream s;
    s << "mode " << std::oct << n.mode << std::dec << " owner " << n.uid << ":" << n.gid
      << " mtime " << n.msec << "." << n.mnsec << " " << n.data.size() << " bytes, "
      << n.xattrs.size() << " xattrs";
    return s.str();
}

}  // namespace

tree snapshot(const std::string& root) {
    tree t;
    walk(AT_FDCWD, root, ".", t);
    return t;
}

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
    if (::lstat(path.c_str(), &st) != 0) return testing::AssertionFailure() << path << " is gone";
    const std::string now = slurp(path);
    if (now == bytes) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < now.size() && at < bytes.size() && now[at] == bytes[at]) ++at;
    return testing::AssertionFailure() << path << " holds " << now.size() << " bytes, not the "
                                       << bytes.size() << " expected, from byte " << at << " on";
}

std::string acl(unsigned owner, unsigned uid, unsigned user, unsigned group, unsigned other) {
    std::string s;
    auto put = [&](std::uint32_t v, int n) {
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
