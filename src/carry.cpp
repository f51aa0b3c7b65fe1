// What a writer adds to an old file as its copy takes its name, carried
// over to the copy.
#include "carry.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "handle.hpp"

namespace {

enum { bsize = 128 * 1024 };

// Whether the first `n` bytes of `sf`, without their 0x1A, are the first
// `made` bytes of `df`, both read from their start.
bool sameas(int sf, long long n, int df, long long made) {
    alignas(4096) static char a2[bsize];
    if (dos::lseek(sf, 0, dos::seek_set) != 0 || dos::lseek(df, 0, dos::seek_set) != 0) return false;
    const char* a;
    const char* b;
    int bl = 0, bp = 0;
    long long seen = 0;
    for (long long at = 0; at < n;) {
        const int l = dos::readp(sf, &a, static_cast<unsigned>(std::min<long long>(bsize, n - at)));
        if (l <= 0) return false;
        at += l;
        const std::size_t k = strip(a, static_cast<std::size_t>(l), a2);
        seen += static_cast<long long>(k);
        if (seen > made) return false;
        for (std::size_t i = 0; i < k;) {
            if (bp == bl) {
                bl = dos::readp(df, &b, static_cast<unsigned>(std::min<long long>(bsize, made)));
                bp = 0;
                if (bl <= 0) return false;
            }
            const std::size_t m = std::min<std::size_t>(k - i, static_cast<std::size_t>(bl - bp));
            if (std::memcmp(a2 + i, b + bp, m) != 0) return false;
            i += m;
            bp += static_cast<int>(m);
        }
    }
    return seen == made;
}

// How long the writers of an old file are waited for.
constexpr auto carrywait = std::chrono::seconds(1);

}  // namespace

bool carry(group::copy& c) {
    // The old file's writers go on; once nobody else has the old file open
    // (a second at most), it is held, so that nobody writes it unseen
    // while what they added is carried over.
    if (dos::unlease(c.sf) < 0) return false;
    int held = 0;
    for (auto until = std::chrono::steady_clock::now() + carrywait;
         (held = dos::hold(c.sf)) == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (held != 1 || dos::filelength(c.sf) < c.copied) return false;
    // The copy under the name, for reading and for adding to: its first
    // bytes are still what it was made of, where its own writers only add
    // to it.
    handle in(dos::open(c.dir, c.name, dos::rdonly | dos::binary));
    handle out(dos::open(c.dir, c.name, dos::wronly | dos::append | dos::binary));
    dos::fileid a, b;
    if (!in || !out || dos::getfid(in.get(), &a) < 0 || dos::getfid(out.get(), &b) < 0 ||
        !(a == c.did) || !(b == c.did) || !sameas(c.sf, c.copied, in.get(), c.made) ||
        dos::lseek(c.sf, c.copied, dos::seek_set) != c.copied)
        return false;
    alignas(4096) static char buf2[bsize];
    const char* buf;
    int l;
    while ((l = dos::readp(c.sf, &buf, bsize)) > 0) {
        const int bp2 = static_cast<int>(strip(buf, static_cast<std::size_t>(l), buf2));
        if (dos::write(out.get(), buf2, static_cast<unsigned>(bp2)) != bp2) return false;
    }
    if (l < 0 || dos::commit(out.get()) < 0 || out.close() < 0) return false;
    // Whoever opens the old file from now on waits, and finds it gone.
    if (dos::disturbed(c.sf)) return false;
    return dos::isfile(c.dir, c.work, c.sid) == 1 && dos::unlink(c.dir, c.work) == 0;
}
