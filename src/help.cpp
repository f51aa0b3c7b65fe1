#include "help.hpp"

#include <cstdio>
#include <cstring>

int help(int argc, char** argv) {
    const char* text = nullptr;
    // The host's own word asks for help wherever it stands, as it does of
    // the host's own commands.
    if (hostword != nullptr)
        for (int i = 1; i < argc && text == nullptr; ++i)
            if (std::strcmp(argv[i], hostword) == 0) text = usage;
    if (text == nullptr) {
        if (argc != 2) return -1;
        const char* a = argv[1];
        if (std::strcmp(a, "--version") == 0)
            text = "unctrlz " UNCTRLZ_VERSION "\n";
        else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)
            text = usage;
        else
            return -1;
    }
    // A text that did not reach its reader (a full disk, a closed pipe) is
    // a failure like any other.
    const bool ok = std::fputs(text, stdout) >= 0;
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}
