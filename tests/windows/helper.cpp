// A Windows program for the tests of unctrlz.exe under Wine, to do what
// another Windows program would:
//
//   unctrlz_helper hold FILE        opens FILE for writing (sharing reading
//                                   and writing, as a log writer does),
//                                   says "held" on its output, and keeps
//                                   it open until its input ends
//   unctrlz_helper attrs FILE       prints FILE's attributes, in hex
//   unctrlz_helper setattrs FILE X  gives FILE the attributes X (hex)
//   unctrlz_helper poll FILE X      opens FILE for reading with the
//                                   sharing X (hex), reads and closes it,
//                                   over and over, says "polling", and
//                                   once its input ends, how many opens
//                                   it made and how many were refused
//   unctrlz_helper read FILE X MS   holds FILE open for reading with the
//                                   sharing X for MS milliseconds, after
//                                   saying "held"
//   unctrlz_helper keep FILE X      the same until its input ends
//   unctrlz_helper version FILE     prints the version resource of FILE:
//                                   its file version, and its FileVersion
//                                   text
//   unctrlz_helper short PATH       prints the short (8.3) name of PATH's
//                                   last component, as `dir /x` shows it
//
// Exit status 0, or 2 with the system's error code on its output.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <thread>
#include <vector>

namespace {

int failed(const char* what) {
    std::printf("%s: error %lu\n", what, GetLastError());
    std::fflush(stdout);
    return 2;
}

void waitinput() {
    char b[64];
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), b, sizeof b, &n, nullptr) && n > 0) {
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"hold") == 0) {
        HANDLE h = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return failed("open");
        std::printf("held\n");
        std::fflush(stdout);
        char b[64];
        DWORD n;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), b, sizeof b, &n, nullptr) && n > 0) {
        }
        CloseHandle(h);
        return 0;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"attrs") == 0) {
        const DWORD a = GetFileAttributesW(argv[2]);
        if (a == INVALID_FILE_ATTRIBUTES) return failed("attributes");
        std::printf("%lx\n", a);
        return 0;
    }
    if (argc == 4 && std::wcscmp(argv[1], L"setattrs") == 0) {
        const DWORD a = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 16));
        if (!SetFileAttributesW(argv[2], a)) return failed("set attributes");
        return 0;
    }
    if (argc == 4 && std::wcscmp(argv[1], L"poll") == 0) {
        // A reader such as an indexer: opens FILE again and again with the
        // sharing X (hex), reads it and closes it, until its input ends.
        const DWORD share = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 16));
        static std::atomic<bool> stop{false};
        long opens = 0, refused = 0;
        DWORD first = 0;
        std::thread t([&] {
            char b[4096];
            while (!stop.load()) {
                HANDLE h = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
                ++opens;
                if (h == INVALID_HANDLE_VALUE) {
                    ++refused;
                    if (first == 0) first = GetLastError();
                    continue;
                }
                DWORD n;
                while (ReadFile(h, b, sizeof b, &n, nullptr) && n > 0) {
                }
                CloseHandle(h);
            }
        });
        std::printf("polling\n");
        std::fflush(stdout);
        waitinput();
        stop = true;
        t.join();
        std::printf("%ld opens, %ld refused, first error %lu\n", opens, refused, first);
        std::fflush(stdout);
        return 0;
    }
    if (argc == 5 && std::wcscmp(argv[1], L"read") == 0) {
        // A reader that holds FILE open with the sharing X (hex) for N ms.
        const DWORD share = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 16));
        HANDLE h = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return failed("open");
        std::printf("held\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
        CloseHandle(h);
        return 0;
    }
    if (argc == 4 && std::wcscmp(argv[1], L"keep") == 0) {
        const DWORD share = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 16));
        HANDLE h = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return failed("open");
        std::printf("held\n");
        std::fflush(stdout);
        waitinput();
        CloseHandle(h);
        return 0;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"version") == 0) {
        DWORD ignored = 0;
        const DWORD n = GetFileVersionInfoSizeW(argv[2], &ignored);
        if (n == 0) return failed("version size");
        std::vector<char> info(n);
        if (!GetFileVersionInfoW(argv[2], 0, n, info.data())) return failed("version");
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT len = 0;
        if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len))
            return failed("fixed version");
        wchar_t* text = nullptr;
        if (!VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                            reinterpret_cast<void**>(&text), &len))
            return failed("version text");
        std::printf("%u.%u.%u.%u %ls\n", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                    LOWORD(fixed->dwFileVersionLS), text);
        return 0;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"short") == 0) {
        const DWORD n = GetShortPathNameW(argv[2], nullptr, 0);
        if (n == 0) return failed("short name size");
        std::vector<wchar_t> w(n);
        if (GetShortPathNameW(argv[2], w.data(), n) == 0) return failed("short name");
        const wchar_t* last = w.data();
        for (const wchar_t* p = w.data(); *p != L'\0'; ++p)
            if (*p == L'\\' || *p == L'/') last = p + 1;
        char out[MAX_PATH * 4];
        if (WideCharToMultiByte(CP_UTF8, 0, last, -1, out, sizeof out, nullptr, nullptr) == 0)
            return failed("short name text");
        std::printf("%s\n", out);
        return 0;
    }
    std::printf("usage: unctrlz_helper hold|attrs|short FILE, setattrs|poll FILE HEX, read FILE HEX MS, keep FILE HEX, version FILE\n");
    return 2;
}
