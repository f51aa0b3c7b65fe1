/*
 * Runs dos::fnsplit and dos::fnmerge over tables of paths and compares the parts, or the joined
 * path, with the text each row expects. The split table pins which leading characters count as a
 * drive, that either slash ends the directory, and that the extension starts at the last dot. The
 * merge table pins what is put between the parts: a missing colon after the drive and a missing
 * separator after the directory, but no dot before the extension. The tests compare text alone, so
 * none of the paths has to exist.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/dos.hpp"

namespace {

struct Split {
    const char* label;
    std::string path, drive, dir, name, ext;
};

class FnSplit : public testing::TestWithParam<Split> {};

TEST_P(FnSplit, Table) {
    const Split& c = GetParam();
    // Each part can be as long as the whole path, so each buffer takes the path and its
    // terminator; the drive needs one character, a colon and the terminator.
    std::vector<char> dir(c.path.size() + 1), name(c.path.size() + 1), ext(c.path.size() + 1);
    char drive[3];
    dos::fnsplit(c.path.c_str(), drive, dir.data(), name.data(), ext.data());
    EXPECT_EQ(drive, c.drive);
    EXPECT_EQ(dir.data(), c.dir);
    EXPECT_EQ(name.data(), c.name);
    EXPECT_EQ(ext.data(), c.ext);
}

// Two components of 300 characters and two separators make 602, and the row adds `f.txt` for 607.
const std::string deep = std::string(300, 'd') + "/" + std::string(300, 'e') + "/";

INSTANTIATE_TEST_SUITE_P(
    Overview, FnSplit,
    testing::Values(
        Split{"drive_dir_pattern", "B:\\LETTERS\\T*.TXT", "B:", "\\LETTERS\\", "T*", ".TXT"},
        Split{"drive_relative", "A:*.DOC", "A:", "", "*", ".DOC"},
        Split{"bare_name", "foo.txt", "", "", "foo", ".txt"},
        // Fault: leading blanks were skipped, so `  a.txt` named a.txt.
        Split{"leading_blanks_kept_in_the_directory", "  dir/x", "", "  dir/", "x", ""},
        Split{"leading_blanks_kept_in_the_name", "  a.txt", "", "", "  a", ".txt"},
        Split{"blank_before_a_colon_is_no_drive", " A:x", "", "", " A:x", ""},
        Split{"blank_alone", " ", "", "", " ", ""},
        Split{"both_separators", "a/b\\c/d.e.f", "", "a/b\\c/", "d.e", ".f"},
        Split{"dir_only", "dir/", "", "dir/", "", ""},
        Split{"absolute", "/abs/x", "", "/abs/", "x", ""},
        Split{"parent", "../x", "", "../", "x", ""},
        Split{"any_char_drive", "1:x", "1:", "", "x", ""},
        Split{"colon_later_is_no_drive", "ab:c", "", "", "ab:c", ""},
        Split{"empty", "", "", "", "", ""},
        Split{"long_path_not_cut", deep + "f.txt", "", deep, "f", ".txt"}),
    [](const testing::TestParamInfo<Split>& p) { return std::string(p.param.label); });

TEST(FnSplit, NullOutputsAreSkipped) {
    char drive[3];
    char dir[16];
    dos::fnsplit("C:\\x\\y.z", drive, dir, nullptr, nullptr);
    EXPECT_STREQ(drive, "C:");
    EXPECT_STREQ(dir, "\\x\\");
}

struct Merge {
    const char* label;
    // Plain pointers rather than strings, so that a row can pass null.
    const char *drive, *dir, *name, *ext;
    std::string out;
};

class FnMerge : public testing::TestWithParam<Merge> {};

TEST_P(FnMerge, Table) {
    const Merge& c = GetParam();
    // Filled with X rather than zeros, so that a terminator fnmerge leaves out shows up as extra
    // characters.
    std::vector<char> out(1024, 'X');
    dos::fnmerge(out.data(), c.drive, c.dir, c.name, c.ext);
    EXPECT_EQ(out.data(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Overview, FnMerge,
    testing::Values(
        Merge{"drive_relative", "A:", "", "NAME.DOC", "", "A:NAME.DOC"},
        Merge{"drive_and_dir", "B:", "\\LETTERS\\", "TRIP.TXT", "", "B:\\LETTERS\\TRIP.TXT"},
        Merge{"drive_letter_only", "A", "", "x", "", "A:x"},
        Merge{"dir_without_separator", "", "dir", "x", "", "dir/x"},
        Merge{"dir_with_slash", "", "dir/", "x", "", "dir/x"},
        Merge{"no_dot_between_name_and_ext", "", "dir/", "utod", "c", "dir/utodc"},
        Merge{"bare", "", "", "utod", "c", "utodc"},
        Merge{"nulls_are_empty", nullptr, nullptr, "x", nullptr, "x"}),
    [](const testing::TestParamInfo<Merge>& p) { return std::string(p.param.label); });

}  // namespace
