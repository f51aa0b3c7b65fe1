// The DOS-shaped runtime layer: directory search, path split and merge,
// file calls and file time, written twice, over POSIX (src/dos/posix/)
// and over Win32 (src/dos/win32/), with the same contracts below.  Where
// the hosts differ, the contract says what each does, or what a call
// answers where its host has no such thing (ENOTSUP and the like).
//
// Every call answers like the runtime it stands for: 0, a count or a handle
// on success, -1 with errno set on failure.  Nothing here prints or exits.
//
// Paths handed to any call here are DOS-shaped: `\` and `/` both separate
// components.  A path that begins with a drive (any character and a colon)
// names nothing over POSIX, so every call on it fails with ENOENT; over
// Win32 it is the system's own (`B:\DIR\NAME`, and `A:NAME` in the current
// directory of A:).  Names are UTF-8 on both hosts; Win32 gives them to the
// system as UTF-16, in `\\?\` paths.  Paths are never cut short; the host's
// own limits (ENAMETOOLONG) apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// ---- Path split and merge (pure) ----------------------------------------

// Splits `path` into its drive, directory, name and extension, blanks and
// all: a leading blank belongs to the name that it begins, as it does on
// both hosts (so `  A:x` has no drive).  `drive` receives the first two
// characters when the second is a colon, else "".  `dir` receives what
// follows the drive up to and including the last `\` or `/`, else "".
// `name` receives what follows, up to its last `.`; `ext` that last `.` and
// what follows it, or "".  Any output may be null.  `drive` must hold 3
// characters, the others strlen(path) + 1.
void fnsplit(const char* path, char* drive, char* dir, char* name, char* ext);

// Writes into `out`: the first character of `drive` and a colon if `drive`
// is not empty; `dir`, and a `/` after it if it is not empty and ends in
// neither `\` nor `/`; `name`; `ext` (no dot is put between them); a NUL.
// Null inputs count as "".  `out` must hold the sum of the four lengths
// plus 3.
void fnmerge(char* out, const char* drive, const char* dir, const char* name,
             const char* ext);

// ---- Name matching (pure) -------------------------------------------------

// Whether host name `name` matches `pattern`, the last component of a file
// specification, by the wildcard rules of DOS's long-name descendants:
// `*` and `*.*` match every name; trailing dots of the pattern are dropped,
// and a `*` left last by that stops before the name's last dot (so `*.`
// takes names without a dot); `?` matches one character, or nothing at a
// `.` of the name or at its end; a `.` before `?` or `*` matches a `.` or
// the end of the name; otherwise `*` matches any run and other characters
// match themselves regardless of case.  A character is a code point of
// well-formed UTF-8, or a byte that is not part of such a sequence; case
// is Unicode's simple case folding (so `ß` is not `ss`), the same on every
// host and in every locale, and a byte that is not UTF-8 matches only
// itself.  Takes time proportional to the product of the two lengths.
bool match(std::string_view pattern, std::string_view name);

// Whether `name` begins with `.` and `pattern` does not: on POSIX such a
// name is hidden, and only a pattern that begins with `.` takes it.
bool dotfile(std::string_view pattern, std::string_view name);

// A number for `name` that does not change with the case of its letters
// nor with dots at its end: every name that a pattern without wildcards
// matches has the pattern's number.
std::uint64_t foldhash(std::string_view name);

// Whether the pattern holds a wildcard.
bool haswild(std::string_view pattern);

// ---- Directory search -----------------------------------------------------

// The state of one search.  `ff_name` is the name of the entry just found,
// without drive or directory; it stays valid until the next call on the
// same record.  `ff_ino` is that entry's file number, which every name of
// one file on one file system shares (0 where the host gives none).
// `ff_dir` is the directory that was searched, as a directory handle (see
// opendir()) that the record holds until its next search or its end:
// every entry found is reached through it.  The rest belongs to the layer.
struct ffblk {
    const char* ff_name = nullptr;
    std::uint64_t ff_ino = 0;
    int ff_dir = -1;
    std::vector<std::string> ff_found;
    std::vector<std::uint64_t> ff_inos;  // where the host gives them: one for each of ff_found
    std::size_t ff_next = 0;

    ffblk() = default;
    ffblk(const ffblk&) = delete;
    ffblk& operator=(const ffblk&) = delete;
    ~ffblk();
};

// Starts a search for the plain files that `spec` names: its directory part
// as typed, looked up once and held in `ff->ff_dir`, and its last component
// matched against every entry by match().  A last component without
// wildcards that is the name of an entry takes that entry alone, found
// without reading the directory; the directory is read only where no entry
// bears that exact name, or where the directory finds names regardless of
// case (FAT, exFAT, a casefolded ext4 directory, some FUSE and network file
// systems): there the entry is found under its own name, whatever the case
// typed, once for many names in one directory.  Only regular files are found, judged without
// following links; never `.` or `..`, nor a name that holds `\` or begins
// with a drive, since no path could name those.  Over Win32, as the system
// takes a name that it is given: the blanks at the end of the last
// component, and those among the dots that end it, are dropped (but in a
// `\\?\` path, which is taken as it is spelled); and a last component
// without wildcards that is an entry's short name (8.3) names that entry,
// which is found under its real name.  Entries come in byte order of their
// names.  `attrib` must be 0 (plain files).  0 with `ff->ff_name`
// set when an entry was found; -1 when none was (errno enmfile; EISDIR
// where the last component without wildcards names a directory), when
// the directory cannot be looked up or read (ENOENT where it is not
// there), when memory runs out (errno ENOMEM), or when too many
// directories are held (errno EMFILE, see opendir()); `ff_dir` is then
// -1.
int findfirst(const char* spec, ffblk* ff, int attrib);

// The next entry of the search that `ff` holds, with findfirst's results.
int findnext(ffblk* ff);

// ---- Directories ----
//
// A directory is looked up once by its path and held open as a directory
// handle; the calls on its entries below go through the handle and never
// through the path again, so that a directory renamed or swapped for a
// link after it was looked up changes nothing.  Names given with a handle
// are single components: one with a `/` is refused (errno EINVAL).

// Looks up the directory `path` (DOS-shaped; "" is the current directory)
// and gives a handle to it, holding it open.  One directory, however it
// was reached within one mount, has one handle: looking it up again gives the same one,
// with one more hold on it.  -1 on failure; errno EMFILE where 128
// directories are held already.
int opendir(const char* path);

// Takes one more hold on the directory handle `dir`: 0 or -1.
int dupdir(int dir);


// Lets go of one hold on `dir`; the directory is closed with the last.
// 0 or -1.
int closedir(int dir);

// Whether two handles are one directory: they are, if and only if they
// are the same number.  Handles are numbers from 0 up, below 128.  One
// directory reached through two mounts (a bind mount of it, read-only)
// has two handles.

// Flushes the directory, so that the renames in it survive a crash: 0 or
// -1, never retried.  A file system that cannot flush a directory counts
// as flushed.
int commitdir(int dir);

// Flushes the `n` directories of `dirs` at the same time, as commitdir()
// does each: 0 when all succeeded; -1 when some failed, with the errno of
// each in `errs` (0 for those that succeeded).
int commitdirs(const int* dirs, int n, int* errs);

// ---- File calls -----------------------------------------------------------

// Flags of open().  Every file is opened in binary mode; `binary` is there
// for the reader.
enum : int {
    rdonly = 1,
    wronly = 2,
    creat = 4,
    excl = 8,
    tmpfile = 16,
    append = 32,
    binary = 0,
};
// Permission of a created file: owner read and write only.
enum : int { s_iread = 0400, s_iwrite = 0200 };

// Opens the entry `name` of the directory `dir` and gives a handle.  With
// `rdonly`, an existing regular file:
// a link, directory, FIFO, socket or device is refused (errno ELOOP or
// EINVAL) and opening never blocks.  With `wronly | creat | excl`, a new
// file that must not exist yet, not even as a dangling link (errno EEXIST),
// with the permission `pmode` (s_iread, s_iwrite).  With `wronly | tmpfile`,
// a new file without a name in `dir` (`name` is "."), with the permission
// `pmode`, which is gone when it is closed unless link() gave it a name;
// errno ENOTSUP where the file system makes no such files.  With `wronly |
// append`, an existing regular file, every write going to its end (POSIX
// only: elsewhere EINVAL).  Reads and
// writes are buffered underneath in large transfers; only commit() and
// close() make sure that written bytes reached the file.  Up to 160
// handles may be open at once (errno EMFILE), fewer where the host allows
// fewer descriptors.
int open(int dir, const char* name, int oflag, int pmode = 0);

// Reads up to `n` bytes into `buf`: the count read, 0 at the end of the
// file, -1 on an error, once a signal was trapped (errno EINTR), or once
// another process wants to write the file (errno EAGAIN).  A large
// file is read ahead of the caller, on a second thread, from the first
// read() on; its bytes and a failure reach the caller in their order.
int read(int handle, void* buf, unsigned n);

// Searches the file open for reading, before its first read(), for its
// first byte `c`: 1 with its offset in `*at`; 0 where the file holds none,
// with its length in `*at`; -1 on an error or once a signal was trapped
// (errno EINTR).  Reading afterwards starts at the beginning of the file,
// and costs no call of its own for what the search read of a small file.
// A large file is searched by several threads at once.
int scan(int handle, int c, long long* at);

// Moves the position of the handle to `offset` from the start of the file
// (`fromwhere` seek_set; the only one there is): the new position, or -1.
// On a file open for reading, what waits in the buffer is dropped.
enum : int { seek_set = 0 };
long long lseek(int handle, long long offset, int fromwhere);

// Gives the copy `to`, open for writing and still empty, the first bytes
// of `from` without passing them through the caller: as many as the file
// system's blocks that fit in `len`, as extents that both files share
// where the file system can (XFS with reflink, btrfs), else copied by the
// host.  Returns how many bytes `to` now holds, with its position after
// them: 0 where neither could be done (then `to` is still empty); -1 when
// a failure left the copy in a state that it could not be emptied from.
long long share(int from, int to, long long len);

// Reads like read(), without copying the bytes: points `*buf` at them, in
// the layer's own memory, where they stay until the next call on the
// handle or its close.
int readp(int handle, const char** buf, unsigned n);

// Writes `n` bytes from `buf`: `n`, or -1 on an error or once a signal was
// trapped (errno EINTR).  The bytes may wait in the layer's buffer.
int write(int handle, const void* buf, unsigned n);

// Writes out what waits in the buffer and closes the handle: 0, or -1 when
// either failed.  The handle is gone in both cases, and with it its lease.
int close(int handle);

// Holds the file open for reading with a read lease, once trapsignals()
// was called and where the host grants one, until it is closed: another
// process that opens it for writing from then on waits until it is
// closed, while disturbed() says so.  0, also where no lease can be had
// (not the file's owner and no privilege for it, a file system that keeps
// none); -1 with errno EAGAIN when another process has the file open for
// writing, or wrote it since it was opened (its length or times moved).
// What the handle read before is read once more, so that what follows
// reads the file as it is under the lease.  Before a read-ahead begins.
int lease(int handle);

// Gives the lease of `handle` up, so that a writer that waits for it goes
// on: 0 or -1.  The handle stays open, and reads as one without a lease.
int unlease(int handle);

// Where nobody else has the file of `handle` open, by no process, holds it
// with a write lease: from then on another process that opens it at all
// waits until unlease() or close(), while disturbed() says so.  1 held; 0
// somebody else has it open; -1 (errno ENOLCK where the host keeps no
// leases, EINVAL where the handle is leased already).
int hold(int handle);

// Closes the handle of a file open for reading, without waiting for the
// host to let go of the file (to free the blocks of a file that was
// removed meanwhile): that goes on beside the caller, and is done before
// the process ends.  The handle is gone at once, and with it the lease.
// 0 or -1.
int release(int handle);

// How many times so far another process asked to write a file held with
// a lease: one who holds many can look at each only when this moved.
int disturbances();

// Whether another process asked to open the file of `handle` for writing
// since it was opened, and waits for it to be closed: asked of the lease
// itself, at once, whatever has been signalled so far.  Always false for a
// file held without a lease.
bool disturbed(int handle);

// The stamp of a file: access and modification time to the nanosecond;
// and the change time, which the host moves to the present at every write
// or change of the file, a stamp set back among them, and which no call
// here sets (on Windows, where the file system keeps none, the
// modification time stands in for it).  setftime() and == leave the change
// time out.
struct ftime {
    std::int64_t ft_asec = 0;
    long ft_ansec = 0;
    std::int64_t ft_msec = 0;
    long ft_mnsec = 0;
    std::int64_t ft_csec = 0;
    long ft_cnsec = 0;
};
bool operator==(const ftime& a, const ftime& b);

// The length of the open file in bytes, or -1.  Where `ft` is given, it
// receives the file's stamp from the same look, as getftime() would.
long long filelength(int handle, ftime* ft = nullptr);

// Writes out what waits and flushes the file's data and metadata to stable
// storage: 0 or -1.  A failed flush is never retried: the data it lost may
// be reported as flushed by a second one.
int commit(int handle);


// Reads the open file's stamp: 0 or -1.  On a file opened for reading,
// until the first read() or setftime(), this is the stamp that open() saw.
int getftime(int handle, ftime* ft);

// Writes out what waits in the buffer, then gives the open file the stamp:
// 0 or -1.  Nothing written to the handle afterwards may change it.
int setftime(int handle, const ftime* ft);

// Writes out what waits in the buffer of `to`, then gives the open file
// `to` the owner, group, extended attributes (ACLs among them) and
// permission bits of the open file `from`, and removes the extended
// attributes that `from` does not have (an ACL that `to` inherited from
// its directory); where the file system keeps them, also its DOS
// attributes (read-only, archive, ...) and its creation time.  0 when `to`
// shows all of them afterwards, also where a file system keeps none of
// them and `to` already shows the same as `from`; -1 otherwise.
int copyfattr(int from, int to);

// After a rename of the open file `handle`, to which copyfattr() gave
// DOS attributes: gives them to it once more where the rename moved them
// (ntfs-3g marks a file that it renames for archiving).  1 when they were
// given again, and the file wants a flush; 0 when they were as given; -1
// on an error.
int refattr(int handle);

// Whether the open file `from` still has the owner, group, permission
// bits and extended attributes that the last copyfattr() from it gave a
// copy: 1 yes, 0 no, -1 on an error.  Any move of the file's change time
// since then counts as a change (every change of those moves it), unless
// `renamed`: the file was renamed since, which moves that time too, and
// only the owner, group and permission bits can be compared.
int sameattr(int from, bool renamed);

// Gives the open file `to` those flags of chattr(1) that the file's owner
// may set and that are kept with the file's data: no-dump (d), no-atime
// (A), no-copy-on-write (C), compress (c) and no-compress (m), synchronous
// (S), secure deletion (s), undeletable (u), no tail-merging (t); those
// that `from` lacks are taken from `to`.  Some of them only take effect
// on an empty file, so it comes right after `to` was created.  0 when
// `to` shows them afterwards, also where the file system keeps no such
// flags; -1 otherwise.
int copyflags(int from, int to);

// Who a file is: device and inode.
struct fileid {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};
bool operator==(const fileid& a, const fileid& b);

// The identity of an open file: 0 or -1.
int getfid(int handle, fileid* id);

// The identity of the held directory `dir`: 0 or -1.
int getdid(int dir, fileid* id);

// Whether the entry `name` of `dir` is the file `id` (without following a
// link there): 1 yes, 0 no (another file or none), -1 on an error other
// than ENOENT.
int isfile(int dir, const char* name, const fileid& id);

// Who a file is for as long as its file system lasts: an identity that no
// other file takes, not even once this one is gone and its number is given
// out again.  POSIX: the kernel's file handle, which carries the inode's
// generation (or else the generation itself with the inode); Win32: the
// volume's serial number and the file's 128-bit ID.
struct filekey {
    unsigned char b[96] = {};
    unsigned n = 0;  // bytes of `b` in use
};
inline bool operator==(const filekey& a, const filekey& b) {
    if (a.n != b.n) return false;
    for (unsigned i = 0; i < a.n; ++i)
        if (a.b[i] != b.b[i]) return false;
    return true;
}

// The lasting identity of the open file: 0, or -1 (errno ENOTSUP where the
// file system gives none).
int getfkey(int handle, filekey* k);

// Whether the two open files have the same owner: 1 yes, 0 no, -1 on an
// error.
int sameowner(int a, int b);

// Whether the open file is a regular file of one name that belongs to this
// process's user, or to the owner of `dir`, which it was opened in: then
// nobody else named it as it is, in a directory where they could not
// have removed it themselves.  1 yes, 0 no, -1 on an error.
int ownalone(int dir, int handle);

// How many names the open file has: the count, or -1.
int nlinks(int handle);

// Whether a user other than this process's may make, rename or remove the
// entries of `dir`, so that nothing found there may be taken on its word:
// 1 where the directory belongs to another user (but the superuser, who
// may anyway), or its group or everybody may write it, sticky or not; 0
// where only this process's user may; -1 on an error.  POSIX judges by
// the owner and mode that the kernel shows of the directory, by which it
// lets users in: on a file system that keeps no owners of its own (FAT,
// SMB), those of the mount.  Win32 always answers 1: who may write a
// directory is for its access list, which is not read here.
int othersmaywrite(int dir);

// The key of this process's effective user: `secretlen` bytes into
// `key`, which only that user (and the superuser) may read.  POSIX keeps
// it in the file `unctrlz/key` of the user's state directory
// ($XDG_STATE_HOME where that is an absolute path, else
// $HOME/.local/state, else that of the home that the user database
// gives): of mode 0600 and one name, the user's own, in a directory of
// the user's that nobody else may write; else no key is taken from it.
// Where none is there and `make` is true, one is made of the system's
// random bytes, on stable storage before this returns; two processes that
// make one at once end with the same.  0; or -1 with errno ENOENT where
// none is kept (and `make` is false), EPERM where what bears its name is
// not as it must be, or the error that kept one from being made.  Win32
// keeps none: -1 with errno ENOTSUP.
enum { secretlen = 16 };
int secret(unsigned char* key, bool make);

// Takes a lock on the open file without waiting for it: while it is held,
// until the handle is closed, another process's trylock() on the same file
// is refused (errno EWOULDBLOCK).  0, or -1 (errno ENOLCK where the file
// system keeps no such locks).  Nothing waits for such a lock, and it keeps
// nobody from reading or writing the file.
int trylock(int handle);

// The names of the entries of `dir` that begin with `prefix`, in no
// particular order, into `names` (emptied first); where `keep` is given,
// only those for which it is true, asked as each is read, so that names
// that are not kept cost no memory.  0, or -1 when the directory could not
// be read or memory ran out.
int listdir(int dir, const char* prefix, std::vector<std::string>* names,
            const std::function<bool(const char*)>& keep = nullptr);

// Whether the effective user may write the entry `name` of `dir` (amode
// 2): 0 or -1 (EACCES, EROFS, ...).
enum : int { w_ok = 2 };
int access(int dir, const char* name, int amode);

// Removes the entry `name` of `dir`: 0 or -1.
int unlink(int dir, const char* name);

// Gives the file `from` of `dir` the name `to` there, replacing what `to`
// named, in one atomic step: `to` names the old file or the new one at
// every instant.  0 or -1.
int rename(int dir, const char* from, const char* to);

// Whether rename() may give the name of a file that this process holds
// open to another file of `dir`.  Not on SMB through the kernel's client:
// the server refuses such a rename, and the client, to try once more,
// removes the open file first, which then goes with its last close.  Nor
// on NFS, whose client keeps such a file under a name of its own until
// then, nor through FUSE, whose library does the same (.fuse_hidden...),
// where some drivers (fusefat) then lose track of the clusters of the
// files that they hide.  Always on Win32.
bool overopen(int dir);

// Whether rename() may move a file of `dir` that this process holds open.
// Not on SMB through smbnetfs: the server refuses to, and its client
// library, where the new name was taken, has by then removed the file
// that bore it.  Nor does that server remove a file that is open.  Always
// on Win32.
bool moveopen(int dir);

// Whether the copies that bear working names in `dir` must be made and
// put in place one at a time: where the file system's driver loses track
// of a file's clusters while it makes others beside it (fusefat, which
// gives them to its directory).  Never on Win32.
bool onebyone(int dir);

// Gives the file `from` of `dir` the name `to` there, which must not be
// taken yet, in one atomic step: 0, or -1 (errno EEXIST where `to` names
// anything, ENOENT where `from` names nothing).  Where the file system
// cannot refuse a taken name in the same step (POSIX: NFS, SMB, FUSE
// without it), it looks first, and the name may be taken in between.
int renamenew(int dir, const char* from, const char* to);

// Swaps the entries `a` and `b` of `dir` in one atomic step: 0 or -1, with
// errno ENOTSUP where the file system cannot do that.
int exchange(int dir, const char* a, const char* b);

// Gives the open file `handle`, made with `tmpfile`, the name `name` in
// `dir`: 0, or -1 (errno EEXIST where the name is taken, by anything).
int link(int handle, int dir, const char* name);

// Gives the open file `handle`, made with `tmpfile` in `dir` and given no
// name yet, the name `name` there, replacing the file that `name` names,
// in one atomic step: `name` names the old file or the new one at every
// instant, and no other name is made on the way.  A refusal for another
// process's handle on the old file is tried again for a second, as by
// rename().  0, or -1 (errno ENOTSUP where the host cannot do that: a
// POSIX host, whose links replace nothing, and which exchange()s names
// instead).
int replace(int handle, int dir, const char* name);

// Says that the file `path` (DOS-shaped, as for findfirst()) will be
// opened for reading soon, after the files named before it: where its
// bytes may have to come from a disk, the layer asks for its first ones
// beside the caller, several files at once, so that the disk has many
// reads to answer at a time.  Nothing that another call answers depends
// on it: open() looks the file up as it is then.  The file is not written
// and its access time does not move.  Threads are started by the first
// hint, and only then.  0 when the hint was taken; -1 when it was dropped
// (errno EAGAIN: too many wait, or the files are not on a disk).
int willread(const char* path);

// Flushes the `n` open files of `handles` to stable storage at the same
// time, as commit() does each: 0 when all succeeded; -1 when some failed,
// with the errno of each in `errs` (0 for those that succeeded).  Never
// retried.
int commitall(const int* handles, int n, int* errs);

// As commitall(), and besides, `each(i)` is called on the caller's thread
// for every file in order, once its flush is over and `errs[i]` says how it
// went, while the files after it may still be on their way: the caller can
// go on with one file as soon as it is on stable storage.  Every call of
// `each` is made before commitall() returns.
int commitall(const int* handles, int n, int* errs, const std::function<void(int)>& each);

// ---- The run ---------------------------------------------------------------

// This process's identity, the same for the whole run: a short text of the
// characters 0-9, a-f and `-` only (at most 47 of them), which no other
// process that runs on this machine at the same time has, and which no
// process after it takes until the machine starts again.
const char* runid();

// Whether the process that runid() gave `id` may still run: 0 when it
// surely ended (or `id` was never a runid()); 1 when it runs, or where that
// cannot be told from here (a process of another PID namespace).
int alive(const char* id);

// ---- Sharing a run among processes ----
//
// A run over many files may share them among several processes, each a
// copy of the caller from the moment of the split on, which all walk the
// same list and each handle the files that fall to it.  Every name of one
// file falls to the same process, so that no two of them ever rewrite one
// file, and the names in one directory that fall to one process are
// handled by it one after another.

// Splits the run into as many processes as the host has cores for, at most
// `n`, unless it was split already: from then on each process handles only
// the files for which mine() says so.  Only where no thread of the layer's
// runs yet (else the run stays whole).  The processes that the split made
// end when the first does (a kill of it ends them too).  The number of
// processes that share the run: 1 where no other could be had, and always
// on Win32.
int spread(int n);

// Whether the file whose search gave `ino` as `ff_ino`, in the held
// directory `dir`, falls to this process.  Where `dir` may make no
// unnamed files (FAT, FUSE, network file systems: any but those known to
// make them), every copy there may be made under the one working name
// `utodc`: all of its files fall to the first process.  Always true in a
// run that was not split.
bool mine(std::uint64_t ino, int dir);

// Whether this process is the first of those that share the run: what
// concerns the run as a whole (an argument that matches nothing) is its
// business alone.  Always true in a run that was not split.
bool lead();

// Ends this process's share of the run, whose outcome here is the exit
// status `status`.  In the first process, the others are waited for (a
// signal trapped meanwhile is passed on to them first), and the answer is
// 1 when any of them did not end with 0, else `status`; in the others,
// `status` as it is, for the process to end with.  `*lost` says whether
// one of them ended before it took up its share, whose files are then as
// they were.
int gather(int status, bool* lost);

// ---- Messages ---------------------------------------------------------------

// errno of findfirst() where the directory was read and holds no plain file
// that `spec` names: DOS's "no more files".  No host uses it.
constexpr int enmfile = 0x1000 + 18;

// Writes the line `text` (`n` bytes of UTF-8, its newline included) to the
// standard error, in one call where the host takes it whole, so that the
// lines of processes that share the standard error never mix.  Over Win32
// a console gets it as UTF-16, a file or a pipe as it is.  A standard
// error that is closed, full or read by nobody changes nothing: no signal
// comes of it, and errno is as it was.
void errline(const char* text, std::size_t n);

// The system's own words for `err`, an errno value that a call of the
// layer left: over Win32, the system's text for the error of that call,
// where that call was the last that failed on this thread.  One line,
// without a newline or a final full stop.
std::string errtext(int err);

// ---- Signals --------------------------------------------------------------

// Traps every signal whose default action ends the process, except
// SIGKILL, SIGSTOP and the faults SIGSEGV, SIGBUS, SIGFPE and SIGILL: from
// then on such a signal only marks the process as interrupted, and every
// read() and write() fails with EINTR, so that the program can clean up
// before it ends.  A signal that was ignored stays ignored.  SIGXFSZ is
// ignored, so that a write past the file-size limit fails with EFBIG.
// Readies the signal by which open() learns of a writer (SIGRTMIN, which
// still stops the program when another process sends it).  0, or -1 when
// some signal could not be trapped.
int trapsignals();

// Whether a trapped signal has arrived.
bool interrupted();

// Ends the process by the trapped signal, with the signal's default action,
// so that the parent sees how it ended.  0 when no signal came; the
// signal's number when it did not end the process (the first process of
// a PID namespace, which the default action spares).
int raisetrapped();

}  // namespace dos
