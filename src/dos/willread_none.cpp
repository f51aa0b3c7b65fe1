// Reading ahead over the next files, where the host has no such call in
// this layer yet: every hint is dropped, as the contract allows.
#include <cerrno>

#include "dos/dos.hpp"

namespace dos {

int willread(const char*) {
    errno = EAGAIN;
    return -1;
}

}  // namespace dos
