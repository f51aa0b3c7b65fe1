/*
 * Checks the matcher, the hash that goes with it, the wildcard test, the dot-file rule and the
 * case folding table against fixed examples. Rows of pattern, name and expected answer from two
 * tables, one for the DOS wildcard rules and one for UTF-8 names, run through a single
 * parameterized test body, which also compares hashes where a row allows it. The remaining tests
 * call their functions directly and need no fixture state. A new matching rule is covered by
 * adding a row, not a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "dos/casefold.hpp"
#include "dos/dos.hpp"

namespace {

// One row of the matching tables. The fields are filled by position, so their order here must stay
// the order used in every row.
struct Case {
    // Becomes the last part of the test's name, as in Rules/Match.Table/star_takes_all. GoogleTest
    // accepts only letters, digits and underscores there and wants each label unique within its
    // instantiation; the same label may appear once under Rules and once under Unicode, as
    // qm_at_most_its_count does.
    const char* label;
    // Pattern and name are owning strings because the many-star rows build theirs at run time
    // instead of taking a literal.
    std::string pattern;
    std::string name;
    // The expected answer, which also decides whether the hashes are compared: a row that expects
    // no match says nothing about them.
    bool matches;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Case. Without it a failing row would be shown as a dump of the object's
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Holds no state of its own; it only ties the row type to the test body and to the two
// instantiations, which refer to it by name.
class Match : public testing::TestWithParam<Case> {};

// Runs once per row of both tables. The checks are EXPECT, so a wrong match result does not keep
// the hash check from running.
TEST_P(Match, Table) {
    const Case& c = GetParam();
    EXPECT_EQ(dos::match(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
    // The search finds such a name among a directory's by this number.
    if (c.matches && !dos::haswild(c.pattern)) {
        // Equal hashes are required in one direction only: names that match must share one, while
        // names that don't may collide. Folding case is not enough for this. The row "FOO.."
        // against "foo" matches and has no wildcard, so the hash must also come out the same with
        // the pattern's trailing dots as without them.
        EXPECT_EQ(dos::foldhash(c.pattern), dos::foldhash(c.name)) << c.pattern << " ~ " << c.name;
    }
}

// A pattern of many stars that never matches: a backtracking matcher would
// not finish this in the life of the test run.
const std::string manystars = [] {
    std::string p;
    // Gives 150 groups and a final `b`, 451 characters. Each group needs two characters of a run
    // of `a`, so 400 of them followed by `b` match: 300 go to the groups and the stars absorb the
    // other 100. Against 2000 `a` the closing `b` finds no partner, and every way of placing the
    // stars fails.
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
        Case{"non_ascii_itself", "\xc3\x84.txt", "\xc3\x84.TXT", true},
        Case{"literal_shorter", "abc", "ab", false},
        Case{"literal_longer", "abc", "abcd", false},
        // A dot-file is a name like any other here; POSIX hides it in its
        // search (see DotFile below).
        Case{"dotfile_by_star", "*", ".env", true},
        Case{"dotfile_by_star_ext", "*.TXT", ".notes.TXT", true},
        Case{"qm_not_at_a_leading_dot", "?env", ".env", false},
        Case{"dotfile_by_name", ".env", ".ENV", true},
        Case{"dotfile_by_dot_star", ".*", ".env", true},
        Case{"dot_star_refuses_plain", ".*", "env", false},
        Case{"empty_pattern", "", "a", false},
        Case{"many_stars_no_backtracking", manystars, std::string(2000, 'a'), false},
        Case{"many_stars_match", manystars, std::string(400, 'a') + "b", true}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.label); });

// Names in UTF-8: `?` takes one code point, and case is Unicode's simple
// folding.
INSTANTIATE_TEST_SUITE_P(
    Unicode, Match,
    testing::Values(
        Case{"qm_takes_a_two_byte_char", "?.txt", "é.txt", true},
        Case{"qm_takes_the_last_char", "caf?.txt", "café.txt", true},
        Case{"qm_takes_an_inner_char", "a?b.txt", "aéb.txt", true},
        Case{"two_qm_refuse_one_char", "a??b.txt", "aéb.txt", false},
        Case{"qm_takes_a_three_byte_char", "?本.txt", "日本.txt", true},
        Case{"qm_takes_a_four_byte_char", "?.txt", "📄.txt", true},
        Case{"qm_at_most_its_count", "?.txt", "日本.txt", false},
        Case{"star_over_chars", "c*é.txt", "cafébé.txt", true},
        Case{"star_dot_takes_no_dot", "*.", "café", true},
        Case{"upper_pattern_lower_name", "CAFÉ.TXT", "café.txt", true},
        Case{"lower_pattern_upper_name", "café2.txt", "CAFÉ2.TXT", true},
        Case{"latin_pair", "\xc3\x84.txt", "\xc3\xa4.txt", true},
        Case{"other_letter_refused", "CAFÉ.TXT", "cafè.txt", false},
        Case{"greek_pair", "ΣΟΦΊΑ", "σοφία", true},
        Case{"greek_final_sigma", "ΟΔΟΣ", "οδος", true},
        Case{"greek_final_sigma_both_small", "οδοσ", "οδος", true},
        Case{"cyrillic_pair", "ДОМ.txt", "дом.TXT", true},
        Case{"cyrillic_lower_pattern", "дом.txt", "ДОМ.TXT", true},
        Case{"four_byte_pair", "\U00010400.txt", "\U00010428.txt", true},
        Case{"four_byte_pair_other_way", "\U00010428.txt", "\U00010400.txt", true},
        // Three cases of one letter: capital, title case and small.
        Case{"title_case_to_small", "\u01c5", "\u01c6", true},
        Case{"capital_to_title_case", "\u01c4", "\u01c5", true},
        Case{"small_to_capital", "\u01c6", "\u01c4", true},
        // Full folding would make these one name.
        Case{"sharp_s_is_not_ss", "straße.txt", "STRASSE.TXT", false},
        Case{"ss_is_not_sharp_s", "ss", "ß", false},
        Case{"capital_sharp_s_is_sharp_s", "ẞ", "ß", true},
        // U+0130 folds only by the full and the Turkic rules.
        Case{"dotted_capital_i_is_not_i", "\u0130", "i", false},
        Case{"dotted_capital_i_itself", "\u0130.txt", "\u0130.TXT", true},
        Case{"kelvin_sign_is_k", "\u212a.txt", "k.txt", true},
        // No normalization: a letter and a combining accent are two.
        Case{"decomposed_is_not_composed", "caf\u00e9", "cafe\u0301", false},
        Case{"decomposed_is_two_chars", "caf??", "cafe\u0301", true},
        Case{"decomposed_not_one_char", "caf?", "cafe\u0301", false},
        // Bytes that are not UTF-8: one character each, matching only
        // themselves.
        Case{"stray_byte_itself", "\xff.txt", "\xff.TXT", true},
        Case{"stray_byte_not_another", "\xff.txt", "\xfe.txt", false},
        Case{"qm_takes_a_stray_byte", "?.txt", "\xff.txt", true},
        Case{"qm_takes_a_cut_sequence", "?.txt", "\xc3.txt", true},
        Case{"stray_bytes_are_chars_each", "?.txt", "\xc3\xff.txt", false},
        Case{"latin1_bytes_do_not_fold", "\xc9.txt", "\xe9.txt", false},
        Case{"stray_byte_is_no_code_point", "\xe9.txt", "é.txt", false},
        Case{"stray_byte_not_in_a_sequence", "\xc3", "é", false},
        Case{"cut_sequence_not_the_whole", "é", "\xc3", false},
        Case{"overlong_form_is_two_bytes", "??", "\xc0\xaf", true},
        Case{"overlong_form_not_one_char", "?", "\xc0\xaf", false},
        Case{"surrogate_is_three_bytes", "???", "\xed\xa0\x80", true},
        Case{"surrogate_not_one_char", "a?b", "a\xed\xa0\x80" "b", false},
        Case{"above_unicode_is_four_bytes", "a?b", "a\xf4\x90\x80\x80" "b", false},
        Case{"last_code_point", "a?b", "a\xf4\x8f\xbf\xbf" "b", true}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.label); });

// The matcher's binary search needs the table in ascending order, and a
// folding to one other code point.
TEST(CaseTable, AscendingAndEachToAnotherCodePoint) {
    // Stops the test on an empty or badly truncated table, over which the loop below would pass
    // with little or nothing checked.
    ASSERT_GT(dos::foldcount, 1000u);
    for (std::size_t i = 0; i < dos::foldcount; ++i) {
        const dos::foldpair& f = dos::foldtable[i];
        // A character that folds to itself has no entry. The reference matcher builds its letter
        // classes from this table and would list such a letter twice.
        EXPECT_NE(f.from, f.to) << std::hex << f.from;
        // 0x110000 is one past U+10FFFF, the last code point.
        EXPECT_LT(f.to, 0x110000u) << std::hex << f.from;
        // The first entry has no predecessor, and with an unsigned index `i - 1` would wrap around
        // at zero.
        if (i > 0) {
            // Strictly less, so duplicates fail as well: a code point has at most one folding.
            EXPECT_LT(dos::foldtable[i - 1].from, f.from) << std::hex << f.from;
        }
    }
}

// Which names a POSIX search hides from which patterns: a name that begins
// with a dot, from a pattern that does not.
TEST(DotFile, HiddenFromPatternsWithoutALeadingDot) {
    // The matcher itself lets `*` take ".env", as a row above expects, so hiding is a separate
    // question with its own table. Only the first character of each side counts: "*.TXT" contains
    // a dot but does not begin with one, and an empty pattern hides the name too.
    const struct {
        const char* pattern;
        const char* name;
        bool hidden;
    } cases[] = {{"*", ".env", true},        {"*.TXT", ".notes.TXT", true}, {"?env", ".env", true},
                 {"", ".env", true},         {".env", ".ENV", false},       {".*", ".env", false},
                 {"*", "env", false},        {"*", "a.env", false}};
    // These rows have no label, so the pattern and name are printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(dos::dotfile(c.pattern, c.name), c.hidden) << c.pattern << " ~ " << c.name;
}

// Brackets are ordinary characters here, unlike in a POSIX shell pattern. The table test relies on
// this function to choose the rows whose hashes must agree.
TEST(HasWild, StarAndQuestionMarkOnly) {
    EXPECT_TRUE(dos::haswild("a*"));
    EXPECT_TRUE(dos::haswild("?"));
    EXPECT_FALSE(dos::haswild("a.b[c]"));
}

}  // namespace
