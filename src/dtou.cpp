// The per-file routine: copy without 0x1A, keep the stamp and the
// attributes, put the copy in the file's place.
#include "dtou.hpp"

#include <cerrno>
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

// The working file from the moment it bears its name until it has taken
// the source's.  On every other way out it is removed, but only while the
// name still is the file that we made: a `utodc` that someone else put
// there is never touched.
class workfile {
public:
    workfile(const char* tfname, const dos::fileid& id) : tfname_(tfname), id_(id) {}
    workfile(const workfile&) = delete;
    workfile& operator=(const workfile&) = delete;
    ~workfile() {
        if (armed_ && dos::isfile(tfname_, id_) == 1) (void)dos::unlink(tfname_);
    }
    void keep() { armed_ = false; }

private:
    const char* tfname_;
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
// same length as was read and the same modification time, and no writer
// waiting for it.
bool unchanged(int sf, long long copied, const dos::ftime& ftime) {
    dos::ftime now;
    return !dos::disturbed(sf) && dos::filelength(sf, &now) == copied &&
           now.ft_msec == ftime.ft_msec && now.ft_mnsec == ftime.ft_mnsec;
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

// Puts the complete copy `df`, on stable storage and named `tfname`, in the
// place of `fname` in one step, so that the name is never missing: 0, or -1
// with the file as it was.  A change to the source while it was copied
// would be lost by that step.  Where the file system can swap two names,
// the source is checked right after the swap, while it can still be
// swapped back, so that no change is lost that came before it.
int replace(const char* fname, const char* tfname, int sf, int df, const dos::fileid& sid,
            long long copied, const dos::ftime& ftime, workfile* guard) {
    if (dos::exchange(tfname, fname) == 0) {
        if (!unchanged(sf, copied, ftime) || dos::isfile(tfname, sid) != 1) {
            if (dos::exchange(tfname, fname) != 0) guard->keep();
            return -1;
        }
        // Where the old file cannot go, the names are swapped back: left
        // under the working file's name, it would stop every later rewrite
        // in this directory.
        if (dos::unlink(tfname) < 0) {
            if (dos::exchange(tfname, fname) != 0) guard->keep();
            return -1;
        }
        guard->keep();
    } else {
        // A plain rename cannot be undone: the check comes before it.
        if (errno != ENOTSUP || !unchanged(sf, copied, ftime) || dos::isfile(fname, sid) != 1 ||
            dos::rename(tfname, fname) < 0)
            return -1;
        guard->keep();
    }
    // The copy's handle stays open across the rename: it is the file under
    // the new name, whose stamp is checked.
    return restamp(df, ftime);
}

// Where the file system makes no unnamed files (FAT through FUSE), the
// copy is made under the working file's name and put in place on its own.
int named(const char* fname, const char* tfname, handle& sf, const dos::fileid& sid,
          const dos::ftime& ftime, long long first) {
    // Created exclusively: whatever is already called `utodc` (a user's
    // file, a leftover, a link) stays as it is, and so does the source.
    // Only the owner may read the copy until it is complete.
    handle df(dos::open(tfname, dos::wronly | dos::creat | dos::excl | dos::binary,
                        dos::s_iread | dos::s_iwrite));
    if (!df) return -1;
    dos::fileid did;
    if (dos::getfid(df.get(), &did) < 0) {
        (void)dos::unlink(tfname);
        return -1;
    }
    workfile guard(tfname, did);

    // On stable storage before it takes the name, so that a crash after
    // the rename cannot leave the name with an empty or partial file.
    // A writer that waits for the source is let go before the flush.  The
    // directory is opened before the rename, so that no failure after it
    // can say that the file was left as it was.
    const long long copied = copyinto(sf.get(), df.get(), first, ftime);
    if (copied < 0 || dos::disturbed(sf.get()) || dos::commit(df.get()) < 0 ||
        dos::interrupted() || dos::holddir(fname) < 0)
        return -1;
    if (replace(fname, tfname, sf.get(), df.get(), sid, copied, ftime, &guard) < 0) return -1;

    // The new name is flushed too, and then the file under it: only then
    // does success mean that the rewrite survives a crash.  A file system
    // that has shut down may still answer a directory's flush with success
    // (XFS does), but not a file's.
    if (dos::commitdir(fname) < 0 || dos::commit(df.get()) < 0) return -1;
    return df.close();
}

void drop(group::copy* c) {
    if (c->sf >= 0) (void)dos::close(c->sf);
    if (c->df >= 0) (void)dos::close(c->df);
    delete[] c->fname;
    delete[] c->tfname;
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
    return dropped;
}

}  // namespace

group::~group() {
    for (int i = 0; i < n; ++i) drop(&c[i]);
}

int dtou(const char* fname, group* g) {
    const std::size_t flen = std::strlen(fname);

    char drive[3];
    std::unique_ptr<char[]> path(new (std::nothrow) char[flen + 2]);
    std::unique_ptr<char[]> tfname(new (std::nothrow) char[flen + 9]);
    if (!path || !tfname) return -1;

    dos::fnsplit(fname, drive, path.get(), nullptr, nullptr);

    // A full group is put in place first, so that what waits stays
    // bounded; so is one that holds the descriptors that this file needs.
    int failed = letgo(g) == 0 ? 0 : -1;
    if ((g->n == group::max || g->bytes >= group::maxbytes) && place(g) < 0) failed = -1;
    handle sf(dos::open(fname, dos::rdonly | dos::binary));
    if (!sf && errno == EMFILE && g->n > 0) {
        if (place(g) < 0) failed = -1;
        sf.reset(dos::open(fname, dos::rdonly | dos::binary));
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
    // itself.  That is the last component as it stands, blanks and all.
    const char* last = fname + flen;
    while (last != fname && last[-1] != '/' && last[-1] != '\\') --last;
    if (std::strcmp(last, "utodc") == 0) return -1;

    // A file that the user may not write is not replaced behind its back.
    // From here until it is replaced, no other program writes it unseen:
    // a file that only was read needs no lease.
    if (dos::access(fname, dos::w_ok) < 0 || dos::lease(sf.get()) < 0) return -1;

    dos::fnmerge(tfname.get(), drive, path.get(), "utod", "c");

    // The directory that the group's renames need is opened with its
    // first file, before the copies take every descriptor there is.
    if (g->n == 0 && dos::holddir(fname) < 0) return -1;

    // The copy has no name until it is complete and on stable storage, so
    // that a run that ends in its middle leaves nothing behind.  Only the
    // owner may read it until then.
    if (path[0] == '\0') std::strcpy(path.get(), ".");
    handle df(dos::open(path.get(), dos::wronly | dos::tmpfile | dos::binary,
                        dos::s_iread | dos::s_iwrite));
    if (!df && errno == EMFILE && g->n > 0) {
        if (place(g) < 0) failed = -1;
        df.reset(dos::open(path.get(), dos::wronly | dos::tmpfile | dos::binary,
                           dos::s_iread | dos::s_iwrite));
    }
    if (!df) {
        if (errno != ENOTSUP) return -1;
        return named(fname, tfname.get(), sf, sid, ftime, first) < 0 ? -1 : failed;
    }

    group::copy c;
    if (dos::getfid(df.get(), &c.did) < 0) return -1;
    c.copied = copyinto(sf.get(), df.get(), first, ftime);
    if (c.copied < 0) return -1;
    c.fname = dup(fname);
    c.tfname = dup(tfname.get());
    if (c.fname == nullptr || c.tfname == nullptr) {
        drop(&c);
        return -1;
    }
    c.sid = sid;
    c.ftime = ftime;
    c.sf = sf.release();
    c.df = df.release();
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
    // was, and the flush is never tried again.  The directory is opened
    // before the first rename, so that no failure after it can say that a
    // file was left as it was.
    bool ready = false;
    if (!dos::interrupted()) {
        (void)dos::commitall(handles, g->n, errs);
        ready = dos::holddir(g->c[0].fname) == 0;
    }

    int last = -1, placed = 0;
    for (int i = 0; i < g->n; ++i) {
        group::copy& c = g->c[i];
        // A signal stops the run: the copies that have no name yet vanish.
        if (!ready || dos::interrupted() || errs[i] != 0 || dos::disturbed(c.sf)) {
            ++failed;
            continue;
        }
        // The copy needs a name of its own for the swap: `utodc`, which it
        // takes only where nothing else bears that name.
        if (dos::link(c.df, c.tfname) < 0) {
            ++failed;
            continue;
        }
        workfile guard(c.tfname, c.did);
        if (replace(c.fname, c.tfname, c.sf, c.df, c.sid, c.copied, c.ftime, &guard) < 0) {
            ++failed;
            continue;
        }
        // Rewritten: the source is let go at once.  Where it takes the
        // host long to free the old file's blocks, that is done beside the
        // next files of a group.
        if (g->n > 1)
            (void)dos::release(c.sf);
        else
            (void)dos::close(c.sf);
        c.sf = -1;
        last = i;
        ++placed;
    }

    // The directory is flushed once for all the new names, and then one of
    // the files under them: a file system that has shut down may still
    // answer a directory's flush with success (XFS does), but not a file's.
    if (last >= 0 && (dos::commitdir(g->c[last].fname) < 0 || dos::commit(g->c[last].df) < 0))
        failed += placed;
    for (int i = 0; i < g->n; ++i) {
        group::copy& c = g->c[i];
        if (c.df >= 0) {
            // A copy that took its name is closed with a report.
            const bool took = c.sf < 0;
            if (dos::close(c.df) < 0 && took) ++failed;
            c.df = -1;
        }
        drop(&c);
    }
    g->n = 0;
    g->bytes = 0;
    return failed == 0 ? 0 : -1;
}
