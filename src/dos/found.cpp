// The entries that a search found, handed out one by one: the same on
// every host.
#include <cerrno>

#include "dos/dos.hpp"

namespace dos {

int findnext(ffblk* ff) {
    if (ff->ff_next >= ff->ff_found.size()) {
        ff->ff_name = nullptr;
        errno = ENOENT;
        return -1;
    }
    ff->ff_ino = ff->ff_next < ff->ff_inos.size() ? ff->ff_inos[ff->ff_next] : 0;
    ff->ff_name = ff->ff_found[ff->ff_next++].c_str();
    return 0;
}

}  // namespace dos
