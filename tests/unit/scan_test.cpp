// The layer's search for the first 0x1A of a file, against real files: it
// must find the first one wherever it stands (in the first transfer, on
// the edges of the pieces that several threads search, past the size at
// which they start), say so when there is none, and leave reading to start
// at the beginning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cli/run.hpp"
#include "dos/dos.hpp"

namespace {

// Opens the file `name` of the directory `d` for reading, through the
// directory handle that `dir` holds.
struct indir {
    explicit indir(const t::tmpdir& d) : dir(dos::opendir(d.path().c_str())) {}
    ~indir() {
        if (dir >= 0) (void)dos::closedir(dir);
    }
    int open(const char* name) const { return dos::open(dir, name, dos::rdonly | dos::binary); }
    int dir;
};

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

struct Case {
    const char* label;
    std::size_t size;
    std::vector<std::size_t> at;  // where 0x1A stand; none when empty
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Scan : public testing::TestWithParam<Case> {};

TEST_P(Scan, FindsTheFirstAndReadingStartsOver) {
    const Case& c = GetParam();
    std::string bytes(c.size, 'x');
    for (std::size_t i = 0; i < bytes.size(); i += 61) bytes[i] = '\n';
    for (std::size_t i : c.at) bytes[i] = '\x1a';
    t::tmpdir d;
    t::put(d / "F", bytes);

    const int h = indir(d).open("F");
    ASSERT_GE(h, 0);
    long long first = -7;
    const int found = dos::scan(h, 0x1A, &first);
    if (c.at.empty()) {
        EXPECT_EQ(found, 0);
        EXPECT_EQ(first, static_cast<long long>(c.size));
    } else {
        EXPECT_EQ(found, 1);
        EXPECT_EQ(first, static_cast<long long>(c.at.front()));
    }

    std::string back;
    std::vector<char> buf(100 * KiB);  // not a whole transfer
    int l;
    while ((l = dos::read(h, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
        back.append(buf.data(), static_cast<std::size_t>(l));
    EXPECT_EQ(l, 0);
    EXPECT_EQ(dos::close(h), 0);
    EXPECT_TRUE(back == bytes) << "read back " << back.size() << " bytes of " << bytes.size();
}

// The layer's transfers are 128 KiB; a file of 8 MiB or more is searched by
// threads in pieces of 64 KiB after its first transfer.
INSTANTIATE_TEST_SUITE_P(
    Files, Scan,
    testing::Values(Case{"empty", 0, {}}, Case{"small_without", 5000, {}},
                    Case{"first_byte", 5000, {0, 10}}, Case{"last_byte", 5000, {4999}},
                    Case{"last_of_the_first_transfer", 1 * MiB, {128 * KiB - 1, 700 * KiB}},
                    Case{"first_of_the_second_transfer", 1 * MiB, {128 * KiB, 128 * KiB + 1}},
                    Case{"late_in_a_small_file", 3 * MiB, {3 * MiB - 2}},
                    Case{"large_without", 9 * MiB, {}},
                    Case{"large_exact_transfers_without", 8 * MiB, {}},
                    Case{"large_on_a_piece_edge", 9 * MiB, {128 * KiB + 5 * 64 * KiB, 8 * MiB}},
                    Case{"large_before_a_piece_edge",
                         9 * MiB,
                         {128 * KiB + 37 * 64 * KiB - 1, 128 * KiB + 37 * 64 * KiB}},
                    // Found late by one thread, while others found nothing
                    // before it or something after it.
                    Case{"large_two_far_apart", 12 * MiB, {6 * MiB + 3, 11 * MiB}},
                    Case{"large_last_byte", 10 * MiB + 17, {10 * MiB + 16}}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.label); });

// While another file is read ahead, its reader's slots are taken: the
// search goes through the handle's own buffer, and reading starts over.
TEST(ScanWhileAnotherIsReadAhead, FindsTheFirstAndReadingStartsOver) {
    t::tmpdir d;
    t::put(d / "big", std::string(9 * MiB, 'b'));
    std::string bytes(3 * MiB, 'x');
    bytes[2 * MiB + 7] = '\x1a';
    t::put(d / "F", bytes);
    const int big = indir(d).open("big");
    ASSERT_GE(big, 0);
    char c;
    ASSERT_EQ(dos::read(big, &c, 1), 1);  // the reader has it now

    const int h = indir(d).open("F");
    ASSERT_GE(h, 0);
    long long first = -7;
    EXPECT_EQ(dos::scan(h, 0x1A, &first), 1);
    EXPECT_EQ(first, static_cast<long long>(2 * MiB + 7));
    std::string back;
    std::vector<char> buf(100 * KiB);
    int l;
    while ((l = dos::read(h, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
        back.append(buf.data(), static_cast<std::size_t>(l));
    EXPECT_TRUE(back == bytes) << "read back " << back.size() << " bytes";
    EXPECT_EQ(dos::close(h), 0);
    EXPECT_EQ(dos::close(big), 0);
}

TEST(ScanAfterRead, IsRefused) {
    t::tmpdir d;
    t::put(d / "F", "ab\x1a");
    const int h = indir(d).open("F");
    ASSERT_GE(h, 0);
    char c;
    ASSERT_EQ(dos::read(h, &c, 1), 1);
    long long at = 0;
    EXPECT_EQ(dos::scan(h, 0x1A, &at), -1);
    EXPECT_EQ(dos::close(h), 0);
}

}  // namespace
