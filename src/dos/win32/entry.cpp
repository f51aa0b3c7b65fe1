// The entry point over Win32: the system hands the arguments over as
// UTF-16, and the program takes them as UTF-8, the layer's own encoding.
// The program's main() is compiled as unctrlz_main() on this host.
#include "dos/win32/host.hpp"

#include <new>
#include <string>
#include <vector>

int unctrlz_main(int argc, char** argv);

int wmain(int argc, wchar_t** argv) {
    // No dialog box for a drive without a disk (`A:*.TXT`): the call that
    // meets it fails, and so does the argument.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    std::vector<std::string> args;
    std::vector<char*> ptrs;
    try {
        args.resize(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i)
            // An argument that is not valid UTF-16 names no file: it is
            // passed on empty, and matches nothing.
            if (dos::host::narrow(argv[i], &args[static_cast<std::size_t>(i)]) < 0)
                args[static_cast<std::size_t>(i)].clear();
        for (std::string& a : args) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return unctrlz_main(argc, ptrs.data());
}
