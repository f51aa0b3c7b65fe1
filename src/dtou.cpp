// The per-file routine: copy without 0x1A, keep the stamp and the
// attributes, put the copy in the file's place.
#include "dtou.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

std::size_t strip(const char* buf, std::size_t l, char* buf2) {
    std::size_t bp1 = 0, bp2 = 0;
    while (bp1 < l) {
        const void* z = std::memchr(buf + bp1, 0x1A, l - bp1);
        std::size_t run = (z ? static_cast<const char*>(z) - buf : l) - bp1;
        std::memcpy(buf2 + bp2, buf + bp1, run);
        bp2 += run;
        bp1 += run + 1;
    }
    return bp2;
}

namespace {

// As large as the layer's transfers, which it then hands to the host
// without copying them.
enum { bsize = 128 * 1024 };
// A shorter run of unchanged bytes costs less to copy than to share.
constexpr long long sharemin = 64 * 1024;

// A handle of the layer that is closed when it goes out of scope.  That
// close is for the ways out after a failure and its result is ignored; a
// file that was written is closed with close(), which reports.
class handle {
public:
    explicit handle(int h) : h_(h) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() {
        if (h_ >= 0) (void)dos::close(h_);
    }
    explicit operator bool() const { return h_ >= 0; }
    int get() const { return h_; }
    int release() {
        int h = h_;
        h_ = -1;
        return h;
    }
    void reset(int h) {
        if (h_ >= 0) (void)dos::close(h_);
        h_ = h;
    }
    int close() {
        int r = dos::close(h_);
        h_ = -1;
        return r;
    }

private:
    int h_;
};

// The working file's name, in the directory of the file being rewritten.
constexpr char tfname[] = "utodc";

// The working file from the moment it bears its name until it has taken
// the source's.  On every other way out it is removed, but only while the
// name still is the file that we made: a `utodc` that someone else put
// there is never touched.
class workfile {
public:
    workfile(int dir, const dos::fileid& id) : dir_(dir), id_(id) {}
    workfile(const workfile&) = delete;
    workfile& operator=(const workfile&) = delete;
    ~workfile() {
        if (armed_ && dos::isfile(dir_, tfname, id_) == 1) (void)dos::unlink(dir_, tfname);
    }
    void keep() { armed_ = false; }

private:
    int dir_;
    dos::fileid id_;
    bool armed_ = true;
};

char* dup(const char* s) {
    const std::size_t l = std::strlen(s);
    char* d = new (std::nothrow) char[l + 1];
    if (d != nullptr) std::memcpy(d, s, l + 1);
    return d;
}

// Whether the open source is still as it was when the copy began: the
// same length as was read and the same modification time, the owner,
// group, mode and attributes that the copy took, and no writer waiting for
// it.  `renamed`: the source was just renamed, which moves its change
// time, so that only what stat shows of the attributes can be compared.
bool unchanged(int sf, long long copied, const dos::ftime& ftime, bool renamed) {
    dos::ftime now;
    return !dos::disturbed(sf) && dos::filelength(sf, &now) == copied &&
           now.ft_msec == ftime.ft_msec && now.ft_mnsec == ftime.ft_mnsec &&
           dos::sameattr(sf, renamed) == 1;
}

// Some file systems (a FAT image through FUSE) give a file the time of a
// rename that it undergoes.  The stamp is read again after the rename and,
// if it moved, set once more and flushed.  0 or -1.
int restamp(int df, const dos::ftime& ftime) {
    dos::ftime now;
    if (dos::getftime(df, &now) < 0) return -1;
    if (now == ftime) return 0;
    return dos::setftime(df, &ftime) < 0 ? -1 : dos::commit(df);
}

// Gives the empty copy `df` the flags of `sf`, fills it with the bytes of
// `sf` without their 0x1A, `first` being the offset of the first one, then
// gives it the source's owner, mode and attributes, and the stamp after
// the last write.  The
// number of bytes of the source that the copy was made of, or -1.
long long copyinto(int sf, int df, long long first, const dos::ftime& ftime) {
    // Some flags (no copy-on-write) take only on an empty file.
    if (dos::copyflags(sf, df) < 0) return -1;

    // The blocks before the first 0x1A need no change.  Where the file
    // system lets the copy share them with the source (XFS, btrfs), they
    // are not copied at all, and the copy goes on from the block that holds
    // the 0x1A; elsewhere all of the file is copied below.
    long long copied = 0;
    if (first >= sharemin) {
        copied = dos::share(sf, df, first);
        if (copied < 0) return -1;
        if (copied > 0 && dos::lseek(sf, copied, dos::seek_set) != copied) return -1;
    }

    // The layer lends each block where it read it, without a copy.  The
    // filtered block is off the stack, which may be small, and made once
    // for every file.
    alignas(4096) static char buf2[bsize];
    const char* buf;
    int l;
    while ((l = dos::readp(sf, &buf, bsize)) > 0) {
        // A block without 0x1A is written as it is, without a copy.
        const char* out = buf;
        int bp2 = l;
        if (std::memchr(buf, 0x1A, static_cast<std::size_t>(l)) != nullptr) {
            bp2 = static_cast<int>(strip(buf, static_cast<std::size_t>(l), buf2));
            out = buf2;
        }
        if (dos::write(df, out, static_cast<unsigned>(bp2)) != bp2) return -1;
        copied += l;
    }
    if (l < 0) return -1;

    // The copy is complete: now it gets the source's owner, mode and
    // attributes, then the stamp after the last write.
    if (dos::copyfattr(sf, df) < 0 || dos::setftime(df, &ftime) < 0) return -1;
    return copied;
}

// Puts the complete copy `df`, on stable storage and named `utodc`, in the
// place of `name` in one step, so that the name is never missing: 0, or -1
// with the file as it was.  A change to the source while it was copied
// would be lost by that step.  Where the file system can swap two names,
// the source is checked right after the swap, while it can still be
// swapped back, so that no change is lost that came before it.
int replace(int dir, const char* name, int sf, int df, const dos::fileid& sid, long long copied,
            const dos::ftime& ftime, workfile* guard) {
    if (dos::exchange(dir, tfname, name) == 0) {
        if (!unchanged(sf, copied, ftime, true) || dos::isfile(dir, tfname, sid) != 1) {
            if (dos::exchange(dir, tfname, name) != 0) guard->keep();
            return -1;
        }
        // Where the old file cannot go, the names are swapped back: left
        // under the working file's name, it would stop every later rewrite
        // in this directory.
        if (dos::unlink(dir, tfname) < 0) {
            if (dos::exchange(dir, tfname, name) != 0) guard->keep();
            return -1;
        }
        guard->keep();
    } else {
        // A plain rename cannot be undone: the check comes before it.
        if (errno != ENOTSUP || !unchanged(sf, copied, ftime, false) ||
            dos::isfile(dir, name, sid) != 1 || dos::rename(dir, tfname, name) < 0)
            return -1;
        guard->keep();
    }
    // The copy's handle stays open across the rename: it is the file under
    // the new name, whose stamp is checked.
    return restamp(df, ftime);
}

// ---- The turn at `utodc` ----
//
// Runs of the program over one directory take turns for the moments in
// which a copy bears the name `utodc` (the layer's lock on the directory),
// so that no run takes another's working file for a leftover.  While it
// has the turn, a run keeps a note with the directory that tells which
// files `utodc` may be: the copy, or, once the names were swapped, the old
// file.  A `utodc` found while we have the turn is then no other run's;
// where the note names it, a run of ours was stopped there (a kill, a
// crash) and it is dealt with, and otherwise it is somebody's own file and
// stays as it is, with every file of that directory.

// What the note says: the copy and the file it is made for, the old
// file's length and modification time, and the file's name.
struct note {
    dos::fileid copy, old;
    long long oldsize = 0;
    std::int64_t msec = 0;
    long mnsec = 0;
    char name[512] = "";
};

constexpr char notetag[] = "utodc 1";

bool putnote(int dir, const group::copy& c) {
    char text[sizeof(note::name) + 160];
    const int l = std::snprintf(text, sizeof text, "%s %llu %llu %llu %llu %lld %lld %ld %s", notetag,
                                static_cast<unsigned long long>(c.did.dev),
                                static_cast<unsigned long long>(c.did.ino),
                                static_cast<unsigned long long>(c.sid.dev),
                                static_cast<unsigned long long>(c.sid.ino), c.copied,
                                static_cast<long long>(c.ftime.ft_msec), c.ftime.ft_mnsec, c.name);
    return l > 0 && static_cast<std::size_t>(l) < sizeof text && dos::putnote(dir, text) == 0;
}

bool getnote(int dir, note* nt) {
    char text[sizeof(note::name) + 160];
    if (dos::getnote(dir, text, sizeof text) < 0) return false;
    unsigned long long cdev, cino, odev, oino;
    long long msec;
    int at = 0;
    if (std::strncmp(text, notetag, sizeof notetag - 1) != 0 ||
        std::sscanf(text + sizeof notetag - 1, " %llu %llu %llu %llu %lld %lld %ld %n", &cdev, &cino,
                    &odev, &oino, &nt->oldsize, &msec, &nt->mnsec, &at) != 7 ||
        at == 0)
        return false;
    const char* name = text + sizeof notetag - 1 + at;
    if (name[0] == '\0' || std::strlen(name) >= sizeof nt->name) return false;
    std::strcpy(nt->name, name);
    nt->copy = {cdev, cino};
    nt->old = {odev, oino};
    nt->msec = msec;
    return true;
}

bool hasnote(int dir) {
    char text[8];
    return dos::getnote(dir, text, sizeof text) >= 0 || errno != ENODATA;
}

// Removes a `utodc` that the note names, while we have the turn, and the
// note with it: 0 when the name is free now, -1 when it is not ours (or
// cannot go).  Before the
// swap, `utodc` is the complete copy and the file is whole under its name;
// after it, the file's name holds the complete copy and `utodc` the old
// file, which goes too, unless a writer reached it after the swap: then
// it takes its name back, and the copy goes.  Where the file's name no
// longer holds the other of the two, `utodc` may be the only copy of what
// it holds, and it stays.
int clear(int dir) {
    note nt;
    if (!getnote(dir, &nt)) return -1;
    handle w(dos::open(dir, tfname, dos::rdonly | dos::binary));
    // No `utodc`: the run was stopped after its last one had gone.
    if (!w && errno == ENOENT) return dos::dropnote(dir);
    dos::fileid id;
    dos::ftime ft;
    if (!w || dos::getfid(w.get(), &id) < 0) return -1;
    const long long size = dos::filelength(w.get(), &ft);
    w.reset(-1);
    if (size < 0) return -1;
    // The copy bears the old file's stamp: a file that took its number
    // since (a user's own, after the copy had gone) does not.
    const bool stamped = ft.ft_msec == nt.msec && ft.ft_mnsec == nt.mnsec;
    if (id == nt.copy) {
        if (!stamped || dos::isfile(dir, nt.name, nt.old) != 1) return -1;
    } else if (id == nt.old) {
        if (dos::isfile(dir, nt.name, nt.copy) != 1) return -1;
        if (size != nt.oldsize || !stamped) {
            if (dos::exchange(dir, tfname, nt.name) < 0) return -1;
            id = nt.copy;
        }
    } else {
        return -1;
    }
    if (dos::isfile(dir, tfname, id) != 1 || dos::unlink(dir, tfname) < 0) return -1;
    (void)dos::dropnote(dir);
    return 0;
}

// The turn at `utodc` of one directory, from take() until give() or its
// end.  Where the file system keeps no such turns, there is none to take,
// and a `utodc` found is left alone as anybody's.
class turn {
public:
    turn() = default;
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;
    ~turn() { give(); }

    // Takes the turn of `dir`, giving back the one held: false once a
    // signal was trapped.
    bool take(int dir) {
        if (dir == dir_) return true;
        give();
        if (dos::lockdir(dir) == 0)
            locked_ = true;
        else if (errno != ENOLCK)
            return false;
        dir_ = dir;
        noted_ = false;
        nonote_ = false;
        // A note left there tells of a run of ours that was stopped while a
        // copy bore the name `utodc`.  The note is kept where that `utodc`
        // cannot go: it alone says whose it is.
        if (locked_ && hasnote(dir) && ::clear(dir) < 0) nonote_ = true;
        return true;
    }

    void give() {
        if (dir_ < 0) return;
        if (noted_) (void)dos::dropnote(dir_);
        if (locked_) (void)dos::unlockdir(dir_);
        dir_ = -1;
        locked_ = false;
    }

    // Says in the note that `c` is about to bear the name `utodc`.
    void mark(const group::copy& c) {
        if (!locked_ || nonote_) return;
        if (putnote(dir_, c))
            noted_ = true;
        else
            nonote_ = true;
    }

private:
    int dir_ = -1;
    bool locked_ = false, noted_ = false, nonote_ = false;
};

// Whether the file `name` of `dir`, which no longer is the source that was
// copied, is now without 0x1A: another run rewrote it meanwhile.
bool settled(int dir, const char* name) {
    handle h(dos::open(dir, name, dos::rdonly | dos::binary));
    long long at;
    return h && dos::scan(h.get(), 0x1A, &at) == 0;
}

// Where the file system makes no unnamed files (FAT through FUSE), the
// copy is made under the working file's name and put in place on its own,
// with the turn of the directory held all along.
int named(int dir, const char* name, handle& sf, const dos::fileid& sid, const dos::ftime& ftime,
          long long first) {
    turn t;
    if (!t.take(dir)) return -1;
    // Created exclusively: whatever is already called `utodc` (a user's
    // file, a leftover, a link) stays as it is, and so does the source.
    // Only the owner may read the copy until it is complete.
    const int how = dos::wronly | dos::creat | dos::excl | dos::binary;
    handle df(dos::open(dir, tfname, how, dos::s_iread | dos::s_iwrite));
    if (!df) return -1;
    group::copy c;
    c.name = const_cast<char*>(name);
    c.sid = sid;
    c.ftime = ftime;
    if (dos::getfid(df.get(), &c.did) < 0) {
        (void)dos::unlink(dir, tfname);
        return -1;
    }
    workfile guard(dir, c.did);
    c.copied = dos::filelength(sf.get());
    t.mark(c);

    // On stable storage before it takes the name, so that a crash after
    // the rename cannot leave the name with an empty or partial file.
    // A writer that waits for the source is let go before the flush.
    c.copied = copyinto(sf.get(), df.get(), first, ftime);
    if (c.copied < 0) return -1;
    if (dos::disturbed(sf.get()) || dos::commit(df.get()) < 0 || dos::interrupted()) return -1;
    if (replace(dir, name, sf.get(), df.get(), sid, c.copied, ftime, &guard) < 0) return -1;
    t.give();

    // The new name is flushed too, and then the file under it: only then
    // does success mean that the rewrite survives a crash.  A file system
    // that has shut down may still answer a directory's flush with success
    // (XFS does), but not a file's.
    if (dos::commitdir(dir) < 0 || dos::commit(df.get()) < 0) return -1;
    return df.close();
}

void drop(group::copy* c) {
    if (c->sf >= 0) (void)dos::close(c->sf);
    if (c->df >= 0) (void)dos::close(c->df);
    if (c->dir >= 0) (void)dos::closedir(c->dir);
    delete[] c->name;
    *c = group::copy{};
}

// Drops the copies of `g` whose sources another process waits to write,
// so that it need not wait for the rest of the group: the number dropped.
int letgo(group* g) {
    if (dos::disturbances() == g->seen) return 0;
    g->seen = dos::disturbances();
    int k = 0, dropped = 0;
    for (int i = 0; i < g->n; ++i) {
        if (dos::disturbed(g->c[i].sf)) {
            g->bytes -= g->c[i].copied;
            drop(&g->c[i]);
            ++dropped;
        } else if (k++ != i) {
            g->c[k - 1] = g->c[i];
            g->c[i] = group::copy{};
        }
    }
    g->n = k;
    if (dropped > 0) {
        g->w.clear();
        for (int i = 0; i < g->n; ++i) g->w.add(i, g->c[i].dir, g->c[i].name, g->c[i].sid);
    }
    return dropped;
}

// Gives the flushed copy `c` its file's name while we have the turn `t`
// of its directory: 1 when it took the name, 0 when another run rewrote
// the file meanwhile, -1 when the file was left as it was.
int put(group::copy& c, turn& t) {
    // The file may have been rewritten by another run while its copy
    // waited: what bears its name now decides.
    if (dos::isfile(c.dir, c.name, c.sid) != 1) return settled(c.dir, c.name) ? 0 : -1;
    // A change of owner, mode or attributes while the copy waited would
    // be undone by it.
    if (!unchanged(c.sf, c.copied, c.ftime, c.moved)) return -1;
    // The copy needs a name of its own for the swap: `utodc`, which it
    // takes only where nothing else bears that name.
    t.mark(c);
    if (dos::link(c.df, c.dir, tfname) < 0) return -1;
    workfile guard(c.dir, c.did);
    return replace(c.dir, c.name, c.sf, c.df, c.sid, c.copied, c.ftime, &guard) < 0 ? -1 : 1;
}

}  // namespace

group::~group() {
    for (int i = 0; i < n; ++i) drop(&c[i]);
}

int dtou(const char* fname, int dir, group* g) {
    // Every call goes through the directory that the search held, by the
    // last component of the path as it stands, blanks and all, after the
    // drive of a path without a directory (`A:NAME`).
    const char* name = fname + std::strlen(fname);
    while (name != fname && name[-1] != '/' && name[-1] != '\\') --name;
    if (name == fname && name[0] != '\0' && name[1] == ':') name += 2;

    // A full group is put in place first, so that what waits stays
    // bounded; so is one that holds the descriptors that this file needs.
    int failed = letgo(g) == 0 ? 0 : -1;
    if ((g->n == group::max || g->bytes >= group::maxbytes) && place(g) < 0) failed = -1;

    // Named again, while its copy waits: done once that copy is in place.
    if (g->w.find(dir, name) >= 0) return failed;

    handle sf(dos::open(dir, name, dos::rdonly | dos::binary));
    if (!sf && errno == EMFILE && g->n > 0) {
        if (place(g) < 0) failed = -1;
        sf.reset(dos::open(dir, name, dos::rdonly | dos::binary));
    }
    if (!sf) return -1;

    // The stamp is taken before the first read, which may move the access
    // time.
    dos::ftime ftime;
    dos::fileid sid;
    if (dos::getftime(sf.get(), &ftime) < 0 || dos::getfid(sf.get(), &sid) < 0) return -1;

    // The file is read up to its first 0x1A before anything is made.  A
    // file without one already is what a rewrite would make: it is left
    // exactly as it is, and that is a success.
    long long first;
    const int found = dos::scan(sf.get(), 0x1A, &first);
    if (found <= 0) return found < 0 ? -1 : failed;

    // The working file's own name is left alone: it cannot be copied into
    // itself.  Where it is a leftover of a run of ours, stopped while a
    // copy bore that name, it goes, and that is no failure.
    if (std::strcmp(name, tfname) == 0) {
        sf.reset(-1);
        turn t;
        return t.take(dir) && dos::isfile(dir, tfname, sid) == 0 ? failed : -1;
    }

    // A file that the user may not write is not replaced behind its back.
    // From here until it is replaced, no other program writes it unseen:
    // a file that only was read needs no lease.
    if (dos::access(dir, name, dos::w_ok) < 0 || dos::lease(sf.get()) < 0) return -1;

    // The copy has no name until it is complete and on stable storage, so
    // that a run that ends in its middle leaves nothing behind.  Only the
    // owner may read it until then.
    const int how = dos::wronly | dos::tmpfile | dos::binary;
    handle df(dos::open(dir, ".", how, dos::s_iread | dos::s_iwrite));
    if (!df && errno == EMFILE && g->n > 0) {
        if (place(g) < 0) failed = -1;
        df.reset(dos::open(dir, ".", how, dos::s_iread | dos::s_iwrite));
    }
    if (!df) {
        if (errno != ENOTSUP) return -1;
        return named(dir, name, sf, sid, ftime, first) < 0 ? -1 : failed;
    }

    group::copy c;
    if (dos::getfid(df.get(), &c.did) < 0) return -1;
    c.copied = copyinto(sf.get(), df.get(), first, ftime);
    if (c.copied < 0) return -1;
    c.name = dup(name);
    if (c.name == nullptr || dos::dupdir(dir) < 0) {
        delete[] c.name;
        return -1;
    }
    c.dir = dir;
    c.sid = sid;
    c.ftime = ftime;
    c.sf = sf.release();
    c.df = df.release();
    g->w.add(g->n, c.dir, c.name, c.sid);
    g->c[g->n++] = c;
    g->bytes += c.copied;
    return failed;
}

int place(group* g) {
    int failed = letgo(g);
    if (g->n == 0) return failed == 0 ? 0 : -1;
    int handles[group::max], errs[group::max];
    for (int i = 0; i < g->n; ++i) handles[i] = g->c[i].df;
    // All copies go to stable storage before any takes a name, so that a
    // crash after a rename cannot leave the name with an empty or partial
    // file.  A copy whose flush failed is dropped: its file stays as it
    // was, and the flush is never tried again.
    const bool ready = !dos::interrupted();
    if (ready) (void)dos::commitall(handles, g->n, errs);

    // Each copy takes its name in turn, with the turn of its directory
    // held across the copies of that directory that follow each other.
    // took[i]: 1 placed, 0 its file rewritten by another run, -1 not.
    int took[group::max];
    {
        turn t;
        for (int i = 0; i < g->n; ++i) {
            group::copy& c = g->c[i];
            took[i] = -1;
            // A signal stops the run: the copies that have no name yet vanish.
            if (!ready || dos::interrupted() || errs[i] != 0 || dos::disturbed(c.sf) ||
                !t.take(c.dir))
                continue;
            took[i] = put(c, t);
            if (took[i] < 0) continue;
            // A file of several names whose others wait too was renamed
            // by that step, which moved its change time.
            for (int j = g->w.nextsame(i); j >= 0; j = g->w.nextsame(j)) g->c[j].moved = true;
            // Rewritten: the source is let go at once.  Where it takes the
            // host long to free the old file's blocks, that is done beside
            // the next files of a group.
            if (g->n > 1)
                (void)dos::release(c.sf);
            else
                (void)dos::close(c.sf);
            c.sf = -1;
        }
    }

    // Each directory is flushed once for all its new names, all of them at
    // the same time, and then one of the files under those names in each:
    // a file system that has shut down may still answer a directory's
    // flush with success (XFS does), but not a file's.
    int dirs[group::max], last[group::max], derrs[group::max], ferrs[group::max];
    int nd = 0;
    for (int i = 0; i < g->n; ++i) {
        if (took[i] != 1) continue;
        int k = 0;
        while (k < nd && dirs[k] != g->c[i].dir) ++k;
        if (k == nd) dirs[nd++] = g->c[i].dir;
        last[k] = g->c[i].df;
    }
    if (nd > 0) {
        (void)dos::commitdirs(dirs, nd, derrs);
        for (int k = 0; k < nd; ++k) {
            ferrs[k] = derrs[k];
            if (derrs[k] != 0) last[k] = -1;
        }
        int live[group::max], at[group::max], nl = 0;
        for (int k = 0; k < nd; ++k)
            if (last[k] >= 0) {
                at[nl] = k;
                live[nl++] = last[k];
            }
        int lerrs[group::max];
        (void)dos::commitall(live, nl, lerrs);
        for (int j = 0; j < nl; ++j) ferrs[at[j]] = lerrs[j];
    }

    for (int i = 0; i < g->n; ++i) {
        group::copy& c = g->c[i];
        bool ok = took[i] >= 0;
        if (took[i] == 1) {
            int k = 0;
            while (dirs[k] != c.dir) ++k;
            if (ferrs[k] != 0) ok = false;
            // A copy that took its name is closed with a report.
            if (dos::close(c.df) < 0) ok = false;
            c.df = -1;
        }
        if (!ok) ++failed;
        drop(&c);
    }
    g->n = 0;
    g->w.clear();
    g->bytes = 0;
    return failed == 0 ? 0 : -1;
}
