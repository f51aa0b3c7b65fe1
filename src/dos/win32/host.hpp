// What the Win32 host's files share: names converted between the layer's
// UTF-8 and the system's UTF-16, errno from the system's error codes, the
// tables of open files and held directories, and the mark of a trapped
// Ctrl+C.  Included only by the host's own files; the program sees dos.hpp
// alone.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dos/dos.hpp"

namespace dos {
namespace host {

// ---- Errors and names ----

// Sets errno from a system error code: -1.  The code and the errno it gave
// are kept for errtext(), for this thread.
int fail(DWORD code);
extern thread_local DWORD lastcode;
extern thread_local int lasterrno;
// The same, from GetLastError().
int fail();

inline bool issep(char c) { return c == '\\' || c == '/'; }

// UTF-8 to UTF-16 and back: 0, or -1 (errno EILSEQ where the text is not
// valid in its encoding, ENOMEM).
int widen(std::string_view in, std::wstring* out);
int narrow(std::wstring_view in, std::string* out);

// The absolute `\\?\` name of a DOS-shaped path ("" is the current
// directory), with which the system applies no length limit and no
// clean-up of its own: 0 or -1.
int fullpath(const char* path, std::wstring* out);

// Whether `name` is one component that a path can carry: not empty, no
// separator, no colon (which would name a stream).
bool single(const char* name);

// The full name of the entry `name` of the held directory `d`: 0, or -1
// (errno EBADF, EINVAL for a name that is no single component).  A name
// may begin with a drive (`A:NAME`): it then names NAME in the directory
// held, which is that drive's current one.
int entry(int d, const char* name, std::wstring* out);

// ---- Time ----

// FILETIME ticks (100 ns since 1601) from seconds and nanoseconds since
// 1970, and back.  The nanoseconds are cut to whole ticks.  False where
// the time has no FILETIME (before 1601, or beyond its range).
bool toticks(std::int64_t sec, long nsec, std::int64_t* ticks);
void fromticks(std::int64_t ticks, std::int64_t* sec, long* nsec);

// The stamp of `h`, with its change time and attributes: 0 or -1.
int basic(HANDLE h, FILE_BASIC_INFO* bi);
void stampof(const FILE_BASIC_INFO& bi, ftime* ft);

// ---- Open files ----
//
// A handle is an index into a table.  An open file that holds bytes on
// their way has a buffer, so that the system sees transfers of `bufsize`
// bytes however small the caller's blocks are.

constexpr int nhandles = 2 * 1024 + 16;
constexpr std::size_t bufsize = 128 * 1024;

struct file {
    HANDLE h = INVALID_HANDLE_VALUE;
    // Closed by the layer itself, so that another process, or a rename of
    // ours, could replace its name (a name that any handle holds cannot be
    // replaced where renames lack POSIX semantics, as under Wine): the slot
    // stays taken, with its buffer, and the next call on it opens the file
    // again by its name, which must still be what was open, unchanged
    // (else errno EAGAIN, as for a writer that came).  close() frees it.
    bool gone = false;
    bool writing = false;
    int dir = -1;        // the directory it was opened through (not held)
    std::wstring path;   // its full name, kept up to date by rename()
    std::string name;    // its name in `dir`
    std::size_t pos = 0;  // reading: next byte of the buffer to hand out
    std::size_t len = 0;  // bytes in the buffer
    long long at = 0;     // the system's file position
    bool eof = false;
    bool fresh = true;    // nothing handed out yet since open or seek
    // What open() saw, for the caller's questions right after it and for
    // the checks of lease() and rename().
    fileid id;
    long long size = 0;
    std::int64_t mtime = 0, ctime = 0;  // last write and change, ticks
    DWORD links = 0;
    ftime stamp;
    bool stampknown = false;
    bool locked = false;  // reopened without write sharing by lease()
    // A copy that took its name holds it without the right to write or
    // delete it, which readers that share neither would meet (see
    // rename()); what is flushed no longer needs a flush of its own.
    bool named = false;
    bool dirty = false;  // changed since its last flush
    // A new file is marked for deletion right after its creation, so that it
    // vanishes however the run ends; rename() or link() lifts the mark.
    bool marked = false;
    // Made by open() with `tmpfile`, under a hidden name of the layer's own
    // that link() replaces.
    bool unnamed = false;
    // What copyfattr() last gave a copy of this file.
    bool gave = false;
    std::int64_t gavectime = 0;
    DWORD gaveattrs = 0;
    std::string gavesec;  // owner and the DACL's own entries, as bytes
    // The attributes that copyfattr() gave this copy, for refattr().
    bool given = false;
    DWORD givenattrs = 0;
    char* buf = nullptr;
};

extern file files[nhandles];
extern int lowfree;  // the lowest slot that may be free

// The open file behind `handle`, or null with errno EBADF; one that the
// layer let go of is opened again first (errno EAGAIN where it changed).
file* lookup(int handle);

// Lets go of the system handles of the files open for reading through the
// directory `d`, as described at `gone`.
void letgo(int d);
// Opens again a file that the layer let go of: 0 or -1.
int revive(file* f);

// Frees the slot of a file whose system handle is closed.
void forget(int handle);

// Puts on or takes off the mark of deletion of a file that we made: 0 or
// -1.  While it is on, the file cannot be opened again, not even one of
// its streams, nor renamed.
int setmark(file* f, bool on);

// Gives the file of `h` (open with DELETE access) the full name `to`:
// replacing what is there where `replace` (with POSIX semantics where
// `posix`), else refused where `to` is taken.  False with the system's
// error.
bool renameby(HANDLE h, const std::wstring& to, bool posix, bool replace = true);

// Gives `f` a buffer where it has none, or gives it back: 0 or -1.
int takebuf(file* f);
void dropbuf(file* f);

// Writes out what waits in the buffer of a file being written: 0 or -1.
int flush(file* f);

// Reads or writes exactly at `off`, through the file's position, which is
// then after the bytes.  The count, or -1.
long long readat(HANDLE h, void* buf, DWORD n, long long off);

// Opens an existing file for reading, with the sharing `share`, without
// following a link and without moving its access time where the caller
// may prevent that: the handle, or INVALID_HANDLE_VALUE.
HANDLE openread(const std::wstring& path, DWORD share);
int writeall(HANDLE h, const char* p, std::size_t n);

// Identity, size and last-write time of an open system handle: 0 or -1.
struct look {
    fileid id;
    long long size = 0;
    std::int64_t mtime = 0, ctime = 0;
    DWORD attrs = 0;
    DWORD links = 0;  // its names
};
int lookat(HANDLE h, look* l);
// The same for a file of the volume whose serial number is `serial` (a
// file's volume is that of the directory it was reached through), without
// asking the system for the volume: under Wine every such question goes
// to the mount manager, a process of its own, and costs more than all of
// the rest.
int lookin(HANDLE h, std::uint64_t serial, look* l);
// The same for the entry at `path` of the held directory `d`, without
// following a link: 0, or -1 (errno ENOENT where there is none).
int lookup(int d, const std::wstring& path, look* l);

// ---- Directories ----

constexpr int ndirs = 128;

struct dir {
    HANDLE h = INVALID_HANDLE_VALUE;
    fileid id;
    std::wstring path;  // `\\?\` and the full name, without a trailing `\`
    int refs = 0;
    // Opened once, for the directory's flushes, on the first of them.
    HANDLE flusher = INVALID_HANDLE_VALUE;
    bool noflush = false;  // the file system cannot flush it
    bool noposix = false;  // renames in it know no POSIX semantics
    // The volume's 64-bit serial, asked once (FileIdInfo of the directory):
    // 1 known, and its files' IDs are their 64-bit indexes; -1 not; 0 not
    // asked yet.
    int keyed = 0;
    ULONGLONG volume = 0;
};

extern dir dirs[ndirs];

// The held directory `d`, or null with errno EBADF.
dir* lookdir(int d);

// ---- Ctrl+C ----

// Set by the console handler, on a thread of its own: what stopped the
// run (one of the CTRL_*_EVENT codes plus one), or 0.
extern std::atomic<int> trapped;
// Signalled with `trapped`, so that a wait ends.
extern HANDLE stopped;

}  // namespace host
}  // namespace dos
