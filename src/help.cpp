#include "help.hpp"

#include <cstdio>
#include <cstring>

int help(int argc, char** argv) {
    if (argc != 2) return -1;
    const char* a = argv[1];
    const char* text;
    if (std::strcmp(a, "--version") == 0)
        text = "unctrlz " UNCTRLZ_VERSION "\n";
    else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 ||
             (hostword != nullptr && std::strcmp(a, hostword) == 0))
        text = usage;
    else
        return -1;
    // A text that did not reach its reader (a full disk, a closed pipe) is
    // a failure like any other.
    const bool ok = std::fputs(text, stdout) >= 0;
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}
