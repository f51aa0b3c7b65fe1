// Identities over POSIX: of a file, beyond the reuse of its inode number,
// and of this run, beyond the reuse of its process number.
#include "dos/posix/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace dos {

using host::file;
using host::lookup;
using host::retry;

int getfkey(int handle, filekey* k) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    // The kernel's file handle names the inode together with its
    // generation, which a file that takes the same number later does not
    // share.
    union {
        file_handle fh;
        unsigned char raw[sizeof(file_handle) + sizeof k->b];
    } u;
    u.fh.handle_bytes = sizeof k->b - 2 * sizeof(int);
    int mnt = 0;
    if (::name_to_handle_at(f->fd, "", &u.fh, &mnt, AT_EMPTY_PATH) == 0) {
        k->n = 0;
        std::memcpy(k->b, &u.fh.handle_type, sizeof(int));
        k->n += sizeof(int);
        std::memcpy(k->b + k->n, u.fh.f_handle, u.fh.handle_bytes);
        k->n += u.fh.handle_bytes;
        return 0;
    }
    // Without handles, the generation itself, with the inode it belongs to.
    int gen = 0;
    struct stat st;
    if (::ioctl(f->fd, FS_IOC_GETVERSION, &gen) == 0 && ::fstat(f->fd, &st) == 0) {
        const std::uint64_t dev = st.st_dev, ino = st.st_ino;
        std::memcpy(k->b, &dev, sizeof dev);
        std::memcpy(k->b + sizeof dev, &ino, sizeof ino);
        std::memcpy(k->b + 2 * sizeof dev, &gen, sizeof gen);
        k->n = 2 * sizeof dev + sizeof gen;
        return 0;
    }
    errno = ENOTSUP;
    return -1;
}

int sameowner(int a, int b) {
    file* fa = lookup(a);
    file* fb = lookup(b);
    if (fa == nullptr || fb == nullptr) return -1;
    struct stat sa, sb;
    if (::fstat(fa->fd, &sa) < 0 || ::fstat(fb->fd, &sb) < 0) return -1;
    return sa.st_uid == sb.st_uid ? 1 : 0;
}

int ownalone(int dir, int handle) {
    file* f = lookup(handle);
    const int dfd = host::dirfd(dir);
    if (f == nullptr || dfd < 0) return -1;
    // A link of another's file is the file of more than one name; a file
    // that another user made is theirs, and a file system that keeps no
    // owners shows all of its files as the mount's, whose directories
    // too.  In a sticky directory nobody else can have given one of our
    // files a name; in a directory that they can write without it, they
    // could as well have removed it.
    struct stat st, sd;
    if (::fstat(f->fd, &st) < 0 || ::fstat(dfd, &sd) < 0) return -1;
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == sd.st_uid)
               ? 1
               : 0;
}

int nlinks(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    struct stat st;
    if (::fstat(f->fd, &st) < 0) return -1;
    return static_cast<int>(st.st_nlink);
}

int othersmaywrite(int dir) {
    const int dfd = host::dirfd(dir);
    if (dfd < 0) return -1;
    // Group and others by their bits, which also show the mask of an
    // access list that lets named users in; the owner may give them any.
    struct stat sd;
    if (::fstat(dfd, &sd) < 0) return -1;
    const bool owned = sd.st_uid == ::geteuid() || sd.st_uid == 0;
    return !owned || (sd.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? 1 : 0;
}

int trylock(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    // flock(), never waited for: whoever else holds it makes us pass by,
    // never wait.
    if (::flock(f->fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) errno = ENOLCK;
    return -1;
}

int listdir(int dir, const char* prefix, std::vector<std::string>* names,
            const std::function<bool(const char*)>& keep) {
    const int dfd = host::dirfd(dir);
    if (dfd < 0) return -1;
    // A descriptor of its own, so that the listing has its own position.
    const int fd = retry([&] { return ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return -1;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int save = errno;
        ::close(fd);
        errno = save;
        return -1;
    }
    const std::size_t pl = std::strlen(prefix);
    int r = 0;
    try {
        names->clear();
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (e == nullptr) {
                if (errno != 0) r = -1;
                break;
            }
            if (std::strncmp(e->d_name, prefix, pl) == 0 && (!keep || keep(e->d_name)))
                names->emplace_back(e->d_name);
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        r = -1;
    }
    const int save = errno;
    ::closedir(d);
    errno = save;
    return r;
}

namespace {

// A process is known by its number, the time it started, counted from the
// machine's start, and that start (the boot's own identity), and by its
// PID namespace, outside of which its number means nothing.
struct proc {
    unsigned long long boot = 0, ns = 0, pid = 0, start = 0;
};

// Field 22 of /proc/PID/stat, after the command name in parentheses, which
// may hold blanks and parentheses itself: the last `)` ends it.  A process
// that has ended but is not yet reaped (state Z or X) counts as gone.
bool starttime(const char* path, unsigned long long* start) {
    char buf[1024];
    const int fd = retry([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return false;
    const ssize_t n = retry([&] { return ::read(fd, buf, sizeof buf - 1); });
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    ++p;
    while (*p == ' ') ++p;
    if (*p == 'Z' || *p == 'X') {
        errno = ENOENT;
        return false;
    }
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    return std::sscanf(p, " %llu", start) == 1;
}

unsigned long long bootid() {
    char buf[64] = "";
    const int fd = retry([] { return ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return 0;
    const ssize_t n = retry([&] { return ::read(fd, buf, sizeof buf - 1); });
    ::close(fd);
    if (n <= 0) return 0;
    // FNV-1a of the text, cut to 32 bits: enough to tell two boots apart.
    std::uint64_t h = 14695981039346656037ULL;
    for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ULL;
    return (h ^ (h >> 32)) & 0xffffffffULL;
}

bool self(proc* p) {
    struct stat st;
    if (::stat("/proc/self/ns/pid", &st) < 0) return false;
    p->ns = st.st_ino;
    p->pid = static_cast<unsigned long long>(::getpid());
    p->boot = bootid();
    return p->boot != 0 && starttime("/proc/self/stat", &p->start);
}

char selfid[48];
proc me;
bool known = false;

// A child that fork() made is another process, with an identity of its
// own.
void forget() { selfid[0] = '\0'; }

}  // namespace

const char* runid() {
    if (selfid[0] == '\0') {
        static bool watched = false;
        if (!watched) watched = ::pthread_atfork(nullptr, nullptr, forget) == 0;
        known = self(&me);
        if (known)
            std::snprintf(selfid, sizeof selfid, "%llx-%llx-%llx-%llx", me.boot, me.ns, me.pid,
                          me.start);
        else
            // Without /proc nothing can tell later whether this run ended;
            // the number alone still keeps runs at once apart.
            std::snprintf(selfid, sizeof selfid, "0-0-%llx-0",
                          static_cast<unsigned long long>(::getpid()));
    }
    return selfid;
}

int alive(const char* id) {
    proc p;
    char tail;
    if (std::sscanf(id, "%llx-%llx-%llx-%llx%c", &p.boot, &p.ns, &p.pid, &p.start, &tail) != 4)
        return 0;
    (void)runid();
    // Where either side could not be known, or it belongs to another
    // namespace, nothing here can say that it ended.
    if (!known || p.boot == 0 || p.ns != me.ns) return 1;
    if (p.boot != me.boot) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%llu/stat", p.pid);
    unsigned long long start = 0;
    if (!starttime(path, &start)) return errno == ENOENT ? 0 : 1;
    return start == p.start ? 1 : 0;
}

}  // namespace dos
