// The Win32 layer's identities, run under Wine against real files and
// processes: lasting keys of files and their links, the names a held
// directory lists by prefix, the lock that only others' locks meet, and
// the run's own identity, which tells a process that ended from one that
// runs.  Started with the argument `child`, the program is such a process:
// it says its runid() and runs until its input ends.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.hpp"

namespace {

// A directory of its own under the system's temporary one, removed with
// what it holds.
struct tmpdir {
    tmpdir() {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        wchar_t name[MAX_PATH + 1];
        for (unsigned k = GetTickCount();; ++k) {
            std::swprintf(name, MAX_PATH, L"%lsunctrlz-ids-%lx-%x", base, GetCurrentProcessId(), k);
            if (CreateDirectoryW(name, nullptr)) break;
        }
        wpath = name;
        char u[4 * MAX_PATH];
        WideCharToMultiByte(CP_UTF8, 0, name, -1, u, sizeof u, nullptr, nullptr);
        path = u;
        dir = dos::opendir(path.c_str());
    }
    ~tmpdir() {
        if (dir >= 0) (void)dos::closedir(dir);
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((wpath + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do DeleteFileW((wpath + L"\\" + fd.cFileName).c_str());
            while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        RemoveDirectoryW(wpath.c_str());
    }
    std::wstring at(const wchar_t* name) const { return wpath + L"\\" + name; }
    void put(const wchar_t* name, const char* text) const {
        HANDLE h = CreateFileW(at(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n;
        WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
        CloseHandle(h);
    }
    int open(const char* name) const { return dos::open(dir, name, dos::rdonly | dos::binary); }
    std::wstring wpath;
    std::string path;
    int dir = -1;
};

dos::filekey keyof(const tmpdir& d, const char* name) {
    dos::filekey k;
    const int h = d.open(name);
    EXPECT_GE(h, 0) << name;
    EXPECT_EQ(dos::getfkey(h, &k), 0) << name;
    EXPECT_GT(k.n, 0u);
    (void)dos::close(h);
    return k;
}

TEST(Keys, LinksShareOneAndOtherFilesDiffer) {
    tmpdir d;
    ASSERT_GE(d.dir, 0);
    d.put(L"a", "a");
    d.put(L"b", "b");
    ASSERT_TRUE(CreateHardLinkW(d.at(L"a2").c_str(), d.at(L"a").c_str(), nullptr));
    const dos::filekey a = keyof(d, "a"), a2 = keyof(d, "a2"), b = keyof(d, "b");
    EXPECT_TRUE(a == a2);
    EXPECT_FALSE(a == b);
    // The same file once more, through a handle of its own.
    EXPECT_TRUE(keyof(d, "a") == a);
}

TEST(Owners, FilesThatWeMadeAreOurs) {
    tmpdir d;
    d.put(L"a", "a");
    d.put(L"b", "b");
    const int a = d.open("a"), b = d.open("b");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(dos::sameowner(a, b), 1);
    (void)dos::close(a);
    (void)dos::close(b);
}

struct Listing {
    const char* label;
    const char* prefix;
    std::vector<std::string> names;
};

void PrintTo(const Listing& c, std::ostream* os) { *os << c.label; }

class Listdir : public testing::TestWithParam<Listing> {};

TEST_P(Listdir, NamesThatBeginWithThePrefixExactly) {
    const Listing& c = GetParam();
    tmpdir d;
    ASSERT_GE(d.dir, 0);
    for (const wchar_t* n : {L".utodc.1", L".utodc.22", L".utodc", L"utodc", L"UTODC.x",
                             L"\u00e9t\u00e9.utodc.x", L"a long name, longer than 8.3.txt"})
        d.put(n, "x");
    std::vector<std::string> got{"what was there before"};
    ASSERT_EQ(dos::listdir(d.dir, c.prefix, &got), 0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Win32, Listdir,
    testing::Values(
        Listing{"working_names", ".utodc.", {".utodc.1", ".utodc.22"}},
        // The system's own matching takes `.utodc*` to match `.utodc` and
        // a name's case as it comes: only bytes count here.
        Listing{"prefix_that_is_a_whole_name", ".utodc", {".utodc", ".utodc.1", ".utodc.22"}},
        Listing{"case_counts", "UTODC", {"UTODC.x"}},
        Listing{"beyond_ascii", "\xc3\xa9t", {"\xc3\xa9t\xc3\xa9.utodc.x"}},
        // A short name of the system's making (A LONG~1.TXT) is no name
        // of the directory's.
        Listing{"short_names_are_not_listed", "A", {}},
        Listing{"wildcards_of_the_system_are_characters", "*", {}},
        Listing{"no_match", "zz", {}},
        Listing{"everything",
                "",
                {".utodc", ".utodc.1", ".utodc.22", "UTODC.x", "a long name, longer than 8.3.txt",
                 "utodc", "\xc3\xa9t\xc3\xa9.utodc.x"}}),
    [](const testing::TestParamInfo<Listing>& p) { return std::string(p.param.label); });

TEST(Listdir, AHandleThatHoldsNoDirectoryIsRefused) {
    std::vector<std::string> got;
    EXPECT_EQ(dos::listdir(127, "", &got), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Locks, AnotherHandleIsRefusedAndStillReads) {
    tmpdir d;
    d.put(L"a", "abc");
    const int h1 = d.open("a"), h2 = d.open("a");
    ASSERT_GE(h1, 0);
    ASSERT_GE(h2, 0);
    ASSERT_EQ(dos::trylock(h1), 0);
    EXPECT_EQ(dos::trylock(h2), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    char buf[8];
    EXPECT_EQ(dos::read(h2, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Closing the holder frees the lock.
    (void)dos::close(h1);
    EXPECT_EQ(dos::trylock(h2), 0);
    (void)dos::close(h2);
}

TEST(Names, RenameNewRefusesATakenNameAndLeavesBoth) {
    tmpdir d;
    d.put(L"a", "a");
    d.put(L"b", "b");
    errno = 0;
    EXPECT_EQ(dos::renamenew(d.dir, "a", "b"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dos::renamenew(d.dir, "a", "c"), 0);
    std::vector<std::string> got;
    ASSERT_EQ(dos::listdir(d.dir, "", &got), 0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"b", "c"}));
}

TEST(Names, OthersMayWriteEveryDirectoryAndNoKeyIsKept) {
    tmpdir d;
    EXPECT_EQ(dos::othersmaywrite(d.dir), 1);
    unsigned char k[dos::secretlen];
    errno = 0;
    EXPECT_EQ(dos::secret(k, true), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

// This program once more, as a child that says its runid() on its output
// and runs until its input ends.
struct child {
    child() {
        wchar_t self[MAX_PATH + 1];
        GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE inr, outw;
        CreatePipe(&inr, &in, &sa, 0);
        CreatePipe(&out, &outw, &sa, 0);
        SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inr;
        si.hStdOutput = outw;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" child";
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi)) {
            process = pi.hProcess;
            CloseHandle(pi.hThread);
        }
        CloseHandle(inr);
        CloseHandle(outw);
        char buf[64];
        DWORD n;
        while (process != nullptr && id.find('\n') == std::string::npos &&
               ReadFile(out, buf, sizeof buf, &n, nullptr) && n > 0)
            id.append(buf, n);
        // The C runtime's text mode ends the line with CR LF.
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    }
    void end() {
        if (in != nullptr) CloseHandle(in);
        in = nullptr;
        if (process != nullptr) WaitForSingleObject(process, 30000);
    }
    ~child() {
        end();
        if (process != nullptr) CloseHandle(process);
        CloseHandle(out);
    }
    HANDLE in = nullptr, out = nullptr, process = nullptr;
    std::string id;
};

TEST(Runs, OwnIdIsAliveAndOfItsCharacters) {
    const std::string id = dos::runid();
    EXPECT_FALSE(id.empty());
    EXPECT_LE(id.size(), 47u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id, dos::runid());
    EXPECT_EQ(dos::alive(id.c_str()), 1);
}

TEST(Runs, AChildIsAliveUntilItEnds) {
    child c;
    ASSERT_NE(c.process, nullptr);
    ASSERT_FALSE(c.id.empty());
    EXPECT_NE(c.id, dos::runid());
    EXPECT_EQ(dos::alive(c.id.c_str()), 1) << c.id;
    c.end();
    // The process object stays while we hold it: it has ended all the same.
    EXPECT_EQ(dos::alive(c.id.c_str()), 0) << c.id;
    CloseHandle(c.process);
    c.process = nullptr;
    EXPECT_EQ(dos::alive(c.id.c_str()), 0) << c.id;
}

TEST(Runs, AnIdOfTheNumberOfALiveProcessWithAnotherStartIsNotIt) {
    // Our own number, with a creation time that we did not have.
    char id[48];
    std::snprintf(id, sizeof id, "%lx-1", GetCurrentProcessId());
    EXPECT_EQ(dos::alive(id), 0);
}

struct Bad {
    const char* label;
    const char* id;
};

void PrintTo(const Bad& c, std::ostream* os) { *os << c.label; }

class NotARunId : public testing::TestWithParam<Bad> {};

TEST_P(NotARunId, HasEnded) { EXPECT_EQ(dos::alive(GetParam().id), 0); }

INSTANTIATE_TEST_SUITE_P(Win32, NotARunId,
                         testing::Values(Bad{"empty", ""}, Bad{"one_field", "1f"},
                                         Bad{"trailing", "1f-2-3"}, Bad{"not_hex", "x-1"},
                                         Bad{"too_large", "1ffffffff-1"}),
                         [](const testing::TestParamInfo<Bad>& p) {
                             return std::string(p.param.label);
                         });

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "child") == 0) {
        std::printf("%s\n", dos::runid());
        std::fflush(stdout);
        char b[64];
        DWORD n;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), b, sizeof b, &n, nullptr) && n > 0) {
        }
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
