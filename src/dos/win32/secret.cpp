// The user's own key, which Windows does not keep: its copies take their
// names by one rename that replaces the file, and none waits under a
// working name of its own for a later run to prove.
#include "dos/win32/host.hpp"

namespace dos {

int secret(unsigned char*, bool) {
    errno = ENOTSUP;
    return -1;
}

}  // namespace dos
