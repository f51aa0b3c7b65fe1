// Properties on many inputs: the byte filter against its plain definition,
// the matcher against the reference on every short pattern and name, and
// the path split against the merge.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dos/dos.hpp"
#include "dtou.hpp"
#include "reference.hpp"

namespace {

// The definition: every byte but 0x1A, in order.
std::string definition(const std::string& in) {
    std::string out;
    for (char c : in)
        if (c != '\x1a') out += c;
    return out;
}

TEST(StripProperty, AgreesWithTheDefinitionAcrossBlockEdges) {
    std::mt19937_64 rng(20240501);
    const std::vector<double> density = {0.0, 0.001, 0.1, 0.5, 0.99, 1.0};
    int tried = 0;
    for (int round = 0; round < 20000; ++round) {
        // Lengths near the 512-byte blocks of the copy loop come often.
        std::size_t len = rng() % 2100;
        if (round % 3 == 0) len = (1 + rng() % 4) * 512 - 2 + rng() % 5;
        const double p = density[rng() % density.size()];
        std::bernoulli_distribution z(p);
        std::string in(len, '\0');
        for (char& c : in) c = z(rng) ? '\x1a' : static_cast<char>(rng() & 0xff);
        const std::string want = definition(in);

        // All at once, into a buffer of exactly the input's length and a
        // guard band behind it.
        std::vector<char> out(len + 16, '\x55');
        const std::size_t n = strip(in.data(), len, out.data());
        ASSERT_EQ(std::string(out.data(), n), want) << "length " << len;
        for (std::size_t i = len; i < out.size(); ++i) ASSERT_EQ(out[i], '\x55') << "written past";

        // In the copy's 512-byte blocks, and in blocks cut anywhere.
        for (std::size_t block : {std::size_t{512}, std::size_t{1 + rng() % 700}}) {
            std::string joined;
            std::vector<char> b(block);
            for (std::size_t at = 0; at < len; at += block) {
                const std::size_t l = std::min(block, len - at);
                joined.append(b.data(), strip(in.data() + at, l, b.data()));
            }
            ASSERT_EQ(joined, want) << "length " << len << " in blocks of " << block;
        }
        ++tried;
    }
    EXPECT_EQ(tried, 20000);
}

// Every string of up to `max` pieces of `pieces`, one after the other.
std::vector<std::string> all(const std::vector<std::string>& pieces, std::size_t max) {
    std::vector<std::string> v{""};
    for (std::size_t from = 0, len = 1; len <= max; ++len) {
        const std::size_t to = v.size();
        for (std::size_t i = from; i < to; ++i)
            for (const std::string& c : pieces) v.push_back(v[i] + c);
        from = to;
    }
    return v;
}

// Every string of up to `max` characters over `alphabet`.
std::vector<std::string> all(const std::string& alphabet, std::size_t max) {
    std::vector<std::string> pieces;
    for (char c : alphabet) pieces.emplace_back(1, c);
    return all(pieces, max);
}

TEST(MatchProperty, AgreesWithTheReferenceOnEveryShortPattern) {
    const std::vector<std::string> patterns = all("aA.*?", 5), names = all("aB.", 5);
    std::size_t checked = 0, matched = 0;
    for (const auto& p : patterns)
        for (const auto& n : names) {
            const bool want = ref::match(p, n);
            ASSERT_EQ(dos::match(p, n), want) << "pattern \"" << p << "\", name \"" << n << "\"";
            ++checked;
            matched += want;
        }
    // Both answers come up often: the table is not one-sided.
    EXPECT_GT(matched, checked / 20);
    EXPECT_LT(matched, checked / 2);
}

// Names in UTF-8 and bytes that are not: letters of one case class
// (`É` and `é`, `ẞ` and `ß`, `s` and `ſ`), a letter whose full folding
// would be `ss`, the halves of a sequence, which together make `é`, and a
// byte that begins no sequence.
TEST(MatchProperty, AgreesWithTheReferenceOnEveryShortUtf8Pattern) {
    const std::vector<std::string> patterns =
        all({"\xc3\x89", "\xc3\x9f", "S", "?", "*", ".", "\xc3"}, 4);
    const std::vector<std::string> names =
        all({"\xc3\xa9", "\xe1\xba\x9e", "\xc5\xbf", "\xc3", "\xa9", ".", "\xff"}, 4);
    std::size_t checked = 0, matched = 0;
    for (const auto& p : patterns)
        for (const auto& n : names) {
            const bool want = ref::match(p, n);
            ASSERT_EQ(dos::match(p, n), want) << "pattern \"" << p << "\", name \"" << n << "\"";
            ++checked;
            matched += want;
        }
    EXPECT_GT(matched, checked / 50);
    EXPECT_LT(matched, checked / 2);
}

// The name with each character put in another letter of its case class,
// where it has one.
std::string othercase(const std::string& name, std::mt19937_64& rng) {
    std::string out;
    for (ref::ch c : ref::decode(name)) {
        const std::vector<ref::ch> v = ref::sameletter(c);
        ref::encode(v[rng() % v.size()], &out);
    }
    return out;
}

TEST(MatchProperty, NamesMatchThemselvesInAnyCaseAndStarTakesThemAll) {
    std::mt19937_64 rng(7);
    const std::vector<std::string> pieces = {
        "a", "Z", "0", "9", ".", "_", "-", "~", " ", "\x7f", "\x80", "\xc3", "\xff",
        "\xc3\x89", "\xc3\x9f", "\xe1\xba\x9e", "\xce\xa3", "\xcf\x82", "\xd0\x94",
        "\xc7\x85", "\xe2\x84\xaa", "\xf0\x90\x90\x80", "\xf0\x9f\x93\x84", "\xed\xa0\x80"};
    int differed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string n;
        for (std::size_t k = 1 + rng() % 20; k > 0; --k) n += pieces[rng() % pieces.size()];
        if (n.front() != '.' && n.back() != '.') {
            EXPECT_TRUE(dos::match(n, n)) << n;
            const std::string o = othercase(n, rng);
            EXPECT_TRUE(dos::match(o, n)) << o << " ~ " << n;
            EXPECT_TRUE(dos::match(n, o)) << n << " ~ " << o;
            differed += o != n;
        }
        EXPECT_TRUE(dos::match("*", n)) << n;
        EXPECT_TRUE(dos::match("*.*", n)) << n;
        EXPECT_EQ(dos::dotfile("*", n), n.front() == '.') << n;
    }
    // The other spellings are mostly other strings.
    EXPECT_GT(differed, 10000);
}

TEST(PathProperty, SplitThenMergeGivesThePathBack) {
    for (const auto& path : all("a.:/\\ ", 7)) {
        const std::size_t n = path.size() + 1;
        char drive[3];
        std::vector<char> dir(n), name(n), ext(n);
        dos::fnsplit(path.c_str(), drive, dir.data(), name.data(), ext.data());
        std::vector<char> out(std::string(drive).size() + 3 * n + 3);
        dos::fnmerge(out.data(), drive, dir.data(), name.data(), ext.data());
        ASSERT_EQ(std::string(out.data()), path) << "\"" << path << "\"";
    }
}

}  // namespace
