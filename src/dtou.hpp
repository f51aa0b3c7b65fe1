// The per-file routine: rewrite files in place without their 0x1A bytes.
#pragma once

#include <cstddef>

#include "dos/dos.hpp"
#include "leftover.hpp"
#include "waiting.hpp"

// Places the `l` bytes of `buf` into `buf2` without their 0x1A bytes, in
// order, and returns how many it placed (never more than `l`).  `buf2` must
// hold `l` bytes and may not overlap `buf`.
std::size_t strip(const char* buf, std::size_t l, char* buf2);

// The copies that wait together to take their files' names, from one
// argument or several, in one directory or several: complete, with their
// attributes and stamps, but without a name and not yet on stable
// storage.  dtou() adds to it and place() puts them in place.  What a
// group still holds when it goes is dropped: those copies vanish, and
// their files stay as they were.
struct group {
    // Bounds on what waits: open files, and bytes not yet flushed.  The
    // directories that the copies hold count among the layer's own bound
    // (see dos::opendir()).
    enum { max = waiting::max };
    static constexpr long long maxbytes = 64LL << 20;

    struct copy {
        char* name = nullptr;  // the file's name in its directory, owned
        char* shown = nullptr; // the file as found, for a failure's message, owned
        int why = 0;           // why it was left as it was, once it was (see tell.hpp)
        int dir = -1;          // that directory, held
        int sf = -1, df = -1;  // the source and its copy, open
        dos::fileid sid, did;
        dos::ftime ftime;
        long long copied = 0;  // bytes of the source the copy was made of
        long long made = 0;    // bytes of the copy
        char work[worknamemax] = "";  // its working name, once it has one
        bool moved = false;    // the source was renamed by us, under another of its names
        bool named = false;    // made under its working name, where the file system makes no unnamed files
    };
    copy c[max];
    waiting w;  // the copies of `c`, by directory and name, and by file
    int n = 0;
    long long bytes = 0;
    int seen = 0;  // writers that the layer had seen wanting a file, when last looked

    group() = default;
    group(const group&) = delete;
    group& operator=(const group&) = delete;
    ~group();
};

// Rewrites the regular file `fname`, an entry of the directory `dir` (a
// handle of the layer, from the search that found it), without its 0x1A
// bytes, keeping its name, its stamp, its owner, group, permission bits
// and extended attributes.  Only the last component of `fname` is used:
// every call goes through `dir`.  What a run that was stopped in `dir`
// left there is finished first (see tidy()).  The file is read up to its
// first 0x1A first; a file without any is left exactly as it is.  A file
// whose copy already waits in `g` (named again, by another spelling)
// counts as done.  Otherwise its copy is made without a name in the
// file's directory (sharing the unchanged blocks before the first 0x1A
// with the file, where the file system can) and waits in `g`; once `g` is
// full, its copies are put in place.  Where the file system makes no
// unnamed files, the copy is made under a working name of this run's own,
// and waits in `g` as well.  0 when nothing has gone wrong so far: the file is without 0x1A
// (or another run rewrote it meanwhile), or its copy waits, and every
// copy that was put in place took its name; -1 when this file or one put
// in place was left as it was (it could not be read or replaced, it is
// read-only, another process has it open for writing or opened it so
// while it was copied or as it took its name, it or its attributes
// changed while its copy waited, or it is `utodc` or a working name that
// tidy() kept).  No working file of
// its own outlives a call, unless a writer reached both the old file and
// the copy as they were swapped: then both stay, the old file under the
// copy's working name.
int dtou(const char* fname, int dir, group* g);

// Flushes the copies of `g` to stable storage together, then gives each
// its file's name, in the order in which they were made, in one atomic
// step each (the copy under a working name of its own is swapped with the
// file), lets each old file go once a writer that was on its way to it
// had the time to show itself, and flushes each directory once.  A copy
// made under its working name (no unnamed files there) takes the name by
// a rename; its directory is flushed before it, it is flushed once more
// after it, and its old file goes only then.  0 when every one of them
// took its name (or its file was meanwhile rewritten by another run), on
// stable storage; -1 when some file was left as it was (each told on the
// standard error).  `g` is empty afterwards.
int place(group* g);
