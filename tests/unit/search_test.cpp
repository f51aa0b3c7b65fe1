// The layer's directory search against real directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../cli/run.hpp"
#include "dos/dos.hpp"

namespace {

// Names come back in the order the search yields them, with no sorting here, so each comparison
// checks order as well as content. Any nonzero result ends the loop, so a failed search and one
// without matches both give an empty vector.
std::vector<std::string> find(const std::string& spec) {
    std::vector<std::string> v;
    dos::ffblk ff;
    for (int done = dos::findfirst(spec.c_str(), &ff, 0); done == 0; done = dos::findnext(&ff))
        v.emplace_back(ff.ff_name);
    return v;
}

using names = std::vector<std::string>;

class Search : public testing::Test {
protected:
    // One entry of each kind the search has to tell apart. e.txt links to a plain file and g.txt
    // to a directory, and "x\\y.txt" is a single name with a backslash in it.
    void SetUp() override {
        for (const char* n : {"b.txt", "a.txt", "C.TXT", ".h.txt", "x\\y.txt", "noext"})
            t::put(d / n, "x");
        ASSERT_EQ(::mkdir((d / "d.txt").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("a.txt", (d / "e.txt").c_str()), 0);
        ASSERT_EQ(::symlink("d.txt", (d / "g.txt").c_str()), 0);
        ASSERT_EQ(::mkfifo((d / "f.txt").c_str(), 0644), 0);
    }
    t::tmpdir d;
};

TEST_F(Search, PlainFilesOnlyInByteOrder) {
    // No directory, link, FIFO, dot-file, or name that holds a backslash.
    EXPECT_EQ(find(d / "*.txt"), (names{"C.TXT", "a.txt", "b.txt"}));
}

TEST_F(Search, DotFilesOnlyByADotPattern) {
    EXPECT_EQ(find(d / ".*"), (names{".h.txt"}));
    EXPECT_EQ(find(d / "*"), (names{"C.TXT", "a.txt", "b.txt", "noext"}));
}

// With both A.TXT and a.txt there, "a.txt" is spelled exactly and yields one name. "A.txt" is
// nobody's spelling, so case is ignored and both match, A (0x41) before a (0x61).
TEST_F(Search, ExactNameTakesThatEntryAlone) {
    t::put(d / "A.TXT", "x");
    EXPECT_EQ(find(d / "a.txt"), (names{"a.txt"}));
    EXPECT_EQ(find(d / "A.txt"), (names{"A.TXT", "a.txt"}));
    EXPECT_EQ(find(d / "c.txt"), (names{"C.TXT"}));
}

// A name found by its exact spelling and one found through the listing
// agree on what matches: case beyond ASCII too.
TEST_F(Search, ExactNameBeyondAsciiRegardlessOfCase) {
    for (const char* n : {"caf\u00e9.txt", "CAF\u00c9.TXT", "\u0434\u043e\u043c.txt"})
        t::put(d / n, "x");
    EXPECT_EQ(find(d / "caf\u00e9.txt"), (names{"caf\u00e9.txt"}));
    EXPECT_EQ(find(d / "CAF\u00c9.TXT"), (names{"CAF\u00c9.TXT"}));
    EXPECT_EQ(find(d / "Caf\u00c9.txt"), (names{"CAF\u00c9.TXT", "caf\u00e9.txt"}));
    EXPECT_EQ(find(d / "\u0414\u041e\u041c.TXT"), (names{"\u0434\u043e\u043c.txt"}));
    EXPECT_EQ(find(d / "caf?.txt"), (names{"CAF\u00c9.TXT", "caf\u00e9.txt"}));
}

// These names exist exactly as typed, so the path that takes an exact name must check the kind of
// entry too.
TEST_F(Search, ExactNameOfANonFileFindsNothing) {
    EXPECT_EQ(find(d / "d.txt"), names{});
    EXPECT_EQ(find(d / "e.txt"), names{});
    EXPECT_EQ(find(d / "f.txt"), names{});
}

TEST_F(Search, DirectoryAsTyped) {
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    t::put(d / "sub/k.txt", "x");
    EXPECT_EQ(find(d.path() + "\\sub\\*.TXT"), (names{"k.txt"}));
    EXPECT_EQ(find(d / "sub/../b.*"), (names{"b.txt"}));
    // Blanks before the path are part of it: a directory `   ` that is
    // not there, and never the path after them.
    EXPECT_EQ(find("   " + d.path() + "/sub/k.txt"), names{});
    ASSERT_EQ(::mkdir((d / "  sp").c_str(), 0755), 0);
    t::put(d / "  sp/ k.txt", "x");
    EXPECT_EQ(find(d / "  sp/ k.txt"), (names{" k.txt"}));
    EXPECT_EQ(find(d / "  sp/ *"), (names{" k.txt"}));
    // A wildcard before the last component is an ordinary character.
    EXPECT_EQ(find(d / "s*/k.txt"), names{});
}

// Calls findfirst directly to pin its result to -1, which find() would hide. With "A:" in front,
// even a directory that exists and holds files gives nothing.
TEST_F(Search, NothingFound) {
    dos::ffblk ff;
    EXPECT_EQ(dos::findfirst((d / "*.none").c_str(), &ff, 0), -1);
    EXPECT_EQ(dos::findfirst((d / "missing/*").c_str(), &ff, 0), -1);
    EXPECT_EQ(dos::findfirst((d / "").c_str(), &ff, 0), -1);
    EXPECT_EQ(dos::findfirst(("A:" + d.path() + "/*").c_str(), &ff, 0), -1);
    EXPECT_EQ(dos::findfirst("A:*.txt", &ff, 0), -1);
}

TEST_F(Search, DriveLikeNameOnlyBelowADirectory) {
    t::put(d / "c:x.txt", "x");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(d.path().c_str()), 0);
    // A bare pattern is resolved against the current directory, hence the chdir. The result is
    // kept and checked only after the old directory is restored, so a mismatch cannot leave later
    // tests elsewhere.
    names bare = find("c*");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(bare, (names{"C.TXT"}));
    EXPECT_EQ(find(d / "c*"), (names{"C.TXT", "c:x.txt"}));
}

}  // namespace
