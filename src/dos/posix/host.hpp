// What the POSIX host's files share: the host's names for DOS-shaped paths,
// the tables of open handles and directories, the reader and the closers
// that run beside the caller, and the mark of a trapped signal.  Included
// only by the host's own files; the program sees dos.hpp alone.
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "dos/dos.hpp"

namespace dos {
namespace host {

// The number of the signal that asked the program to stop, or 0.
extern volatile sig_atomic_t trapped;

// How many times the kernel said that a writer wants a leased file.
extern volatile sig_atomic_t wants;

// The signal by which the kernel says that another process wants to write
// a file that we hold a lease on; 0 while no handler waits for it, and
// then no lease is taken.
extern int leasesig;

// Calls `call` again while it fails with EINTR, unless a trapped signal
// asked the program to stop.  This is the one place where EINTR is retried.
template <class Call>
auto retry(Call call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
        if (trapped != 0) return r;
    }
}

inline bool issep(char c) { return c == '\\' || c == '/'; }

// A drive is what fnsplit() takes for one: any character and a colon,
// first.
inline bool hasdrive(const char* p) { return p[0] != '\0' && p[1] == ':'; }

// The host's name for a DOS-shaped path: `\` becomes `/`.  0 or -1.
int hostpath(const char* path, std::string* out);

// A handle is an index into a table.  An open file that holds bytes on
// their way has a buffer, so that the host sees transfers of `bufsize`
// bytes however small the caller's blocks are; memory stays the same for
// any file size.  Blocks of half the buffer or more are large enough for
// the host as they are, and pass without a copy.  The table is large
// enough for the sources and copies of a group that wait together; only
// the few that are being read or written at a time hold a buffer, from a
// small pool.

constexpr int nhandles = 2 * 1024 + 16;
constexpr std::size_t bufsize = 128 * 1024;

struct file {
    int fd = -1;
    bool writing = false;
    std::size_t pos = 0;  // reading: next byte to hand out
    std::size_t len = 0;  // bytes in the buffer
    long long at = 0;     // the descriptor's offset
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
    std::int64_t csec = 0;  // the change time at open
    long cnsec = 0;
    // What copyfattr() last gave a copy of this file: its change time then,
    // and owner, group and mode.
    bool gave = false;
    std::int64_t gavecsec = 0;
    long gavecnsec = 0;
    uid_t gaveuid = 0;
    gid_t gavegid = 0;
    mode_t gavemode = 0;
    // The DOS attributes that copyfattr() gave this copy, and how the file
    // system keeps them, for refattr().
    enum { nodos, fatdos, ntfsdos } dosgiven = nodos;
    std::uint32_t dosattrs = 0;
    // A source is held with a read lease where the host grants one; the
    // signal handler marks it as wanted when another process opens it for
    // writing, and that process waits until the file is closed.
    bool leased = false;
    bool held = false;  // the lease is a write lease, from hold()
    volatile sig_atomic_t wanted = 0;
    // What the look right after the lease saw, for copyfattr(): any change
    // of the file after it moves its change time, which sameattr() sees.
    struct stat leasest {};
    bool leasestknown = false;
    char* buf = nullptr;  // while it holds bytes: from takebuf()
};

extern file files[nhandles];

// The open file behind `handle`, or null with errno EBADF.  Forgets the
// last look (below).
file* lookup(int handle);

// The handle whose file filelength() looked at last, in `lastst`, while no
// other call on a handle came since; else -1.  sameattr() right after it
// takes that look rather than one of its own.
extern int lastlook;
extern struct stat lastst;

// Gives `f` a buffer where it has none: 0, or -1 (errno ENOMEM).
int takebuf(file* f);

// Gives the buffer of `f` back; what it held is gone.
void dropbuf(file* f);

// Writes out what waits in the buffer of a file being written: 0 or -1.
int flush(file* f);

// Takes identity and owner from a look at the file.
void setid(file* f, const struct stat& st);

void setstamp(ftime* ft, const struct stat& st);

// Grows the process's table of descriptors, once, to as many as the
// handles and directories may take, using the open descriptor `fd`.
// Called before a thread is started.
void growfds(int fd);

// Starts threads running `body` into `t`, from slot `*started` up to `n`,
// with every signal blocked in them (signals are the caller's, whose
// mask is as it was afterwards), after the table of descriptors was grown
// with `fd` (see growfds()).  Threads that cannot be had are done
// without.  Whether any thread runs.
bool startthreads(std::thread* t, int n, int* started, int fd, const std::function<void()>& body);

// Whether startthreads() ever started a thread: then the run is no longer
// split (see spread()), since a copy of the process would have none.
extern bool threaded;

// Writes all `n` bytes: 0 or -1 (errno ENOSPC where the host wrote none).
int writeall(int fd, const char* p, std::size_t n);

// The lowest slot of `files` that may be free.
extern int lowfree;

// ---- Directories ----
//
// A directory handle is an index into a table of directories held open.
// Handles to one directory, by whatever path it was reached, share one
// slot, which goes once nobody holds it.

constexpr int ndirs = 128;

struct dir {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mnt = 0;  // the mount it was reached through
    int refs = 0;
};

extern dir dirs[ndirs];

// The descriptor of the directory handle `d`, or -1 with errno EBADF.
int dirfd(int d);

// Whether `fd`, or the file system that `sf` describes, is one known to
// keep its files on a disk of its own (ext2/3/4, XFS, btrfs, F2FS), whose
// flushes wait for that disk and whose reads may.
bool ondisk(int fd);
bool ondisk(const struct statfs& sf);

// The program that serves the FUSE file system of `fd`, on the device
// `dev`, as the mount table names it ("fusefat", "smbnetfs"), or "" for
// any other file system or where the table does not say.
const std::string& fuseserver(int fd, dev_t dev);

// Whether `fd`, on the device `dev`, is on an SMB share through
// smbnetfs, a FUSE file system that differs from the others: see its
// callers.
bool smbnetfs(int fd, dev_t dev);

// Flushes the descriptors `fds` from several threads at once, each one's
// errno in `errs`; a negative descriptor is skipped.  `regular`: they are
// regular files, whose writing may be started before the flushes.
// `each`, where given, is called on the caller's thread for every file in
// turn once its flush is over (see commitall()).
void fsyncall(const int* fds, int n, int* errs, bool regular, const std::function<void(int)>& each);

// ---- The reader ----
//
// One large file at a time is read ahead of the caller by a thread of its
// own, and a large file is searched by several threads.  Small files are
// read as before: a thread costs more than it saves there.
constexpr long long aheadmin = 8 << 20;
namespace ahead {
// Whether a file has the reader, from start() until stop().
bool busy();
// Starts reading `fd` from offset `off`: true, or false (no thread could
// be started) for the caller to read it itself.
bool start(int fd, off_t off);
// Like read(2) of up to `n` bytes, without a copy: `*p` points at the bytes
// in their slot, which stays the caller's until the next call.  A short
// count marks the end of the file, as `*eof` says.
ssize_t lend(const char** p, std::size_t n, bool* eof);
void stop();
// Like scan(), for the bytes of `fd` from `off` on, by several threads
// where `large`.  Not while busy().
int find(int fd, off_t off, int c, bool large, long long* at);
}  // namespace ahead

// ---- Closing beside the caller ----

// Waits until every descriptor posted so far is closed: whether there was
// any.
bool drainclose();

}  // namespace host
}  // namespace dos
