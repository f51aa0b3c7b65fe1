// A Windows program for the tests of unctrlz.exe under Wine, to do what
// another Windows program would:
//
//   unctrlz_helper hold FILE        opens FILE for writing (sharing reading
//                                   and writing, as a log writer does),
//                                   says "held" on its output, and keeps
//                                   it open until its input ends
//   unctrlz_helper attrs FILE       prints FILE's attributes, in hex
//   unctrlz_helper setattrs FILE X  gives FILE the attributes X (hex)
//   unctrlz_helper turn DIR         takes the turn of DIR that runs of
//                                   unctrlz take (their named mutex),
//                                   says "turn", and holds it until its
//                                   input ends
//
// Exit status 0, or 2 with the system's error code on its output.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

int failed(const char* what) {
    std::printf("%s: error %lu\n", what, GetLastError());
    std::fflush(stdout);
    return 2;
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
    if (argc == 3 && std::wcscmp(argv[1], L"turn") == 0) {
        HANDLE d = CreateFileW(argv[2], FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (d == INVALID_HANDLE_VALUE) return failed("open");
        BY_HANDLE_FILE_INFORMATION bi;
        if (!GetFileInformationByHandle(d, &bi)) return failed("identity");
        CloseHandle(d);
        // The name under which unctrlz knows the directory's turn.
        wchar_t name[64];
        std::swprintf(name, sizeof name / sizeof name[0], L"Local\\unctrlz-%08llx-%016llx",
                      static_cast<unsigned long long>(bi.dwVolumeSerialNumber),
                      (static_cast<unsigned long long>(bi.nFileIndexHigh) << 32) |
                          bi.nFileIndexLow);
        HANDLE m = CreateMutexW(nullptr, FALSE, name);
        if (m == nullptr) return failed("mutex");
        if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return failed("wait");
        std::printf("turn\n");
        std::fflush(stdout);
        char b[64];
        DWORD n;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), b, sizeof b, &n, nullptr) && n > 0) {
        }
        ReleaseMutex(m);
        return 0;
    }
    std::printf("usage: unctrlz_helper hold|attrs FILE, setattrs FILE HEX, turn DIR\n");
    return 2;
}
