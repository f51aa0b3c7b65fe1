// The keyed hash against the reference vectors of its authors: key 00 01
// ... 0f, and the first `len` bytes of 00 01 02 ... as the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "siphash.hpp"

namespace {

struct Vector {
    std::size_t len;
    std::uint64_t want;
};

void PrintTo(const Vector& v, std::ostream* os) { *os << v.len << " bytes"; }

class SipHash : public testing::TestWithParam<Vector> {};

TEST_P(SipHash, MatchesTheReferenceVector) {
    unsigned char key[sipkeylen], in[64];
    for (int i = 0; i < sipkeylen; ++i) key[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 64; ++i) in[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(siphash(key, in, GetParam().len), GetParam().want);
}

// Empty, a tail alone, a tail of seven, one word, a word and a tail of
// seven, two words, two words and a tail.
INSTANTIATE_TEST_SUITE_P(
    Reference, SipHash,
    testing::Values(Vector{0, 0x726fdb47dd0e0e31ULL}, Vector{1, 0x74f839c593dc67fdULL},
                    Vector{7, 0xab0200f58b01d137ULL}, Vector{8, 0x93f5f5799a932462ULL},
                    Vector{15, 0xa129ca6149be45e5ULL}, Vector{16, 0x3f2acc7f57c29bdbULL},
                    Vector{18, 0x4bc1b3f0968dd39cULL}),
    [](const testing::TestParamInfo<Vector>& p) { return "len_" + std::to_string(p.param.len); });

// The key decides: one bit of it changes the hash.
TEST(SipHashKey, OneBitOfTheKeyChangesTheHash) {
    unsigned char a[sipkeylen] = {}, b[sipkeylen] = {};
    b[15] = 0x80;
    const char in[] = "a working name";
    EXPECT_NE(siphash(a, in, sizeof in - 1), siphash(b, in, sizeof in - 1));
}

}  // namespace
