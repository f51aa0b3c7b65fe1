// Swaps two names of the current directory with each other, over and over,
// until it is killed: a directory and a link to another one, as a user who
// owns the directory above them may do, so that a path through the name
// meets now the one and now the other.
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        ::fprintf(stderr, "usage: %s NAME NAME\n", argv[0]);
        return 2;
    }
    for (;;) {
        if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            ::perror("renameat2");
            return 1;
        }
    }
}
