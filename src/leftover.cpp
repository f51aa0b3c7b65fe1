// What a run leaves under working names, and how a later run finishes it.
#include "leftover.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "handle.hpp"
#include "siphash.hpp"

namespace {

constexpr char prefix[] = ".utodc.";
constexpr std::size_t prefixlen = sizeof prefix - 1;

// FNV-1a, 64 bits: a hash to find things by, not a secret.  Whatever it
// finds is checked against the files themselves.
std::uint64_t fnv(const void* p, std::size_t n, std::uint64_t h = 14695981039346656037ULL) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    return h;
}

// What a working name says, field by field.
struct fields {
    char run[48] = "";
    std::uint64_t seq = 0;
    std::uint64_t namehash = 0;
    std::uint64_t idhash = 0;  // 0: the files had no lasting identity
    std::uint64_t msec = 0, mnsec = 0;
    std::uint64_t oldsize = 0, newsize = 0;
    std::uint64_t tag = 0;  // 0: none
};

// The user's key, read once a run, and made only where a name needs one.
const unsigned char* key(bool make) {
    static unsigned char k[dos::secretlen];
    static int state = 0;  // 1 read; -1 none was there; -2 none could be made
    if (state == 1) return k;
    if (state == -2 || (state == -1 && !make)) return nullptr;
    state = dos::secret(k, make) == 0 ? 1 : make ? -2 : -1;
    return state == 1 ? k : nullptr;
}

// Whether others may write `dir`, asked once a run for each directory; an
// error counts as yes.  Directory handles are numbers below 128; the
// directory's identity is kept with its number, since the number may come
// back for another directory.
bool shared(int dir) {
    static dos::fileid ids[128];
    static signed char known[128];  // 0 not asked, 1 no, 2 yes
    dos::fileid id;
    if (dir < 0 || dir >= 128 || dos::getdid(dir, &id) < 0) return true;
    if (known[dir] != 0 && ids[dir] == id) return known[dir] == 2;
    const int r = dos::othersmaywrite(dir);
    ids[dir] = id;
    known[dir] = r == 0 ? 1 : 2;
    return r != 0;
}

// The bytes that a hash is made of, one field after another.
struct bytes {
    unsigned char b[256];
    std::size_t n = 0;
    void add(const void* p, std::size_t l) {
        std::memcpy(b + n, p, l);
        n += l;
    }
    void add(std::uint64_t v) { add(&v, sizeof v); }
};

// A hash that is never 0, which stands for none.
std::uint64_t nonzero(std::uint64_t h) { return h == 0 ? 1 : h; }

// The hash of the name of the file that a working name is for: keyed with
// `k` where it is given, so that nobody without it can make another name
// that looks the same.
std::uint64_t namehash(const unsigned char* k, const char* name) {
    const std::size_t l = std::strlen(name);
    return k != nullptr ? siphash(k, name, l) : fnv(name, l);
}

// Who the old file and the copy are, with what was said of them: a later
// run that finds the two under their names again knows which is which.
std::uint64_t idhash(const unsigned char* k, const dos::filekey& old, const dos::filekey& copy,
                     const fields& f) {
    bytes in;
    in.add(&old.n, sizeof old.n);
    in.add(old.b, old.n);
    in.add(&copy.n, sizeof copy.n);
    in.add(copy.b, copy.n);
    for (std::uint64_t v : {f.namehash, f.msec, f.mnsec, f.oldsize, f.newsize}) in.add(v);
    return nonzero(k != nullptr ? siphash(k, in.b, in.n) : fnv(in.b, in.n));
}

// The tag of a working name whose text before the tag is the `n` bytes
// at `w`, made in the directory `dir`, with the key `k`: a keyed hash of
// all that the name says and of the directory.  A name is checked by this
// one hash of its bytes, before anything of it is read.
std::uint64_t tag(const unsigned char* k, const char* w, std::size_t n, const dos::fileid& dir) {
    bytes in;
    if (n > worknamemax) return 0;
    in.add(w, n);
    in.add(dir.dev);
    in.add(dir.ino);
    return nonzero(siphash(k, in.b, in.n));
}

// Adds the tag to the working name in `w` (worknamemax bytes).
void addtag(char* w, const unsigned char* k, const dos::fileid& dir) {
    const std::size_t n = std::strlen(w);
    std::snprintf(w + n, worknamemax - n, ".%llx", static_cast<unsigned long long>(tag(k, w, n, dir)));
}

// One field of lower-case hex digits, 1 to 16 of them, up to `end`.
bool hex(const char*& p, char end, std::uint64_t* v) {
    std::uint64_t r = 0;
    int k = 0;
    for (; *p != end; ++p, ++k) {
        const char c = *p;
        if (k == 16 || c == '\0') return false;
        if (c >= '0' && c <= '9')
            r = r << 4 | static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            r = r << 4 | static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
    }
    if (k == 0) return false;
    ++p;
    *v = r;
    return true;
}

// Whether the name `w` ends in a tag that holds in `dir`.
bool tagged(const unsigned char* k, const char* w, const dos::fileid& dir) {
    const char* dot = std::strrchr(w, '.');
    if (dot == nullptr) return false;
    const char* p = dot + 1;
    std::uint64_t t;
    return hex(p, '\0', &t) && t != 0 && t == tag(k, w, static_cast<std::size_t>(dot - w), dir);
}

// The last field, then the tag where there is one.
bool last(const char* p, std::uint64_t* v, std::uint64_t* t) {
    const char* q = p;
    *t = 0;
    if (hex(q, '\0', v)) return true;
    return hex(p, '.', v) && hex(p, '\0', t) && *t != 0;
}

// The prefix, then the run's identity up to the next dot, into `run` (48
// bytes); `p` is left after that dot.
bool runfield(const char* name, const char*& p, char* run) {
    if (std::strncmp(name, prefix, prefixlen) != 0) return false;
    p = name + prefixlen;
    std::size_t k = 0;
    for (; *p != '.'; ++p, ++k) {
        const char c = *p;
        if (k + 1 == sizeof fields::run || !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return false;
        run[k] = c;
    }
    if (k == 0) return false;
    std::memset(run + k, 0, sizeof fields::run - k);
    ++p;
    return true;
}

bool parse(const char* name, fields* f) {
    const char* p;
    return runfield(name, p, f->run) && hex(p, '.', &f->seq) && hex(p, '.', &f->namehash) &&
           hex(p, '.', &f->idhash) && hex(p, '.', &f->msec) && hex(p, '.', &f->mnsec) &&
           hex(p, '.', &f->oldsize) && last(p, &f->newsize, &f->tag);
}

// A name of copyname()'s: the prefix, the run, `new` and a number, the
// hash of the file's name, and the tag where there is one.
constexpr char copytag[] = "new";

bool parsecopy(const char* name, fields* f) {
    const char* p;
    if (!runfield(name, p, f->run)) return false;
    if (std::strncmp(p, copytag, sizeof copytag - 1) != 0) return false;
    p += sizeof copytag - 1;
    // The Windows layer's hidden names of copies end with the number and
    // say no file's name (a hash of 0): that layer removes its own.
    const char* q = p;
    f->namehash = 0;
    f->tag = 0;
    return hex(q, '\0', &f->seq) || (hex(p, '.', &f->seq) && last(p, &f->namehash, &f->tag));
}

// Writes the working name that says `f` into `w`.
void compose(char* w, const fields& f) {
    std::snprintf(w, worknamemax, "%s%s.%llx.%llx.%llx.%llx.%llx.%llx.%llx", prefix, f.run,
                  static_cast<unsigned long long>(f.seq), static_cast<unsigned long long>(f.namehash),
                  static_cast<unsigned long long>(f.idhash), static_cast<unsigned long long>(f.msec),
                  static_cast<unsigned long long>(f.mnsec), static_cast<unsigned long long>(f.oldsize),
                  static_cast<unsigned long long>(f.newsize));
}

// Makes `f` a name of this run's own.
void setrun(fields* f) {
    std::memset(f->run, 0, sizeof f->run);
    std::snprintf(f->run, sizeof f->run, "%s", dos::runid());
}

// A number for each working name that this process makes.
std::uint64_t nextseq() {
    static std::uint64_t seq = 0;
    return seq++;
}

// Whether the open file still has the length and stamp it had then.
bool as(long long len, const dos::ftime& t, std::uint64_t size, const fields& f) {
    return len >= 0 && static_cast<std::uint64_t>(len) == size &&
           static_cast<std::uint64_t>(t.ft_msec) == f.msec &&
           static_cast<std::uint64_t>(t.ft_mnsec) == f.mnsec;
}

// Finishes the working name `w` of `dir`, made for the file `x` there by
// a run that ended; `k` is the key of its hashes, where others may write
// `dir`, else null.
void finish(int dir, const char* w, const char* x, const fields& f, const unsigned char* k) {
    handle hw(dos::open(dir, w, dos::rdonly | dos::binary));
    handle hx(dos::open(dir, x, dos::rdonly | dos::binary));
    if (!hw || !hx) return;
    dos::filekey kw, kx;
    dos::fileid iw, ix, did;
    dos::ftime tw, tx;
    if (dos::getfkey(hw.get(), &kw) < 0 || dos::getfkey(hx.get(), &kx) < 0 ||
        dos::getfid(hw.get(), &iw) < 0 || dos::getfid(hx.get(), &ix) < 0 || dos::getdid(dir, &did) < 0)
        return;
    // A file of another owner is never taken for one of ours: in a
    // directory that others may write, nothing that they made takes a
    // file's name, nor makes one go.
    if (dos::sameowner(hw.get(), hx.get()) != 1) return;
    const long long lw = dos::filelength(hw.get(), &tw);
    const long long lx = dos::filelength(hx.get(), &tx);
    // Where others may write the directory, a name of another's may stand
    // for one of the two files: a swap back would give the file's name to
    // a file that they can reach, and only files of one name are swapped.
    const bool alone = k == nullptr || (dos::nlinks(hw.get()) == 1 && dos::nlinks(hx.get()) == 1);
    hw.reset(-1);
    hx.reset(-1);
    enum { none, drop, swapback } what = none;
    if (idhash(k, kx, kw, f) == f.idhash) {
        // Stopped before the swap: the file is whole under its name, and
        // the copy beside it goes, unless somebody wrote it.
        if (as(lw, tw, f.newsize, f)) what = drop;
    } else if (idhash(k, kw, kx, f) == f.idhash) {
        // Stopped after the swap: the copy bears the file's name, and the
        // old file the working name.  Where nobody wrote the old file since,
        // it is what the copy holds, but for its 0x1A, and it goes.  Where a
        // writer reached it and nobody wrote the copy, the old file takes
        // its name back, with that write, and the copy goes.  Where both
        // were written, both stay.
        const bool oldchanged = !as(lw, tw, f.oldsize, f);
        const bool newchanged = !as(lx, tx, f.newsize, f);
        if (!oldchanged)
            what = drop;
        else if (!newchanged && alone)
            what = swapback;
    }
    if (what == none) return;

    // The name is taken for this run first, by a rename that only one run
    // can make: another run that finishes the same name at the same time
    // finds it gone, and leaves it to this one.  The new name says what the
    // old one said, and is one of this run's: a kill from here on leaves a
    // name that the next run finishes in the same way.
    fields g = f;
    setrun(&g);
    g.seq = nextseq();
    char c[worknamemax];
    compose(c, g);
    if (k != nullptr) addtag(c, k, did);
    if (dos::renamenew(dir, w, c) < 0) return;
    // What bore the name may have changed since it was looked at: then it
    // gets its name back.
    if (dos::isfile(dir, c, iw) != 1) {
        (void)dos::renamenew(dir, c, w);
        return;
    }
    if (what == drop) {
        (void)dos::unlink(dir, c);
    } else if (dos::exchange(dir, c, x) == 0) {
        if (dos::isfile(dir, c, ix) == 1) (void)dos::unlink(dir, c);
    }
}

// Removes the copy `w` of `dir`, made under a name of its own for the file
// `x` there by a run that ended before the copy took that name: the file
// is there, and the copy is nobody's but ours.
void unmade(int dir, const char* w, const char* x) {
    handle hw(dos::open(dir, w, dos::rdonly | dos::binary));
    handle hx(dos::open(dir, x, dos::rdonly | dos::binary));
    dos::fileid iw, ix;
    if (!hw || !hx || dos::getfid(hw.get(), &iw) < 0 || dos::getfid(hx.get(), &ix) < 0 || iw == ix ||
        dos::ownalone(dir, hw.get()) != 1)
        return;
    hw.reset(-1);
    if (dos::isfile(dir, w, iw) == 1) (void)dos::unlink(dir, w);
}

// The fields that every working name of a copy of `name` in `dir` begins
// with, in `*f`: the key that signs it where others may write `dir` (else
// null), with the directory's identity in `*did` for the tag.
const unsigned char* begin(int dir, const char* name, fields* f, dos::fileid* did) {
    const unsigned char* k = shared(dir) ? key(true) : nullptr;
    if (k != nullptr && dos::getdid(dir, did) < 0) k = nullptr;
    setrun(f);
    f->seq = nextseq();
    f->namehash = namehash(k, name);
    return k;
}

}  // namespace

bool workname(char* w, int dir, const char* name, int sf, int df, long long copied, long long made,
              const dos::ftime& stamp) {
    fields f;
    dos::fileid did;
    const unsigned char* k = begin(dir, name, &f, &did);
    f.msec = static_cast<std::uint64_t>(stamp.ft_msec);
    f.mnsec = static_cast<std::uint64_t>(stamp.ft_mnsec);
    f.oldsize = static_cast<std::uint64_t>(copied);
    f.newsize = static_cast<std::uint64_t>(made);
    dos::filekey ko, kc;
    const bool keyed = (k != nullptr || !shared(dir)) && dos::getfkey(sf, &ko) == 0 && dos::getfkey(df, &kc) == 0;
    f.idhash = keyed ? idhash(k, ko, kc, f) : 0;
    compose(w, f);
    if (keyed && k != nullptr) addtag(w, k, did);
    return keyed;
}

void copyname(char* w, int dir, const char* name) {
    fields f;
    dos::fileid did;
    const unsigned char* k = begin(dir, name, &f, &did);
    std::snprintf(w, worknamemax, "%s%s.%s%llx.%llx", prefix, f.run, copytag,
                  static_cast<unsigned long long>(f.seq), static_cast<unsigned long long>(f.namehash));
    if (k != nullptr) addtag(w, k, did);
}

bool isworkname(const char* name) {
    fields f;
    return parse(name, &f) || parsecopy(name, &f);
}

bool workalive(const char* name) {
    fields f;
    return (parse(name, &f) || parsecopy(name, &f)) && dos::alive(f.run) != 0;
}

void tidy(int dir) {
    // Each directory once a run, known by its number and identity as in
    // shared().
    static dos::fileid tidied[128];
    static bool seen[128];
    dos::fileid id;
    if (dir < 0 || dir >= 128 || dos::getdid(dir, &id) < 0) return;
    if (seen[dir] && tidied[dir] == id) return;
    seen[dir] = true;
    tidied[dir] = id;

    // Where others may write the directory, only a name whose tag holds is
    // looked at any further, and without the key none can: then the
    // directory is not even read.  Any other name is passed by as it is
    // read, as a plain name would be.
    const unsigned char* k = nullptr;
    if (shared(dir) && (k = key(false)) == nullptr) return;
    std::vector<std::string> left, all;
    const auto holds = [&](const char* w) { return tagged(k, w, id); };
    if (dos::listdir(dir, prefix, &left, k != nullptr ? holds : std::function<bool(const char*)>()) < 0 ||
        left.empty())
        return;
    // The file it was made for is known by the hash of its name alone: the
    // directory is read once more, only where something was left, and its
    // names are hashed once.
    bool listed = false;
    std::unordered_map<std::uint64_t, std::size_t> byhash;
    auto named = [&](std::uint64_t nh, std::string* x) {
        if (!listed) {
            listed = true;
            try {
                if (dos::listdir(dir, "", &all) < 0) all.clear();
                byhash.reserve(all.size());
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (!isworkname(all[i].c_str())) byhash.emplace(namehash(k, all[i].c_str()), i);
            } catch (const std::bad_alloc&) {
                byhash.clear();
            }
        }
        const auto it = byhash.find(nh);
        if (it == byhash.end()) return false;
        *x = all[it->second];
        return true;
    };
    for (const std::string& w : left) {
        fields f;
        std::string x;
        if (parsecopy(w.c_str(), &f)) {
            if (f.namehash != 0 && dos::alive(f.run) == 0 && named(f.namehash, &x))
                unmade(dir, w.c_str(), x.c_str());
            continue;
        }
        if (parse(w.c_str(), &f) && f.idhash != 0 && dos::alive(f.run) == 0 && named(f.namehash, &x))
            finish(dir, w.c_str(), x.c_str(), f, k);
    }
}
