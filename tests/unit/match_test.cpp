#include <gtest/gtest.h>

#include <string>

#include "dos/dos.hpp"

namespace {

struct Case {
    const char* label;
    std::string pattern;
    std::string name;
    bool matches;
};

class Match : public testing::TestWithParam<Case> {};

TEST_P(Match, Table) {
    const Case& c = GetParam();
    EXPECT_EQ(dos::match(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

// A pattern of many stars that never matches: a backtracking matcher would
// not finish this in the life of the test run.
const std::string manystars = [] {
    std::string p;
    for (int i = 0; i < 150; ++i) p += "*a?";
    return p + "b";
}();

INSTANTIATE_TEST_SUITE_P(
    Rules, Match,
    testing::Values(
        Case{"star_takes_all", "*", "a.b.c", true},
        Case{"star_takes_no_dot", "*", "README", true},
        Case{"star_dot_star_takes_no_dot", "*.*", "README", true},
        Case{"star_dot_star_takes_dots", "*.*", "a.tar.gz", true},
        Case{"star_dot_takes_no_dot", "*.", "README", true},
        Case{"star_dot_refuses_dot", "*.", "a.b", false},
        Case{"star_dot_refuses_dots", "*.", "a.b.c", false},
        Case{"prefix_star_dot", "A*.", "ABC", true},
        Case{"prefix_star_dot_refuses_ext", "A*.", "ABC.D", false},
        Case{"trailing_dot_dropped", "FOO.", "FOO", true},
        Case{"trailing_dots_dropped", "FOO..", "foo", true},
        Case{"trailing_dot_refuses_ext", "FOO.", "FOO.TXT", false},
        Case{"qm_nothing_at_dot", "FOO??.*", "FOO.C", true},
        Case{"qm_takes_chars", "FOO??.*", "FOOBA.C", true},
        Case{"qm_at_most_its_count", "FOO??.*", "FOOBAR.C", false},
        Case{"qm_needs_a_char_inside", "A?C", "AC", false},
        Case{"qm_one_char", "A?C", "ABC", true},
        Case{"qm_nothing_at_end", "AB?", "AB", true},
        Case{"qm_never_takes_dot", "A?B", "A.B", false},
        Case{"dot_qm_takes_no_ext", "FOO.???", "FOO", true},
        Case{"dot_qm_takes_ext", "FOO.???", "FOO.TXT", true},
        Case{"dot_qm_takes_short_ext", "FOO.???", "FOO.C", true},
        Case{"dot_qm_refuses_long_ext", "FOO.???", "FOO.TEXT", false},
        Case{"dot_star_takes_no_ext", "A.*", "A", true},
        Case{"dot_star_refuses_other_char", "A.*", "AB", false},
        Case{"star_runs_over_dots", "*.gz", "a.tar.gz", true},
        Case{"star_ext_must_end", "*.gz", "a.gz.bak", false},
        Case{"star_in_the_middle", "a*b*c", "aXbYc", true},
        Case{"star_in_the_middle_refuses", "a*b*c", "aXbY", false},
        Case{"literal_dot", "*.TXT", "notesTXT", false},
        Case{"case_folds_ascii", "*.TXT", "notes.txt", true},
        Case{"case_folds_both_ways", "trip.txt", "TRIP.TXT", true},
        Case{"non_ascii_exact_only", "\xc3\x84.txt", "\xc3\xa4.txt", false},
        Case{"non_ascii_itself", "\xc3\x84.txt", "\xc3\x84.TXT", true},
        Case{"literal_shorter", "abc", "ab", false},
        Case{"literal_longer", "abc", "abcd", false},
        Case{"dotfile_not_by_star", "*", ".env", false},
        Case{"dotfile_not_by_star_ext", "*.TXT", ".notes.TXT", false},
        Case{"dotfile_not_by_qm", "?env", ".env", false},
        Case{"dotfile_by_name", ".env", ".ENV", true},
        Case{"dotfile_by_dot_star", ".*", ".env", true},
        Case{"dot_star_refuses_plain", ".*", "env", false},
        Case{"empty_pattern", "", "a", false},
        Case{"many_stars_no_backtracking", manystars, std::string(2000, 'a'), false},
        Case{"many_stars_match", manystars, std::string(400, 'a') + "b", true}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.label); });

TEST(HasWild, StarAndQuestionMarkOnly) {
    EXPECT_TRUE(dos::haswild("a*"));
    EXPECT_TRUE(dos::haswild("?"));
    EXPECT_FALSE(dos::haswild("a.b[c]"));
}

}  // namespace
