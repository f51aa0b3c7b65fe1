// Whether two files hold the same bytes: exit 0 when they do, 1 when they
// differ, 2 when one cannot be read.  Like cmp -s, at the speed of memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kBuf = 128 * 1024;

// Page-aligned: the kernel copies into a buffer that lies a few bytes past
// a page boundary many times slower on some processors.
struct Buffer {
    alignas(4096) char b[kBuf];
};

// Fills `buf` as far as the file goes: the count, or -1.
long long fill(int fd, char* buf) {
    std::size_t got = 0;
    while (got < kBuf) {
        ssize_t r = ::read(fd, buf + got, kBuf - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_same FILE1 FILE2\n");
        return 2;
    }
    int a = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    int b = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (a < 0 || b < 0) {
        std::perror(a < 0 ? argv[1] : argv[2]);
        return 2;
    }
    auto x = std::make_unique<Buffer>();
    auto y = std::make_unique<Buffer>();
    for (;;) {
        long long n = fill(a, x->b), m = fill(b, y->b);
        if (n < 0 || m < 0) {
            std::perror("read");
            return 2;
        }
        if (n != m || std::memcmp(x->b, y->b, static_cast<std::size_t>(n)) != 0) return 1;
        if (n == 0) return 0;
    }
}
