// Times the program's search alone: findfirst and findnext over one file
// specification, as the program builds its list of files, without
// rewriting any of them.  Prints "SECONDS COUNT".
#include <cstdio>
#include <ctime>

#include "dos/dos.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_search SPEC\n");
        return 2;
    }
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    dos::ffblk ff;
    unsigned long count = 0;
    for (int r = dos::findfirst(argv[1], &ff, 0); r == 0; r = dos::findnext(&ff)) ++count;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double secs = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("%.6f %lu\n", secs, count);
    return 0;
}
