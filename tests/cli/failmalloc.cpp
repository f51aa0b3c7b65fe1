// Preloaded into the executable by a test: every malloc() of exactly
// $FAILMALLOC_SIZE bytes fails, so that one chosen allocation of the
// program can be made to run out of memory.
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t n);

extern "C" void* malloc(std::size_t n) {
    static const char* fail = std::getenv("FAILMALLOC_SIZE");
    if (fail != nullptr && n == std::strtoul(fail, nullptr, 10)) return nullptr;
    return __libc_malloc(n);
}
