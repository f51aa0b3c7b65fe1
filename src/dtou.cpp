// The per-file routine: copy without 0x1A, keep the stamp and the
// attributes, put the copy in the file's place.
#include "dtou.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "dos/dos.hpp"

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
    int close() {
        int r = dos::close(h_);
        h_ = -1;
        return r;
    }

private:
    int h_;
};

// The working file from its exclusive creation until it has taken the
// source's name.  On every other way out it is removed, but only while the
// name still is the file that we created: a `utodc` that someone else put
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

// Whether the open source is still as it was when the copy began: the
// same length as was read and the same modification time.
bool unchanged(int sf, long long copied, const dos::ftime& ftime) {
    dos::ftime now;
    return dos::filelength(sf, &now) == copied && now.ft_msec == ftime.ft_msec &&
           now.ft_mnsec == ftime.ft_mnsec;
}

// Some file systems (a FAT image through FUSE) give a file the time of a
// rename that it undergoes.  The stamp is read again after the rename and,
// if it moved, set once more.  0 or -1.
int restamp(int df, const dos::ftime& ftime) {
    dos::ftime now;
    if (dos::getftime(df, &now) < 0) return -1;
    return now == ftime ? 0 : dos::setftime(df, &ftime);
}

}  // namespace

int dtou(const char* fname) {
    // As large as the layer's transfers, which it then hands to the host
    // without copying them.
    enum { bsize = 128 * 1024 };
    enum : long long { sharemin = 64 * 1024 };
    const std::size_t flen = std::strlen(fname);

    char drive[3];
    std::unique_ptr<char[]> path(new (std::nothrow) char[flen + 1]);
    std::unique_ptr<char[]> name(new (std::nothrow) char[flen + 1]);
    std::unique_ptr<char[]> ext(new (std::nothrow) char[flen + 1]);
    std::unique_ptr<char[]> tfname(new (std::nothrow) char[flen + 9]);
    if (!path || !name || !ext || !tfname) return -1;

    dos::fnsplit(fname, drive, path.get(), name.get(), ext.get());

    handle sf(dos::open(fname, dos::rdonly | dos::binary));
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
    if (found <= 0) return found;

    // The working file's own name is left alone: it cannot be copied into
    // itself.
    if (std::strcmp(name.get(), "utodc") == 0 && ext[0] == '\0') return -1;

    // A file that the user may not write is not replaced behind its back.
    if (dos::access(fname, dos::w_ok) < 0) return -1;

    dos::fnmerge(tfname.get(), drive, path.get(), "utod", "c");

    // Created exclusively: whatever is already called `utodc` (a user's
    // file, a leftover, a link) stays as it is, and so does the source.
    // Only the owner may read the copy until it is complete.
    handle df(dos::open(tfname.get(), dos::wronly | dos::creat | dos::excl | dos::binary,
                        dos::s_iread | dos::s_iwrite));
    if (!df) return -1;
    dos::fileid did;
    if (dos::getfid(df.get(), &did) < 0) {
        (void)dos::unlink(tfname.get());
        return -1;
    }
    workfile guard(tfname.get(), did);

    // The blocks before the first 0x1A need no change.  Where the file
    // system lets the copy share them with the source (XFS, btrfs), they
    // are not copied at all, and the copy goes on from the block that holds
    // the 0x1A; elsewhere all of the file is copied below.  A short prefix
    // costs less to copy than to ask for.
    long long copied = 0;
    if (first >= sharemin) {
        copied = dos::share(sf.get(), df.get(), first);
        if (copied < 0) return -1;
        if (copied > 0 && dos::lseek(sf.get(), copied, dos::seek_set) != copied) return -1;
    }

    alignas(4096) char buf[bsize];
    alignas(4096) char buf2[bsize];
    int l;
    while ((l = dos::read(sf.get(), buf, bsize)) > 0) {
        // A block without 0x1A is written as it is, without a copy.
        const char* out = buf;
        int bp2 = l;
        if (std::memchr(buf, 0x1A, static_cast<std::size_t>(l)) != nullptr) {
            bp2 = static_cast<int>(strip(buf, static_cast<std::size_t>(l), buf2));
            out = buf2;
        }
        if (dos::write(df.get(), out, static_cast<unsigned>(bp2)) != bp2) return -1;
        copied += l;
    }
    if (l < 0) return -1;

    // The copy is complete: now it gets the source's owner, mode and
    // attributes, then the stamp after the last write, then it goes to
    // stable storage, so that a crash after the rename below cannot leave
    // the name with an empty or partial file.
    if (dos::copyfattr(sf.get(), df.get()) < 0) return -1;
    if (dos::setftime(df.get(), &ftime) < 0) return -1;
    if (dos::commit(df.get()) < 0) return -1;

    // The copy takes the source's name in one step, so that the name is
    // never missing.  A change to the source while it was copied would be
    // lost by that step.  Where the file system can swap two names, the
    // source is checked right after the swap, while it can still be
    // swapped back, so that no change is lost that came before it.
    if (dos::interrupted()) return -1;
    if (dos::exchange(tfname.get(), fname) == 0) {
        if (!unchanged(sf.get(), copied, ftime) || dos::isfile(tfname.get(), sid) != 1) {
            if (dos::exchange(tfname.get(), fname) != 0) guard.keep();
            return -1;
        }
        // Where the old file cannot go, the names are swapped back: left
        // under the working file's name, it would stop every later rewrite
        // in this directory.
        if (dos::unlink(tfname.get()) < 0) {
            if (dos::exchange(tfname.get(), fname) != 0) guard.keep();
            return -1;
        }
        guard.keep();
    } else {
        // A plain rename cannot be undone: the check comes before it.
        if (errno != ENOTSUP || !unchanged(sf.get(), copied, ftime) ||
            dos::isfile(fname, sid) != 1 || dos::rename(tfname.get(), fname) < 0)
            return -1;
        guard.keep();
    }

    // The copy's handle stays open across the rename: it is the file under
    // the new name, whose stamp is checked and which is flushed once more.
    if (restamp(df.get(), ftime) < 0) return -1;

    // The new name is flushed too, and then the file under it: only then
    // does success mean that the rewrite survives a crash.  A file system
    // that has shut down may still answer a directory's flush with success
    // (XFS does), but not a file's.
    if (dos::commitdir(fname) < 0) return -1;
    if (dos::commit(df.get()) < 0) return -1;
    return df.close();
}
