// The per-file routine: copy without 0x1A, keep the stamp and the
// attributes, put the copy in the file's place.
#include "dtou.hpp"

#include "handle.hpp"
#include "carry.hpp"
#include "leftover.hpp"
#include "tell.hpp"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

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

// The working file's name where a copy can be made neither without a
// name nor under a working name of its own (see leftover.hpp): a file
// system of short names only, in the directory of the file being
// rewritten.
constexpr char tfname[] = "utodc";

// A working file from the moment it bears its working name until it has
// taken the source's.  On every other way out it is removed, but only
// while the name still is the file that we made: whatever someone else put
// there is never touched.  Where its handle `h` is given, that is closed
// first: some servers remove no file that is open (see moveopen()).
class workfile {
public:
    workfile(int dir, const char* name, const dos::fileid& id, handle* h = nullptr)
        : dir_(dir), name_(name), id_(id), h_(h) {}
    workfile(const workfile&) = delete;
    workfile& operator=(const workfile&) = delete;
    ~workfile() {
        if (!armed_) return;
        if (h_ != nullptr) h_->reset(-1);
        if (dos::isfile(dir_, name_, id_) == 1) (void)dos::unlink(dir_, name_);
    }
    void keep() { armed_ = false; }

private:
    int dir_;
    const char* name_;
    dos::fileid id_;
    handle* h_;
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

// Some file systems give a file that they rename the time of the rename
// (a FAT image through FUSE), or the archive attribute (NTFS through
// ntfs-3g).  The stamp and the attributes are read again after the rename
// and, where they moved, set once more and flushed.  0 or -1.
int restamp(int df, const dos::ftime& ftime) {
    const int reattr = dos::refattr(df);
    if (reattr < 0) return -1;
    dos::ftime now;
    if (dos::getftime(df, &now) < 0) return -1;
    if (now == ftime) return reattr == 0 ? 0 : dos::commit(df);
    return dos::setftime(df, &ftime) < 0 ? -1 : dos::commit(df);
}

// Gives the empty copy `df` the flags of `sf`, fills it with the bytes of
// `sf` without their 0x1A, `first` being the offset of the first one, then
// gives it the source's owner, mode and attributes, and the stamp after
// the last write.  The number of bytes of the source that the copy was
// made of, or -1; the copy's own length in `*made`.
long long copyinto(int sf, int df, long long first, const dos::ftime& ftime, long long* made) {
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
    *made = copied;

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
        *made += bp2;
    }
    if (l < 0) return -1;

    // The copy is complete: now it gets the source's owner, mode and
    // attributes, then the stamp after the last write.
    if (dos::copyfattr(sf, df) < 0 || dos::setftime(df, &ftime) < 0) return -1;
    return copied;
}

// Whether the file `name` of `dir`, which no longer is the source that was
// copied, is now without 0x1A: another run rewrote it meanwhile.
bool settled(int dir, const char* name) {
    handle h(dos::open(dir, name, dos::rdonly | dos::binary));
    long long at;
    return h && dos::scan(h.get(), 0x1A, &at) == 0;
}

// Whether another run rewrote the file `name` of `dir`, which was the
// file `sid`, meanwhile.  Such a run's swap moves the old file's change
// time a moment before the name shows the swap: a name that still holds
// the old file is looked at once more, a little later.
bool rewritten(int dir, const char* name, const dos::fileid& sid) {
    int is = dos::isfile(dir, name, sid);
    if (is == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        is = dos::isfile(dir, name, sid);
    }
    return is == 0 && settled(dir, name);
}

// After a rename of the copy `work` over the file `name` of `dir` failed:
// whether the copy may go.  A client that removes the target of a refused
// rename to try once more (the kernel's SMB client does) may have cost
// the file its name, or doomed it to go with its last close; so the copy
// goes only while the name still holds the old file `sid` in full (its
// `len` bytes), or a file that another run rewrote.  Where the name is
// gone, the copy takes it after all.  1 the copy took the name; 0 it may
// go; -1 it must stay.
int unrenamed(int dir, const char* work, const char* name, const dos::fileid& sid, long long len) {
    handle h(dos::open(dir, name, dos::rdonly | dos::binary));
    if (!h) return errno == ENOENT && dos::rename(dir, work, name) == 0 ? 1 : -1;
    dos::fileid id;
    if (dos::getfid(h.get(), &id) < 0) return -1;
    if (id == sid) return dos::filelength(h.get()) == len ? 0 : -1;
    long long at;
    return dos::scan(h.get(), 0x1A, &at) == 0 ? 0 : -1;
}

void drop(group::copy* c) {
    if (c->sf >= 0) (void)dos::close(c->sf);
    // A copy made under its working name goes with the group, unless it
    // took the file's name or must stay; whatever bears that name now but
    // the copy stays as it is.  It is closed first: some servers remove no
    // file that is open (see dos::moveopen()).
    const bool unmade = c->named && c->dir >= 0 && dos::isfile(c->dir, c->work, c->did) == 1;
    if (c->df >= 0) (void)dos::close(c->df);
    c->df = -1;
    if (unmade) (void)dos::unlink(c->dir, c->work);
    if (c->dir >= 0) (void)dos::closedir(c->dir);
    delete[] c->name;
    delete[] c->shown;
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
            (void)fail(g->c[i].shown, writer);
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

// A writer that looked the file's name up just before the swap may reach
// the old file only after it: it is given this long to show itself, from
// the swap on, before the old file goes.  Only a file that was written
// lately waits: one that nobody writes has no writer to wait for.  Lately
// by the change time, which a writer cannot set back as it can the stamp.
constexpr auto grace = std::chrono::milliseconds(3);
constexpr std::int64_t lately = 10 * 60;  // seconds

bool written_lately(const dos::ftime& ft) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return ft.ft_csec > now - lately;
}

// How `put` left a copy.
enum { left = -1, settledby = 0, swapped = 1, renamed = 2 };

// A copy left as it was for `reason`: `left`.
int why(group::copy& c, int reason) {
    c.why = reason;
    return left;
}

// Gives the flushed copy `c`, made under its working name, its file's name
// by a rename, which cannot be undone: the checks come right before it.
// `renamed`, `settledby` or `left`, as put() answers.
int putnamed(group::copy& c) {
    c.why = changed;
    if (dos::isfile(c.dir, c.name, c.sid) != 1) return settled(c.dir, c.name) ? settledby : left;
    if (!unchanged(c.sf, c.copied, c.ftime, c.moved)) {
        if (dos::disturbed(c.sf)) c.why = writer;
        return rewritten(c.dir, c.name, c.sid) ? settledby : left;
    }
    // Where a file that we hold open cannot be renamed over (SMB, NFS),
    // the source is let go first, and with it its lease: a writer that
    // comes now writes to the file that the rename replaces, as it would
    // with any program that renames a copy over a file.
    if (!dos::overopen(c.dir)) {
        (void)dos::close(c.sf);
        c.sf = -1;
    }
    // Where an open file cannot be renamed (smbnetfs), the copy, whole and
    // flushed, is closed too, and opened again under its new name.  Its
    // server gives a file the time of the last close of a handle that
    // wrote it: the stamp is set once more before the rename, through a
    // handle that writes nothing, so that a run stopped right after the
    // rename leaves the file with its stamp.
    if (!dos::moveopen(c.dir)) {
        const int df = c.df;
        c.df = -1;
        if (dos::close(df) < 0) return why(c, errno);
        handle h(dos::open(c.dir, c.work, dos::rdonly | dos::binary));
        dos::fileid id;
        if (!h || dos::getfid(h.get(), &id) < 0) return why(c, errno);
        if (!(id == c.did)) return why(c, changed);
        if (restamp(h.get(), c.ftime) < 0) return why(c, errno);
    }
    if (dos::rename(c.dir, c.work, c.name) < 0) {
        c.why = errno;
        const int r = unrenamed(c.dir, c.work, c.name, c.sid, c.copied);
        if (r < 0) {
            c.named = false;  // it stays
            c.why = copykept;
        }
        if (r <= 0)
            return r == 0 && dos::isfile(c.dir, c.name, c.sid) == 0 && settled(c.dir, c.name) ? settledby : left;
    }
    if (c.df < 0) {
        c.df = dos::open(c.dir, c.name, dos::rdonly | dos::binary);
        dos::fileid id;
        if (c.df < 0 || dos::getfid(c.df, &id) < 0) return why(c, errno);
        if (!(id == c.did)) return why(c, changed);
    }
    // The copy's handle, open across the rename or opened again, is the
    // file under the new name, whose stamp is checked.
    return restamp(c.df, c.ftime) < 0 ? why(c, errno) : renamed;
}

// Gives the flushed copy `c` its file's name, in one atomic step, so that
// the name is never missing: `swapped` when the names of the file and the
// copy were exchanged (the old file then waits under the copy's working
// name for retire()); `renamed` where the file system cannot exchange
// names and the copy took the name by a rename; `settledby` when another
// run rewrote the file meanwhile; `left` when the file was left as it was.
int put(group::copy& c) {
    if (c.named) return putnamed(c);
    // The file may have been rewritten by another run while its copy
    // waited: what bears its name now decides.
    c.why = changed;
    if (dos::isfile(c.dir, c.name, c.sid) != 1) return settled(c.dir, c.name) ? settledby : left;
    // A change of owner, mode or attributes while the copy waited would
    // be undone by it.  Another run's swap, just now, moves the change
    // time too: then its rewrite stands.
    if (!unchanged(c.sf, c.copied, c.ftime, c.moved)) {
        if (dos::disturbed(c.sf)) c.why = writer;
        return rewritten(c.dir, c.name, c.sid) ? settledby : left;
    }
    // A host that cannot swap names may give the copy the file's name
    // straight away, over the file, with no name of its own on the way.
    // Like the plain rename below, that cannot be undone: the checks above
    // came right before it.  Another run's copy may take the name in
    // between, which the host refuses while that run holds it: then its
    // rewrite stands.
    if (dos::replace(c.df, c.dir, c.name) == 0) return restamp(c.df, c.ftime) < 0 ? why(c, errno) : renamed;
    if (errno != ENOTSUP) {
        c.why = errno;
        return dos::isfile(c.dir, c.name, c.sid) == 0 && settled(c.dir, c.name) ? settledby : left;
    }
    // The copy needs a name of its own for the swap, which no other run
    // and no other copy uses.
    (void)workname(c.work, c.dir, c.name, c.sf, c.df, c.copied, c.made, c.ftime);
    if (dos::link(c.df, c.dir, c.work) < 0) return why(c, errno);
    workfile guard(c.dir, c.work, c.did);
    if (dos::exchange(c.dir, c.work, c.name) == 0) {
        // Checked right after the swap, while it can still be undone, so
        // that no change is lost that came before it.  Another run's copy
        // may have taken the name between the look above and the swap:
        // then the names go back, and that run's rewrite stands.
        // A writer that waits for the old file is dealt with by retire().
        dos::ftime now;
        const bool same = dos::filelength(c.sf, &now) == c.copied && now.ft_msec == c.ftime.ft_msec &&
                          now.ft_mnsec == c.ftime.ft_mnsec && dos::sameattr(c.sf, true) == 1;
        if (!same || dos::isfile(c.dir, c.work, c.sid) != 1) {
            c.why = dos::disturbed(c.sf) ? writer : changed;
            if (dos::exchange(c.dir, c.work, c.name) != 0) {
                guard.keep();
                return why(c, kept);
            }
            if (dos::isfile(c.dir, c.name, c.sid) != 1 && settled(c.dir, c.name)) return settledby;
            return left;
        }
        guard.keep();
        return swapped;
    }
    // A plain rename cannot be undone: the checks come before it.
    if (errno != ENOTSUP) return why(c, errno);
    if (!unchanged(c.sf, c.copied, c.ftime, c.moved) || dos::isfile(c.dir, c.name, c.sid) != 1)
        return why(c, dos::disturbed(c.sf) ? writer : changed);
    // Another run's copy may take the name between the look and the rename,
    // which a host then refuses where it replaces no file that another
    // process holds (Windows, without POSIX semantics): its rewrite stands.
    if (dos::rename(c.dir, c.work, c.name) < 0) {
        c.why = errno;
        const int r = unrenamed(c.dir, c.work, c.name, c.sid, c.copied);
        if (r < 0) {
            guard.keep();
            c.why = copykept;
        }
        if (r <= 0)
            return r == 0 && dos::isfile(c.dir, c.name, c.sid) == 0 && settled(c.dir, c.name) ? settledby : left;
    }
    guard.keep();
    return restamp(c.df, c.ftime) < 0 ? why(c, errno) : renamed;
}

// Lets the old file of a swapped copy `c` go: true when the copy keeps the
// file's name, false when the file was left as it was (or as the writer
// left it).  A writer that reached the old file after the swap (it waits
// on the lease) would write into a file that is gone: the names go back
// then, and the copy goes, where nobody opened the copy to write it
// meanwhile; where somebody did, both stay, the old file under the
// working name.
bool retire(group::copy& c) {
    if (dos::disturbed(c.sf)) {
        // Where nobody else has the copy open, it is held so that whoever
        // opens it from now on waits, and the names go back; a writer that
        // comes to the copy just then has it take the name again.
        dos::ftime now;
        if (dos::hold(c.df) == 1) {
            if (dos::filelength(c.df, &now) == c.made && now.ft_msec == c.ftime.ft_msec &&
                now.ft_mnsec == c.ftime.ft_mnsec && dos::exchange(c.dir, c.work, c.name) == 0) {
                if (!dos::disturbed(c.df)) {
                    if (dos::isfile(c.dir, c.work, c.did) == 1) (void)dos::unlink(c.dir, c.work);
                    c.why = writer;
                    return false;
                }
                if (dos::exchange(c.dir, c.work, c.name) != 0) {
                    c.why = copykept;
                    return false;
                }
            }
            (void)dos::unlease(c.df);
        }
        c.why = kept;
        return carry(c);
    }
    // Where the old file cannot go, the names are swapped back, and the
    // copy goes: the file is as it was.
    if (dos::unlink(c.dir, c.work) < 0) {
        c.why = errno;
        if (dos::exchange(c.dir, c.work, c.name) == 0 && dos::isfile(c.dir, c.work, c.did) == 1)
            (void)dos::unlink(c.dir, c.work);
        return false;
    }
    // A change of owner, group or mode that reached the old file at the
    // moment of the swap is carried over to the file under its name.
    c.why = 0;
    if ((dos::sameattr(c.sf, true) == 0 && dos::copyfattr(c.sf, c.df) < 0) ||
        restamp(c.df, c.ftime) < 0) {
        c.why = errno;
        return false;
    }
    return true;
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

    // What a run that was stopped here left is dealt with first, once.
    tidy(dir);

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
    if (!sf) return fail(fname);

    // The stamp is taken before the first read, which may move the access
    // time.
    dos::ftime ftime;
    dos::fileid sid;
    if (dos::getftime(sf.get(), &ftime) < 0 || dos::getfid(sf.get(), &sid) < 0) return fail(fname);

    // The file is read up to its first 0x1A before anything is made.  A
    // file without one already is what a rewrite would make: it is left
    // exactly as it is, and that is a success.
    long long first;
    const int found = dos::scan(sf.get(), 0x1A, &first);
    if (found < 0) return dos::interrupted() ? -1 : fail(fname);
    if (found == 0) return failed;

    // The working file's own name is left alone, in any case: it cannot
    // be copied into itself, and where case counts for nothing, `UTODC` is
    // that file (on every host alike, as an argument's name is
    // matched).  So is a working name of a copy: of another run that still
    // runs, it is that run's business, and otherwise it is what tidy()
    // kept, and the user's to look at.
    if (dos::match(tfname, name)) return fail(fname, oldname);
    if (isworkname(name)) return workalive(name) ? failed : fail(fname, working);

    // A file that the user may not write is not replaced behind its back.
    // From here until it is replaced, no other program writes it unseen:
    // a file that only was read needs no lease.
    // Another run that rewrote the file meanwhile renamed the old one,
    // which the lease takes for a write: then what bears the name decides.
    if (dos::access(dir, name, dos::w_ok) < 0) return fail(fname);
    if (dos::lease(sf.get()) < 0) {
        const int why = errno == EAGAIN ? writer : errno;
        sf.reset(-1);
        return rewritten(dir, name, sid) ? failed : fail(fname, why);
    }

    // The copy has no name until it is complete and on stable storage, so
    // that a run that ends in its middle leaves nothing behind.  Only the
    // owner may read it until then.
    const int how = dos::wronly | dos::tmpfile | dos::binary;
    handle df(dos::open(dir, ".", how, dos::s_iread | dos::s_iwrite));
    if (!df && errno == EMFILE && g->n > 0) {
        if (place(g) < 0) failed = -1;
        df.reset(dos::open(dir, ".", how, dos::s_iread | dos::s_iwrite));
    }
    // Where the file system makes no unnamed files (FAT, exFAT, FUSE,
    // network file systems), the copy is made under a working name of this
    // run's own, created exclusively: whatever already bears the name
    // stays as it is, and so does the source.  No other run and no other
    // copy uses that name, so that a copy that a kill or a power cut leaves
    // stands in nobody's way, and a later run knows it for what it is (see
    // tidy()).  Only where the file system takes no such name (MS-DOS's
    // own short names) is the copy made as `utodc`, and put in place at
    // once, so that the next copy can have that name.
    group::copy c;
    if (!df && errno == ENOTSUP) {
        const int named = dos::wronly | dos::creat | dos::excl | dos::binary;
        copyname(c.work, dir, name);
        df.reset(dos::open(dir, c.work, named, dos::s_iread | dos::s_iwrite));
        if (!df && (errno == EINVAL || errno == ENAMETOOLONG)) {
            std::snprintf(c.work, sizeof c.work, "%s", tfname);
            df.reset(dos::open(dir, c.work, named, dos::s_iread | dos::s_iwrite));
        }
        if (!df) return fail(fname);
        c.named = true;
    }
    if (!df) return fail(fname);
    if (dos::getfid(df.get(), &c.did) < 0) {
        (void)fail(fname);
        if (c.named) (void)dos::unlink(dir, c.work);
        return -1;
    }
    // Until it waits in the group, which removes it where it does not take
    // the name.
    workfile guard(dir, c.work, c.did, &df);
    if (!c.named) guard.keep();
    c.copied = copyinto(sf.get(), df.get(), first, ftime, &c.made);
    if (c.copied < 0) return dos::interrupted() ? -1 : fail(fname);
    c.name = dup(name);
    c.shown = dup(fname);
    if (c.name == nullptr || c.shown == nullptr || dos::dupdir(dir) < 0) {
        (void)fail(fname, c.name == nullptr || c.shown == nullptr ? ENOMEM : errno);
        delete[] c.name;
        delete[] c.shown;
        return -1;
    }
    c.dir = dir;
    c.sid = sid;
    c.ftime = ftime;
    c.sf = sf.release();
    c.df = df.release();
    guard.keep();
    const bool alone = c.named && (std::strcmp(c.work, tfname) == 0 || dos::onebyone(dir));
    g->w.add(g->n, c.dir, c.name, c.sid);
    g->c[g->n++] = c;
    g->bytes += c.copied;
    if (alone && place(g) < 0) failed = -1;
    return failed;
}

int place(group* g) {
    int failed = letgo(g);
    if (g->n == 0) return failed == 0 ? 0 : -1;
    int handles[group::max], errs[group::max];
    for (int i = 0; i < g->n; ++i) {
        handles[i] = g->c[i].df;
        errs[i] = 0;
    }

    // Each copy takes its name in turn.  took[i]: 1 placed, 0 its file
    // rewritten by another run, -1 not.
    int took[group::max];
    int state[group::max];
    std::chrono::steady_clock::time_point at[group::max];
    // The old file of a swapped copy goes once its writers had the time to
    // show themselves; the copies behind it take their names meanwhile, so
    // that the wait is mostly hidden.  Then its source is let go at once:
    // where it takes the host long to free the old file's blocks, that is
    // done beside the next files of a group.
    int next = 0;  // the first copy whose old file may not have gone yet
    auto settle = [&](int upto, bool wait) {
        for (; next < upto; ++next) {
            group::copy& c = g->c[next];
            if (state[next] == settledby) took[next] = 0;
            if (state[next] == renamed) {
                took[next] = 1;
                (void)dos::unlease(c.df);
            }
            if (state[next] == swapped) {
                if (written_lately(c.ftime)) {
                    if (!wait && std::chrono::steady_clock::now() < at[next] + grace) return;
                    std::this_thread::sleep_until(at[next] + grace);
                }
                took[next] = retire(c) ? 1 : -1;
                // A writer that waits for the copy goes on now.
                (void)dos::unlease(c.df);
            }
            // FAT frees the old file's clusters once it is closed, which a
            // flush then carries to the disk: before the new name is on
            // the disk, a crash would leave that name on free clusters.
            // Where copies bore working names, the old files go only once
            // the new names are flushed.
            if (took[next] != 1 || c.named || c.sf < 0) continue;
            if (g->n > 1)
                (void)dos::release(c.sf);
            else
                (void)dos::close(c.sf);
            c.sf = -1;
        }
    };
    // A copy goes to stable storage before it takes its name, so that a
    // crash after the rename cannot leave the name with an empty or
    // partial file.  The copies are flushed together, and each takes its
    // name as soon as its own flush is over, while the later ones are
    // still being flushed.  A copy whose flush failed is dropped: its
    // file stays as it was, and the flush is never tried again.
    for (int i = 0; i < g->n; ++i) {
        took[i] = -1;
        state[i] = left;
    }
    auto takename = [&](int i) {
        group::copy& c = g->c[i];
        // A signal stops the run: the copies that have no name yet vanish,
        // and those that took theirs are finished.  (A writer that waits
        // for the source is seen by put().)
        if (!dos::interrupted() && errs[i] == 0) {
            state[i] = put(c);
            if (state[i] == swapped) at[i] = std::chrono::steady_clock::now();
            if (state[i] == swapped || state[i] == renamed) {
                // A file of several names whose others wait too was renamed
                // by that step, which moved its change time.
                for (int j = g->w.nextsame(i); j >= 0; j = g->w.nextsame(j)) g->c[j].moved = true;
            }
        }
        settle(i + 1, false);
    };
    // FAT and exFAT write a file's entry (its length, its first cluster)
    // before the table that gives it its clusters: a crash between the two
    // would leave a copy's entry on clusters marked free, which their
    // drivers answer with I/O errors until a check of the file system
    // mends it.  So where copies bear working names, their directories are
    // flushed first, and with them the table; each copy's entry, still
    // empty on the disk, follows with the copy's own flush.
    int named[group::max], nn = 0, nerrs[group::max];
    for (int i = 0; i < g->n; ++i) {
        if (!g->c[i].named) continue;
        int k = 0;
        while (k < nn && named[k] != g->c[i].dir) ++k;
        if (k == nn) named[nn++] = g->c[i].dir;
    }
    if (nn > 0 && !dos::interrupted() && dos::commitdirs(named, nn, nerrs) < 0) {
        for (int i = 0; i < g->n; ++i)
            for (int k = 0; k < nn; ++k)
                if (g->c[i].named && named[k] == g->c[i].dir && nerrs[k] != 0) errs[i] = nerrs[k];
    }
    if (!dos::interrupted()) (void)dos::commitall(handles, g->n, errs, takename);
    settle(g->n, true);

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
        // FAT writes a renamed file's length and first cluster into its
        // new entry only with the file itself: every copy that took its
        // name by a rename is flushed once more, not one a directory.
        int live[group::max], where[group::max], whose[group::max], nl = 0;
        for (int k = 0; k < nd; ++k)
            if (last[k] >= 0) {
                where[nl] = k;
                whose[nl] = -1;
                live[nl++] = last[k];
            }
        for (int i = 0; i < g->n; ++i) {
            const group::copy& c = g->c[i];
            if (took[i] != 1 || !c.named) continue;
            int k = 0;
            while (dirs[k] != c.dir) ++k;
            if (derrs[k] != 0 || c.df == last[k]) continue;
            where[nl] = k;
            whose[nl] = i;
            live[nl++] = c.df;
        }
        int lerrs[group::max];
        (void)dos::commitall(live, nl, lerrs);
        for (int j = 0; j < nl; ++j) {
            if (whose[j] < 0) {
                if (ferrs[where[j]] == 0) ferrs[where[j]] = lerrs[j];
            } else if (lerrs[j] != 0) {
                took[whose[j]] = -1;
                g->c[whose[j]].why = lerrs[j];
            }
        }
    }

    int again[group::max], nagain = 0;
    for (int i = 0; i < g->n; ++i) {
        group::copy& c = g->c[i];
        bool ok = took[i] >= 0;
        if (took[i] == 1) {
            int k = 0;
            while (dirs[k] != c.dir) ++k;
            if (ferrs[k] != 0) {
                ok = false;
                c.why = ferrs[k];
            }
            // A copy that took its name is closed with a report.
            if (dos::close(c.df) < 0 && ok) {
                ok = false;
                c.why = errno;
            }
            c.df = -1;
        } else if (took[i] < 0 && errs[i] != 0) {
            c.why = errs[i];
        }
        // A run stopped by a signal says so by its status alone.
        if (!ok && c.why != 0) (void)fail(c.shown, c.why, c.work);
        if (!ok) ++failed;
        if (took[i] == 1 && c.named) {
            int k = 0;
            while (k < nagain && again[k] != c.dir) ++k;
            if (k == nagain) again[nagain++] = c.dir;
        }
        drop(&c);
    }
    // The old files that FAT frees as they are closed above (see settle):
    // what this flush finds wrong costs only space, the rewrites stand.
    if (nagain > 0) (void)dos::commitdirs(again, nagain, derrs);
    g->n = 0;
    g->w.clear();
    g->bytes = 0;
    return failed == 0 ? 0 : -1;
}
