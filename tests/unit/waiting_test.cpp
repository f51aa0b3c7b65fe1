#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "waiting.hpp"

namespace {

// One copy to add: its directory, name and file (inode on device 1).
struct Add {
    int dir;
    std::string name;
    unsigned ino;
};

struct Case {
    const char* label;
    std::vector<Add> adds;
    // Looked up by directory and name, and the copy found (-1 none).
    std::vector<Add> finds;
    std::vector<int> found;
    // For each copy, the next of the same file (-1 none).
    std::vector<int> next;
};

class Waiting : public testing::TestWithParam<Case> {};

TEST_P(Waiting, Table) {
    const Case& c = GetParam();
    static waiting w;
    w.clear();
    for (std::size_t i = 0; i < c.adds.size(); ++i)
        w.add(static_cast<int>(i), c.adds[i].dir, c.adds[i].name.c_str(), {1, c.adds[i].ino});
    for (std::size_t i = 0; i < c.finds.size(); ++i)
        EXPECT_EQ(w.find(c.finds[i].dir, c.finds[i].name.c_str()), c.found[i]) << c.finds[i].name;
    for (std::size_t i = 0; i < c.next.size(); ++i)
        EXPECT_EQ(w.nextsame(static_cast<int>(i)), c.next[i]) << "copy " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Waiting,
    testing::Values(
        Case{"empty", {}, {{0, "A", 0}}, {-1}, {}},
        Case{"same_name_other_directory",
             {{0, "A", 1}, {1, "A", 2}},
             {{0, "A", 0}, {1, "A", 0}, {2, "A", 0}},
             {0, 1, -1},
             {-1, -1}},
        Case{"names_differ_in_case", {{0, "a", 1}}, {{0, "A", 0}, {0, "a", 0}}, {-1, 0}, {-1}},
        Case{"prefix_is_not_the_name", {{0, "AB", 1}}, {{0, "A", 0}, {0, "ABC", 0}}, {-1, -1}, {-1}},
        // One file under three names, another between them: each copy
        // leads to the next of its own file only.
        Case{"links_chained_in_order",
             {{0, "A", 7}, {0, "B", 8}, {0, "C", 7}, {1, "D", 7}},
             {{1, "D", 0}},
             {3},
             {2, -1, 3, -1}},
        Case{"one_file_two_names", {{0, "A", 5}, {0, "B", 5}}, {}, {}, {1, -1}}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.label); });

// A full index: every copy found, also where their hashes collide in the
// probes of a table only twice as large.
TEST(WaitingFull, EveryCopyFoundAndChained) {
    static waiting w;
    std::vector<std::string> names;
    for (int i = 0; i < waiting::max; ++i) names.push_back("f" + std::to_string(i) + ".txt");
    for (int i = 0; i < waiting::max; ++i)
        w.add(i, i % 8, names[i].c_str(), {1, static_cast<unsigned>(i % 100)});
    for (int i = 0; i < waiting::max; ++i) {
        EXPECT_EQ(w.find(i % 8, names[i].c_str()), i);
        EXPECT_EQ(w.find((i + 1) % 8, names[i].c_str()), -1);
        EXPECT_EQ(w.nextsame(i), i + 100 < waiting::max ? i + 100 : -1);
    }
    w.clear();
    EXPECT_EQ(w.find(0, names[0].c_str()), -1);
}

}  // namespace
