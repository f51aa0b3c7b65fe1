/*
 * Checks how file names are shown, alone and inside messages. Each name goes through quotename and
 * must give the text in its row; where that text differs from the name, bash, if present, reads it
 * back and must print the original bytes. The last test checks messages from reason that name a
 * working file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <string>

#include "tell.hpp"

namespace {

struct Quote {
    const char* label;
    std::string name, shown;
};

void PrintTo(const Quote& q, std::ostream* os) { *os << q.label; }

class QuoteName : public testing::TestWithParam<Quote> {};

// What the shell reads back from the quoted form is the name itself:
// checked for each row by bash, where there is one.
TEST_P(QuoteName, Table) {
    const Quote& c = GetParam();
    EXPECT_EQ(quotename(c.name), c.shown);
    // A name shown unchanged need not be a shell word, as `it's a file.txt` is not, so only
    // changed ones go to bash.
    if (c.shown != c.name && std::system("command -v bash >/dev/null") == 0) {
        std::string cmd = "bash -c 'printf %s " ;
        std::string lit;
        // Two shells read this line: popen's, then bash. Each quote is closed, escaped and
        // reopened for the first, so `$'\t'` is sent as `$'\''\t'\''` and reaches bash as it was.
        for (char ch : c.shown) lit += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        cmd += lit + "'";
        std::FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string back;
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) back.append(buf, n);
        pclose(p);
        EXPECT_EQ(back, c.name) << c.shown;
    }
}

// Control characters, C1 ones included, and bytes that are not valid UTF-8 force quoting: the
// plain runs go in '...', the rest in $'...' as \n, \r, \t or three octal digits, so 0xe9 becomes
// \351.
INSTANTIATE_TEST_SUITE_P(
    Names, QuoteName,
    testing::Values(
        Quote{"plain", "DOCS/LETTER.TXT", "DOCS/LETTER.TXT"},
        Quote{"blanks_and_quotes_show_as_they_are", "  it's a file.txt", "  it's a file.txt"},
        Quote{"utf8_shows", "Gr\xc3\xbc\xc3\x9f" "e.txt", "Gr\xc3\xbc\xc3\x9f" "e.txt"},
        Quote{"newline", "new\nline.txt", "'new'$'\\n''line.txt'"},
        Quote{"control_first_and_last", "\x1b" "a\t", "$'\\033''a'$'\\t'"},
        Quote{"run_of_controls", "a\r\n", "'a'$'\\r\\n'"},
        Quote{"quote_beside_control", "it's\n", "'it'\\''s'$'\\n'"},
        Quote{"latin1_byte", "caf\xe9.txt", "'caf'$'\\351''.txt'"},
        Quote{"cut_sequence", "\xc3", "$'\\303'"},
        Quote{"overlong_slash", "a\xc0\xaf", "'a'$'\\300\\257'"},
        Quote{"surrogate", "\xed\xa0\x80", "$'\\355\\240\\200'"},
        Quote{"c1_control", "a\xc2\x85", "'a'$'\\302\\205'"},
        Quote{"del", "a\x7f", "'a'$'\\177'"}),
    [](const testing::TestParamInfo<Quote>& i) { return std::string(i.param.label); });

TEST(Reason, KeptNamesTheWorkingFileBesideTheFile) {
    // The directory is taken from the second argument and put before the third: DOCS/ and
    // .utodc.X.
    EXPECT_EQ(reason(kept, "DOCS/A.TXT", ".utodc.X"),
              "another program wrote to it as it took its new name; what it wrote to the old "
              "file is kept as DOCS/.utodc.X");
    EXPECT_EQ(reason(copykept, "A.TXT", ".utodc.\n"),
              "could not take its new name; left as it was, and its copy kept as '.utodc.'$'\\n'");
}

}  // namespace
