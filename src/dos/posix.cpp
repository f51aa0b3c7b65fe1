// The layer's calls over POSIX.  This file is the only one of the program
// that talks to the host; raw system calls are written ::name so that they
// stand out.  EINTR is retried in one place, retry(), unless a trapped
// signal asked the program to stop.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "dos/dos.hpp"

namespace dos {

namespace {

volatile sig_atomic_t trapped = 0;

void ontrap(int sig) { trapped = sig; }

template <class Call>
auto retry(Call call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
        if (trapped != 0) return r;
    }
}

bool issep(char c) { return c == '\\' || c == '/'; }

// A drive is what fnsplit() takes for one: after leading blanks, any
// character and a colon.
bool hasdrive(const char* p) {
    while (*p == ' ') ++p;
    return p[0] != '\0' && p[1] == ':';
}

// The host's name for a DOS-shaped path: `\` becomes `/`.  0 or -1.
int hostpath(const char* path, std::string* out) {
    if (hasdrive(path)) {
        errno = ENOENT;
        return -1;
    }
    try {
        out->assign(path);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    std::replace(out->begin(), out->end(), '\\', '/');
    return 0;
}

// ---- Handles ----
//
// A handle is an index into a small table.  Each open file has a buffer of
// its own, so that the host sees transfers of `bufsize` bytes however
// small the caller's blocks are; memory stays the same for any file size.
// Blocks of half the buffer or more are large enough for the host as they
// are, and pass without a copy.

constexpr int nhandles = 4;
constexpr std::size_t bufsize = 128 * 1024;

struct file {
    int fd = -1;
    bool writing = false;
    std::size_t pos = 0;  // reading: next byte to hand out
    std::size_t len = 0;  // bytes in the buffer
    // A read of a regular file that came back short met the end of the
    // file; a read after it would only say so once more.  A file that grows
    // after that point shows a new length to the caller's check.
    bool eof = false;
    long long size = 0;  // at open, for reading
    bool ahead = false;  // read by the reader below
    bool fresh = false;  // nothing read yet
    // What the fstat() of open() saw, so that the caller's questions right
    // after it cost no call of their own: the identity, which an open file
    // keeps, and the stamp, until the first transfer.  With the identity
    // comes the owner, which copyfattr() compares before it changes it.
    fileid id;
    bool idknown = false;
    uid_t uid = 0;
    gid_t gid = 0;
    ftime stamp;
    bool stampknown = false;
    alignas(64) char buf[bufsize];
};

// ---- Reading ahead ----
//
// A large file is read by a second thread a few blocks ahead of the
// caller: while the caller filters one block and writes it out, the host
// is already copying the next ones in, so that reading and writing go on
// at the same time on two processors.  On a file of a gigabyte on tmpfs
// that saved some 8% of the time.  Small files are read as before: a thread
// costs more than it saves there.  One file at a time has the reader; the
// thread ends when its file is closed.
//
// The thread only reads, with pread() into slots of its own, and blocks
// every signal, so that a trapped signal reaches the main thread as before.
// Its failures reach the caller in order, at the block where they happened.
constexpr long long aheadmin = 8 << 20;

class reader {
public:
    // Starts reading `fd` from its beginning: true, or false (no thread
    // could be started) for the caller to read it itself.
    bool start(int fd) {
        fd_ = fd;
        head_ = tail_ = 0;
        pos_ = 0;
        stopping_ = false;
        sigset_t all, old;
        sigfillset(&all);
        if (::pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return false;
        bool ok = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            ok = false;
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    // Like read(2) of up to `n` bytes; a short count marks the end of the
    // file, as `*eof` says.
    ssize_t take(char* buf, std::size_t n, bool* eof) {
        std::unique_lock<std::mutex> g(m_);
        ready_.wait(g, [this] { return head_ != tail_; });
        const int k = tail_ % nslots;
        const ssize_t len = len_[k];
        g.unlock();
        if (len < 0) {
            errno = err_[k];
            return -1;
        }
        std::size_t got = std::min(n, static_cast<std::size_t>(len) - pos_);
        std::memcpy(buf, slot_[k] + pos_, got);
        pos_ += got;
        *eof = false;
        if (pos_ == static_cast<std::size_t>(len)) {
            *eof = static_cast<std::size_t>(len) < bufsize;
            pos_ = 0;
            g.lock();
            ++tail_;
            g.unlock();
            room_.notify_one();
        }
        return static_cast<ssize_t>(got);
    }

    ~reader() {
        if (thread_.joinable()) stop();
    }

    // Whether a file has the reader, from start() until stop().
    bool busy() const { return thread_.joinable(); }

    void stop() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        room_.notify_one();
        thread_.join();
    }

private:
    static constexpr int nslots = 4;

    void run() {
        off_t off = 0;
        for (;;) {
            std::unique_lock<std::mutex> g(m_);
            room_.wait(g, [this] { return stopping_ || head_ - tail_ < nslots; });
            if (stopping_) return;
            const int k = head_ % nslots;
            g.unlock();
            ssize_t r;
            do r = ::pread(fd_, slot_[k], bufsize, off);
            while (r < 0 && errno == EINTR);
            const int e = errno;
            g.lock();
            len_[k] = r;
            err_[k] = e;
            ++head_;
            g.unlock();
            ready_.notify_one();
            // A failure or a short block ends the file for the caller.
            if (r < static_cast<ssize_t>(bufsize)) return;
            off += r;
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable ready_;  // a slot was filled
    std::condition_variable room_;   // a slot was emptied, or stop
    unsigned head_ = 0;  // slots filled, under m_
    unsigned tail_ = 0;  // slots handed out, under m_
    bool stopping_ = false;
    std::size_t pos_ = 0;  // taken of the slot at tail_, by the caller only
    ssize_t len_[nslots] = {};
    int err_[nslots] = {};
    alignas(4096) char slot_[nslots][bufsize];
};

reader ahead;

file files[nhandles];

void setid(file* f, const struct stat& st) {
    f->id.dev = st.st_dev;
    f->id.ino = st.st_ino;
    f->uid = st.st_uid;
    f->gid = st.st_gid;
    f->idknown = true;
}

file* lookup(int handle) {
    if (handle < 0 || handle >= nhandles || files[handle].fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    return &files[handle];
}

int writeall(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = retry([&] { return ::write(fd, p, n); });
        if (w < 0) return -1;
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Writes `an` bytes from `a`, then `bn` from `b`, in as few calls as the
// host allows.  0 or -1.
int writeall2(int fd, const char* a, std::size_t an, const char* b, std::size_t bn) {
    while (an > 0) {
        iovec v[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
        ssize_t w = retry([&] { return ::writev(fd, v, 2); });
        if (w < 0) return -1;
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        std::size_t done = static_cast<std::size_t>(w);
        if (done >= an) {
            b += done - an;
            bn -= done - an;
            an = 0;
        } else {
            a += done;
            an -= done;
        }
    }
    return writeall(fd, b, bn);
}

int flush(file* f) {
    if (!f->writing || f->len == 0) return 0;
    int r = writeall(f->fd, f->buf, f->len);
    f->len = 0;
    return r;
}

bool regular(int dirfd, const dirent* e) {
#ifdef DT_REG
    if (e->d_type == DT_REG) return true;
    if (e->d_type != DT_UNKNOWN) return false;
#endif
    struct stat st;
    return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names of a file's extended attributes, each NUL-terminated; empty
// where the file system keeps none.  0 or -1.
int listxattrs(int fd, std::vector<char>* names) {
    for (;;) {
        ssize_t n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) {
            if (errno == ENOTSUP || errno == ENOSYS) {
                names->clear();
                return 0;
            }
            return -1;
        }
        names->resize(static_cast<std::size_t>(n));
        if (n == 0) return 0;
        n = ::flistxattr(fd, names->data(), names->size());
        if (n >= 0) {
            names->resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return -1;  // grew in between: ask again
    }
}

int getxattr(int fd, const char* name, std::vector<char>* value) {
    for (;;) {
        ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return -1;
        value->resize(static_cast<std::size_t>(n));
        if (n == 0) return 0;
        n = ::fgetxattr(fd, name, value->data(), value->size());
        if (n >= 0) {
            value->resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return -1;
    }
}

bool listed(const std::vector<char>& names, const char* name) {
    for (const char* p = names.data(); p < names.data() + names.size(); p += std::strlen(p) + 1)
        if (std::strcmp(p, name) == 0) return true;
    return false;
}

// Gives `to` every extended attribute of `from` and takes away those that
// `from` lacks.  An attribute that cannot be set counts as given when `to`
// holds the same value already.
int copyxattrs(int from, int to) {
    std::vector<char> fromnames, tonames, value, have;
    if (listxattrs(from, &fromnames) < 0 || listxattrs(to, &tonames) < 0) return -1;
    for (const char* p = fromnames.data(); p < fromnames.data() + fromnames.size();
         p += std::strlen(p) + 1) {
        if (getxattr(from, p, &value) < 0) return -1;
        if (::fsetxattr(to, p, value.data(), value.size(), 0) == 0) continue;
        if (getxattr(to, p, &have) < 0 || have != value) return -1;
    }
    for (const char* p = tonames.data(); p < tonames.data() + tonames.size();
         p += std::strlen(p) + 1) {
        if (listed(fromnames, p)) continue;
        if (::fremovexattr(to, p) < 0 && errno != ENODATA) return -1;
    }
    return 0;
}

}  // namespace

void setstamp(ftime* ft, const struct stat& st) {
    ft->ft_asec = st.st_atim.tv_sec;
    ft->ft_ansec = st.st_atim.tv_nsec;
    ft->ft_msec = st.st_mtim.tv_sec;
    ft->ft_mnsec = st.st_mtim.tv_nsec;
}

// ---- Directory search ----

int findfirst(const char* spec, ffblk* ff, int attrib) {
    ff->ff_found.clear();
    ff->ff_next = 0;
    ff->ff_name = nullptr;
    if (attrib != 0) {
        errno = EINVAL;
        return -1;
    }

    // The directory and the pattern are cut where fnsplit() cuts them, so
    // that the caller's merge of its split with a found name names the
    // file that was found.
    const char* p = spec;
    while (*p == ' ') ++p;
    if (hasdrive(p)) {
        errno = ENOENT;
        return -1;
    }
    const char* last = p;
    for (const char* q = p; *q != '\0'; ++q)
        if (issep(*q)) last = q + 1;
    const std::string_view pattern(last);
    const bool nodir = last == p;
    if (pattern.empty()) {
        errno = ENOENT;
        return -1;
    }

    int save = 0;
    try {
        std::string dir;
        if (nodir)
            dir = ".";
        else if (hostpath(std::string(p, last).c_str(), &dir) < 0)
            return -1;

        int dfd = retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (dfd < 0) return -1;
        DIR* d = ::fdopendir(dfd);
        if (d == nullptr) {
            save = errno;
            ::close(dfd);
            errno = save;
            return -1;
        }

        const bool wild = haswild(pattern);
        bool exact = false, exactregular = false;
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (!wild && name == pattern) {
                exact = true;
                exactregular = regular(dfd, e);
                break;
            }
            if (!match(pattern, name)) continue;
            // A name that a path cannot carry: `\` would split it, and a
            // drive-like start would be taken for a drive.
            if (name.find('\\') != std::string_view::npos) continue;
            if (nodir && hasdrive(e->d_name)) continue;
            if (!regular(dfd, e)) continue;
            ff->ff_found.emplace_back(name);
            errno = 0;
        }
        save = errno;
        ::closedir(d);
        if (save != 0) {
            ff->ff_found.clear();
            errno = save;
            return -1;
        }
        if (exact) {
            ff->ff_found.clear();
            if (exactregular) ff->ff_found.emplace_back(pattern);
        }
        std::sort(ff->ff_found.begin(), ff->ff_found.end());
    } catch (const std::bad_alloc&) {
        ff->ff_found.clear();
        errno = ENOMEM;
        return -1;
    }
    return findnext(ff);
}

int findnext(ffblk* ff) {
    if (ff->ff_next >= ff->ff_found.size()) {
        ff->ff_name = nullptr;
        errno = ENOENT;
        return -1;
    }
    ff->ff_name = ff->ff_found[ff->ff_next++].c_str();
    return 0;
}

// ---- File calls ----

int open(const char* path, int oflag, int pmode) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;

    int slot = 0;
    while (slot < nhandles && files[slot].fd >= 0) ++slot;
    if (slot == nhandles) {
        errno = EMFILE;
        return -1;
    }

    int fd;
    bool writing;
    struct stat st {};
    if (oflag == (rdonly | binary)) {
        // O_NONBLOCK: a FIFO put in the file's place must not stall us; it
        // is refused below like every other file that is not regular.
        fd = retry([&] {
            return ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        });
        if (fd < 0) return -1;
        int save = 0;
        if (::fstat(fd, &st) < 0)
            save = errno;
        else if (!S_ISREG(st.st_mode))
            save = EINVAL;
        if (save != 0) {
            ::close(fd);
            errno = save;
            return -1;
        }
        writing = false;
    } else if (oflag == (wronly | creat | excl | binary)) {
        // O_EXCL never follows a link and never takes an existing file.
        mode_t mode = static_cast<mode_t>(pmode & (s_iread | s_iwrite));
        fd = retry([&] {
            return ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (fd < 0) return -1;
        writing = true;
    } else {
        errno = EINVAL;
        return -1;
    }

    file& f = files[slot];
    f.fd = fd;
    f.writing = writing;
    f.pos = f.len = 0;
    f.eof = false;
    f.ahead = false;
    f.fresh = true;
    f.size = writing ? 0 : static_cast<long long>(st.st_size);
    f.idknown = f.stampknown = !writing;
    if (!writing) {
        setid(&f, st);
        setstamp(&f.stamp, st);
    }
    return slot;
}

int read(int handle, void* buf, unsigned n) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    f->stampknown = false;  // a read may move the access time
    if (trapped != 0) {
        errno = EINTR;
        return -1;
    }
    if (f->writing) {
        errno = EBADF;
        return -1;
    }
    if (f->pos == f->len && f->eof) return 0;
    // The first read of a large file hands the file to the reader.
    if (f->fresh && !ahead.busy() && f->size >= aheadmin && ahead.start(f->fd)) f->ahead = true;
    f->fresh = false;
    if (f->ahead) {
        ssize_t r = ahead.take(static_cast<char*>(buf), n, &f->eof);
        return r < 0 ? -1 : static_cast<int>(r);
    }
    if (f->pos == f->len && n >= bufsize / 2) {
        // A large block goes straight to the caller: copying it through the
        // buffer would cost as much as the read itself.
        ssize_t r = retry([&] { return ::read(f->fd, buf, n); });
        if (r < 0) return -1;
        f->eof = static_cast<std::size_t>(r) < n;
        return static_cast<int>(r);
    }
    if (f->pos == f->len) {
        ssize_t r = retry([&] { return ::read(f->fd, f->buf, bufsize); });
        if (r < 0) return -1;
        f->pos = 0;
        f->len = static_cast<std::size_t>(r);
        f->eof = f->len < bufsize;
        if (r == 0) return 0;
    }
    std::size_t take = std::min<std::size_t>(n, f->len - f->pos);
    std::memcpy(buf, f->buf + f->pos, take);
    f->pos += take;
    return static_cast<int>(take);
}

int write(int handle, const void* buf, unsigned n) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (trapped != 0) {
        errno = EINTR;
        return -1;
    }
    if (!f->writing) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    if (n >= bufsize / 2) {
        // A large block is not copied either: it goes out at once, after
        // what waits, in one call.
        if (writeall2(f->fd, f->buf, f->len, p, n) < 0) return -1;
        f->len = 0;
        return static_cast<int>(n);
    }
    std::size_t left = n;
    while (left > 0) {
        std::size_t put = std::min(left, bufsize - f->len);
        std::memcpy(f->buf + f->len, p, put);
        f->len += put;
        p += put;
        left -= put;
        if (f->len == bufsize && flush(f) < 0) return -1;
    }
    return static_cast<int>(n);
}

int close(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->ahead) {
        ahead.stop();
        f->ahead = false;
    }
    int r = flush(f);
    int save = errno;
    // No retry of close() on EINTR: on Linux the descriptor is gone anyway.
    if (::close(f->fd) < 0 && r == 0) {
        r = -1;
        save = errno;
    }
    f->fd = -1;
    f->len = f->pos = 0;
    errno = save;
    return r;
}

long long filelength(int handle, ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    struct stat st;
    if (::fstat(f->fd, &st) < 0) return -1;
    if (ft != nullptr) setstamp(ft, st);
    return static_cast<long long>(st.st_size);
}

int commit(int handle) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (flush(f) < 0) return -1;
    return ::fsync(f->fd);
}

bool operator==(const ftime& a, const ftime& b) {
    return a.ft_asec == b.ft_asec && a.ft_ansec == b.ft_ansec && a.ft_msec == b.ft_msec &&
           a.ft_mnsec == b.ft_mnsec;
}

int getftime(int handle, ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (f->stampknown) {
        *ft = f->stamp;
        return 0;
    }
    struct stat st;
    if (::fstat(f->fd, &st) < 0) return -1;
    setstamp(ft, st);
    return 0;
}

int setftime(int handle, const ftime* ft) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    f->stampknown = false;
    // Bytes still in the buffer would move the modification time again
    // when they reach the file, so they go first.
    if (flush(f) < 0) return -1;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(ft->ft_asec);
    ts[0].tv_nsec = ft->ft_ansec;
    ts[1].tv_sec = static_cast<time_t>(ft->ft_msec);
    ts[1].tv_nsec = ft->ft_mnsec;
    return ::futimens(f->fd, ts);
}

int copyfattr(int from, int to) {
    file* src = lookup(from);
    file* dst = lookup(to);
    if (src == nullptr || dst == nullptr) return -1;
    // The copy stays private until all of it is in the file.
    if (flush(dst) < 0) return -1;
    // The source is looked at now, so that a change of its mode or owner
    // during the copy is not lost; the copy's own are known.
    struct stat want;
    if (::fstat(src->fd, &want) < 0) return -1;
    if (!dst->idknown) {
        struct stat st;
        if (::fstat(dst->fd, &st) < 0) return -1;
        setid(dst, st);
    }

    // Owner first: a change of owner clears set-id bits and file
    // capabilities, so the mode and the attributes come after it.  The
    // mode comes last, since setting an ACL sets the mode's bits too.
    // Calls that fail are judged by what the copy shows in the end: a
    // file system without owners or modes (FAT) shows the same for both.
    bool failed = false;
    if (dst->uid != want.st_uid || dst->gid != want.st_gid)
        failed = ::fchown(dst->fd, want.st_uid, want.st_gid) != 0;
    int r;
    try {
        r = copyxattrs(src->fd, dst->fd);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        r = -1;
    }
    if (r < 0) return -1;
    if (::fchmod(dst->fd, want.st_mode & 07777) != 0) failed = true;
    if (!failed) return 0;

    struct stat got;
    if (::fstat(dst->fd, &got) < 0) return -1;
    if (got.st_uid != want.st_uid || got.st_gid != want.st_gid ||
        (got.st_mode & 07777) != (want.st_mode & 07777)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

bool operator==(const fileid& a, const fileid& b) { return a.dev == b.dev && a.ino == b.ino; }

int getfid(int handle, fileid* id) {
    file* f = lookup(handle);
    if (f == nullptr) return -1;
    if (!f->idknown) {
        struct stat st;
        if (::fstat(f->fd, &st) < 0) return -1;
        setid(f, st);
    }
    *id = f->id;
    return 0;
}

int isfile(const char* path, const fileid& id) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    struct stat st;
    if (::fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return errno == ENOENT ? 0 : -1;
    return (st.st_dev == id.dev && st.st_ino == id.ino) ? 1 : 0;
}

int access(const char* path, int amode) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    if (amode != w_ok) {
        errno = EINVAL;
        return -1;
    }
    return ::faccessat(AT_FDCWD, host.c_str(), W_OK, AT_EACCESS);
}

int unlink(const char* path) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    return ::unlink(host.c_str());
}

int rename(const char* from, const char* to) {
    std::string hfrom, hto;
    if (hostpath(from, &hfrom) < 0 || hostpath(to, &hto) < 0) return -1;
    return ::rename(hfrom.c_str(), hto.c_str());
}

int exchange(const char* a, const char* b) {
    std::string ha, hb;
    if (hostpath(a, &ha) < 0 || hostpath(b, &hb) < 0) return -1;
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, ha.c_str(), AT_FDCWD, hb.c_str(), RENAME_EXCHANGE) == 0) return 0;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)
        errno = ENOTSUP;
    return -1;
#else
    errno = ENOTSUP;
    return -1;
#endif
}

int commitdir(const char* path) {
    std::string host;
    if (hostpath(path, &host) < 0) return -1;
    std::size_t cut = host.rfind('/');
    host = cut == std::string::npos ? std::string(".") : host.substr(0, cut + 1);
    int fd = retry([&] { return ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return -1;
    int r = ::fsync(fd);
    int save = errno;
    // A file system that cannot flush a directory says EINVAL: the rename
    // is then as durable as that file system makes it.
    if (r < 0 && save == EINVAL) r = 0;
    ::close(fd);
    errno = save;
    return r;
}

// ---- Signals ----

int trapsignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ontrap;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a long call returns and is checked
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) < 0) return -1;
    return 0;
}

bool interrupted() { return trapped != 0; }

void raisetrapped() {
    int sig = trapped;
    if (sig == 0) return;
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

}  // namespace dos
