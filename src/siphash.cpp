// SipHash-2-4: two rounds a word, four to finish.
#include "siphash.hpp"

namespace {

// `b` must be 1 to 63: at 0 or 64 one of the two shifts would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return x << b | x >> (64 - b); }

std::uint64_t le64(const unsigned char* b) {
    std::uint64_t v = 0;
    // From the top byte down, so that b[0] ends lowest; read byte by byte, `b` needs no alignment.
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

struct state {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void word(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash(const unsigned char* key, const void* p, std::size_t n) {
    const std::uint64_t k0 = le64(key), k1 = le64(key + 8);
    state s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const unsigned char* b = static_cast<const unsigned char*>(p);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) s.word(le64(b + i));
    // The last word: what is left of the input, and its length's low byte
    // on top.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    // At most 7 bytes are left, so they never reach the length's byte. For n = 11, bytes 8 to 10
    // fill bits 0 to 23 and 11 stands in bits 56 to 63; for n = 8 only the length is left.
    for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(b[i + j]) << (8 * j);
    s.word(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
