// What a run leaves under working names, and how a later run finishes it.
#include "leftover.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "handle.hpp"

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
};

// Who the old file and the copy are, with what was said of them: a later
// run that finds the two under their names again knows which is which.
std::uint64_t idhash(const dos::filekey& old, const dos::filekey& copy, const fields& f) {
    std::uint64_t h = fnv(&old.n, sizeof old.n);
    h = fnv(old.b, old.n, h);
    h = fnv(&copy.n, sizeof copy.n, h);
    h = fnv(copy.b, copy.n, h);
    const std::uint64_t facts[] = {f.namehash, f.msec, f.mnsec, f.oldsize, f.newsize};
    h = fnv(facts, sizeof facts, h);
    return h == 0 ? 1 : h;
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
    run[k] = '\0';
    ++p;
    return true;
}

bool parse(const char* name, fields* f) {
    const char* p;
    return runfield(name, p, f->run) && hex(p, '.', &f->seq) && hex(p, '.', &f->namehash) &&
           hex(p, '.', &f->idhash) && hex(p, '.', &f->msec) && hex(p, '.', &f->mnsec) &&
           hex(p, '.', &f->oldsize) && hex(p, '\0', &f->newsize);
}

std::uint64_t namehash(const char* name) { return fnv(name, std::strlen(name)); }

// A name of copyname()'s: the prefix, the run, `new` and a number, the
// hash of the file's name.
constexpr char copytag[] = "new";

bool parsecopy(const char* name, char* run, std::uint64_t* nh) {
    const char* p;
    if (!runfield(name, p, run)) return false;
    if (std::strncmp(p, copytag, sizeof copytag - 1) != 0) return false;
    p += sizeof copytag - 1;
    // The Windows layer's hidden names of copies end with the number and
    // say no file's name (a hash of 0): that layer removes its own.
    std::uint64_t seq;
    const char* q = p;
    *nh = 0;
    return hex(q, '\0', &seq) || (hex(p, '.', &seq) && hex(p, '\0', nh));
}

// Whether the open file still has the length and stamp it had then.
bool as(long long len, const dos::ftime& t, std::uint64_t size, const fields& f) {
    return len >= 0 && static_cast<std::uint64_t>(len) == size &&
           static_cast<std::uint64_t>(t.ft_msec) == f.msec &&
           static_cast<std::uint64_t>(t.ft_mnsec) == f.mnsec;
}

// Finishes the working name `w` of `dir`, made for the file `x` there by
// a run that ended.
void finish(int dir, const char* w, const char* x, const fields& f) {
    handle hw(dos::open(dir, w, dos::rdonly | dos::binary));
    handle hx(dos::open(dir, x, dos::rdonly | dos::binary));
    if (!hw || !hx) return;
    // Another run that finishes the same name at the same time is refused
    // here; it leaves that name for this one.
    if (dos::trylock(hw.get()) < 0) return;
    dos::filekey kw, kx;
    dos::fileid iw, ix;
    dos::ftime tw, tx;
    if (dos::getfkey(hw.get(), &kw) < 0 || dos::getfkey(hx.get(), &kx) < 0 ||
        dos::getfid(hw.get(), &iw) < 0 || dos::getfid(hx.get(), &ix) < 0)
        return;
    // A file of another owner is never taken for one of ours: in a
    // directory that others may write, nothing that they made takes a
    // file's name, nor makes one go.
    if (dos::sameowner(hw.get(), hx.get()) != 1) return;
    const long long lw = dos::filelength(hw.get(), &tw);
    const long long lx = dos::filelength(hx.get(), &tx);
    hw.reset(-1);
    hx.reset(-1);
    if (idhash(kx, kw, f) == f.idhash) {
        // Stopped before the swap: the file is whole under its name, and
        // the copy beside it goes, unless somebody wrote it.
        if (as(lw, tw, f.newsize, f) && dos::isfile(dir, w, iw) == 1) (void)dos::unlink(dir, w);
    } else if (idhash(kw, kx, f) == f.idhash) {
        // Stopped after the swap: the copy bears the file's name, and the
        // old file the working name.  Where nobody wrote the old file since,
        // it is what the copy holds, but for its 0x1A, and it goes.  Where a
        // writer reached it and nobody wrote the copy, the old file takes
        // its name back, with that write, and the copy goes.  Where both
        // were written, both stay.
        const bool oldchanged = !as(lw, tw, f.oldsize, f);
        const bool newchanged = !as(lx, tx, f.newsize, f);
        if (!oldchanged) {
            if (dos::isfile(dir, w, iw) == 1) (void)dos::unlink(dir, w);
        } else if (!newchanged && dos::exchange(dir, w, x) == 0) {
            if (dos::isfile(dir, w, ix) == 1) (void)dos::unlink(dir, w);
        }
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

}  // namespace

bool workname(char* w, const char* name, int sf, int df, long long copied, long long made,
              const dos::ftime& stamp) {
    static std::uint64_t seq = 0;
    fields f;
    f.namehash = namehash(name);
    f.msec = static_cast<std::uint64_t>(stamp.ft_msec);
    f.mnsec = static_cast<std::uint64_t>(stamp.ft_mnsec);
    f.oldsize = static_cast<std::uint64_t>(copied);
    f.newsize = static_cast<std::uint64_t>(made);
    dos::filekey ko, kc;
    const bool keyed = dos::getfkey(sf, &ko) == 0 && dos::getfkey(df, &kc) == 0;
    f.idhash = keyed ? idhash(ko, kc, f) : 0;
    std::snprintf(w, worknamemax, "%s%s.%llx.%llx.%llx.%llx.%llx.%llx.%llx", prefix, dos::runid(),
                  static_cast<unsigned long long>(seq++),
                  static_cast<unsigned long long>(f.namehash),
                  static_cast<unsigned long long>(f.idhash), static_cast<unsigned long long>(f.msec),
                  static_cast<unsigned long long>(f.mnsec),
                  static_cast<unsigned long long>(f.oldsize),
                  static_cast<unsigned long long>(f.newsize));
    return keyed;
}

void copyname(char* w, const char* name) {
    static std::uint64_t seq = 0;
    std::snprintf(w, worknamemax, "%s%s.%s%llx.%llx", prefix, dos::runid(), copytag,
                  static_cast<unsigned long long>(seq++),
                  static_cast<unsigned long long>(namehash(name)));
}

bool isworkname(const char* name) {
    fields f;
    std::uint64_t nh;
    return parse(name, &f) || parsecopy(name, f.run, &nh);
}

bool workalive(const char* name) {
    fields f;
    std::uint64_t nh;
    return (parse(name, &f) || parsecopy(name, f.run, &nh)) && dos::alive(f.run) != 0;
}

void tidy(int dir) {
    // Each directory once a run.  Directory handles are numbers below 128;
    // the directory's identity is kept with its number, since the number
    // may come back for another directory.
    static dos::fileid tidied[128];
    static bool seen[128];
    dos::fileid id;
    if (dir < 0 || dir >= 128 || dos::getdid(dir, &id) < 0) return;
    if (seen[dir] && tidied[dir] == id) return;
    seen[dir] = true;
    tidied[dir] = id;

    std::vector<std::string> left, all;
    if (dos::listdir(dir, prefix, &left) < 0 || left.empty()) return;
    bool listed = false;
    // The file it was made for is known by the hash of its name alone: the
    // directory is read once more, only where something was left.
    auto named = [&](std::uint64_t nh, std::string* x) {
        if (!listed && dos::listdir(dir, "", &all) < 0) all.clear();
        listed = true;
        for (const std::string& n : all)
            if (namehash(n.c_str()) == nh && !isworkname(n.c_str())) {
                *x = n;
                return true;
            }
        return false;
    };
    for (const std::string& w : left) {
        fields f;
        std::string x;
        if (parsecopy(w.c_str(), f.run, &f.namehash)) {
            if (f.namehash != 0 && dos::alive(f.run) == 0 && named(f.namehash, &x))
                unmade(dir, w.c_str(), x.c_str());
            continue;
        }
        if (parse(w.c_str(), &f) && f.idhash != 0 && dos::alive(f.run) == 0 && named(f.namehash, &x))
            finish(dir, w.c_str(), x.c_str(), f);
    }
}
