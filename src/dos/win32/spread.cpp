// A run over Win32 is never shared among processes: the system has no
// fork(), and its file calls cost far more than the walk of the list.
#include "dos/dos.hpp"

namespace dos {

int spread(int) { return 1; }

bool mine(std::uint64_t, int) { return true; }

bool lead() { return true; }

int gather(int status, bool* lost) {
    *lost = false;
    return status;
}

}  // namespace dos
