/*
 * Runs strip() over a table of byte strings and compares the bytes it wrote, as many as it
 * returned, with the input less its 0x1A bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtou.hpp"

namespace {

struct Case {
    const char* label;
    // Strings carry their length, so a case can hold a NUL byte.
    std::string in, out;
};

class Strip : public testing::TestWithParam<Case> {};

TEST_P(Strip, Table) {
    const Case& c = GetParam();
    // The extra byte keeps data() a usable pointer when the input is empty.
    std::vector<char> buf2(c.in.size() + 1, 'X');
    std::size_t n = strip(c.in.data(), c.in.size(), buf2.data());
    EXPECT_EQ(std::string(buf2.data(), n), c.out);
}

// Literals are split after \x1a where a hex digit follows, since the escape would swallow it.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Strip,
    testing::Values(Case{"empty", "", ""},
                    Case{"none", "abc\r\n", "abc\r\n"},
                    Case{"only", "\x1a", ""},
                    Case{"all", std::string(512, '\x1a'), ""},
                    Case{"at_end", "line\r\n\x1a", "line\r\n"},
                    Case{"at_start", "\x1a" "ab", "ab"},
                    Case{"in_the_middle", "a\x1a" "b\x1a\x1a" "c", "abc"},
                    Case{"neighbours_kept", std::string("\x19\x1a\x1b\0", 4), std::string("\x19\x1b\0", 3)}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.label); });

}  // namespace
