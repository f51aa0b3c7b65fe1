#!/bin/sh
# The program under valgrind, for a run of the black-box suite: an invalid
# access or a leak is reported on stderr, where the tests expect nothing,
# and makes the exit status 99, which no test expects either.
exec valgrind --quiet --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible "$@"
