// Makes the benchmark's inputs, and beside each the content it must have
// once its 0x1A bytes are gone, so that every tool's output can be checked
// without trusting any of them.
//
//   bench_mkinput text BYTES FILE EXPECTED
//       one text-like file: CR LF lines of words, a 0x1A every 4 KiB or so
//   bench_mkinput many COUNT BYTES DIR EXPECTED_DIR
//       COUNT such files of BYTES each, f00000.txt and on, every one with
//       at least one 0x1A, the first at a random place within its first
//       2 KiB or its first half
//   bench_mkinput mixed COUNT BYTES DIR EXPECTED_DIR
//       the same, but with the marks at random from the start of each file
//       on: of files of 4 KiB, about half have none
//   bench_mkinput tree COUNT BYTES DIRS DIR EXPECTED_DIR
//       COUNT files as by many, spread over DIRS directories d0000 and on
//       (file i in directory i % DIRS), in DIR and EXPECTED_DIR
//   bench_mkinput tail BYTES FILE EXPECTED
//       one such file of BYTES in all, but without 0x1A up to a short run
//       of them at its very end
//   bench_mkinput clean COUNT BYTES DIR
//       COUNT files of BYTES each, named as by many, without any 0x1A: each
//       is its own expected content
//   bench_mkinput entries COUNT MATCHING DIR
//       COUNT empty entries, of which MATCHING are named *.txt (with one
//       0x1A each) and the others *.log, in an order unlike byte order
//   bench_mkinput planted COUNT DIR [plain]
//       COUNT empty entries named as the program names its working files,
//       of runs that have surely ended (of a boot that is not this one),
//       with hashes at random, half of them with a tag: what anybody who
//       may write a directory can put there; with `plain`, the same names
//       but for their first character, which makes them plain names of the
//       same lengths
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_mkinput: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

struct Rng {
    std::uint64_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return std::uint32_t(s >> 11);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const char* const words[] = {
    "the",    "of",     "and",   "file",   "record", "DOS",     "copy",   "control",
    "end",    "line",   "text",  "editor", "format", "archive", "data",   "system",
    "a",      "to",     "in",    "is",     "was",    "printer", "batch",  "Ctrl-Z",
    "report", "ledger", "total", "page",   "sheet",  "entry",   "second", "1987",
};

// A run of 0x1A at the end of a file, as DOS programs left them.
constexpr std::uint64_t kTail = 16;

// Writes `bytes` of text to `out`, and the same without 0x1A to `exp`;
// with `marks` false, the text has no 0x1A at all.  With `one`, the first
// 0x1A comes early enough that a file of any length has one.
void text(Rng& rng, std::uint64_t bytes, std::FILE* out, std::FILE* exp, bool marks = true,
          bool one = false) {
    std::vector<char> buf;
    std::vector<char> stripped;
    buf.reserve(1 << 20);
    stripped.reserve(1 << 20);
    std::uint64_t done = 0;
    std::uint64_t nextz = 3584 + rng.below(1024);
    // Within the first half: a word may end the file past a later place.
    if (one && bytes > 0)
        nextz = rng.below(static_cast<std::uint32_t>((bytes < nextz ? bytes : nextz) / 2 + 1));
    std::size_t col = 0;
    auto put = [&](char c) {
        if (done == bytes) return;
        buf.push_back(c);
        if (c != 0x1a) stripped.push_back(c);
        ++done;
        if (buf.size() == buf.capacity()) {
            if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) die("write");
            if (exp && std::fwrite(stripped.data(), 1, stripped.size(), exp) != stripped.size())
                die("write");
            buf.clear();
            stripped.clear();
        }
    };
    std::size_t width = 40 + rng.below(40);
    while (done < bytes) {
        if (marks && done >= nextz) {
            put(0x1a);
            nextz = done + 3584 + rng.below(1024);
        }
        if (col >= width) {
            put('\r');
            put('\n');
            col = 0;
            width = 40 + rng.below(40);
            continue;
        }
        const char* w = words[rng.below(sizeof words / sizeof *words)];
        if (col) {
            put(' ');
            ++col;
        }
        for (; *w; ++w, ++col) put(*w);
    }
    if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) die("write");
    if (exp && std::fwrite(stripped.data(), 1, stripped.size(), exp) != stripped.size())
        die("write");
}

std::FILE* create(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) die(path);
    return f;
}

void finish(std::FILE* f, const std::string& path) {
    if (std::fclose(f) != 0) die(path);
}

std::uint64_t number(const char* s) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno || !*s || *end) {
        std::fprintf(stderr, "bench_mkinput: not a number: %s\n", s);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    Rng rng{0x9e3779b97f4a7c15ull};
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "text" && argc == 5) {
        std::FILE* f = create(argv[3]);
        std::FILE* e = create(argv[4]);
        text(rng, number(argv[2]), f, e);
        finish(f, argv[3]);
        finish(e, argv[4]);
        return 0;
    }
    if ((mode == "many" || mode == "mixed") && argc == 6) {
        std::uint64_t count = number(argv[2]), bytes = number(argv[3]);
        for (std::uint64_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/f%05llu.txt", static_cast<unsigned long long>(i));
            std::string p = argv[4] + std::string(name), q = argv[5] + std::string(name);
            std::FILE* f = create(p);
            std::FILE* e = create(q);
            text(rng, bytes, f, e, true, mode == "many");
            finish(f, p);
            finish(e, q);
        }
        return 0;
    }
    if (mode == "tree" && argc == 7) {
        std::uint64_t count = number(argv[2]), bytes = number(argv[3]), dirs = number(argv[4]);
        if (dirs == 0 || dirs > 10000) {
            std::fprintf(stderr, "bench_mkinput: DIRS must be 1 to 10000\n");
            return 2;
        }
        for (std::uint64_t d = 0; d < dirs; ++d)
            for (int k : {5, 6}) {
                char name[32];
                std::snprintf(name, sizeof name, "/d%04llu", static_cast<unsigned long long>(d));
                std::string p = argv[k] + std::string(name);
                if (::mkdir(p.c_str(), 0755) != 0) die(p);
            }
        for (std::uint64_t i = 0; i < count; ++i) {
            char name[48];
            std::snprintf(name, sizeof name, "/d%04llu/f%07llu.txt",
                          static_cast<unsigned long long>(i % dirs),
                          static_cast<unsigned long long>(i));
            std::string p = argv[5] + std::string(name), q = argv[6] + std::string(name);
            std::FILE* f = create(p);
            std::FILE* e = create(q);
            text(rng, bytes, f, e, true, true);
            finish(f, p);
            finish(e, q);
        }
        return 0;
    }
    if (mode == "tail" && argc == 5) {
        std::uint64_t bytes = number(argv[2]);
        if (bytes <= kTail + 2) {
            std::fprintf(stderr, "bench_mkinput: BYTES must be more than %llu\n",
                         static_cast<unsigned long long>(kTail + 2));
            return 2;
        }
        std::FILE* f = create(argv[3]);
        std::FILE* e = create(argv[4]);
        // The last line ends in CR LF, and the run follows it.
        text(rng, bytes - kTail - 2, f, e, false);
        if (std::fputs("\r\n", f) == EOF) die(argv[3]);
        if (std::fputs("\r\n", e) == EOF) die(argv[4]);
        for (std::uint64_t i = 0; i < kTail; ++i)
            if (std::fputc(0x1a, f) == EOF) die(argv[3]);
        finish(f, argv[3]);
        finish(e, argv[4]);
        return 0;
    }
    if (mode == "clean" && argc == 5) {
        std::uint64_t count = number(argv[2]), bytes = number(argv[3]);
        for (std::uint64_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/f%05llu.txt", static_cast<unsigned long long>(i));
            std::string p = argv[4] + std::string(name);
            std::FILE* f = create(p);
            text(rng, bytes, f, nullptr, false);
            finish(f, p);
        }
        return 0;
    }
    if (mode == "entries" && argc == 5) {
        std::uint64_t count = number(argv[2]), matching = number(argv[3]);
        if (matching > count || matching == 0) {
            std::fprintf(stderr, "bench_mkinput: MATCHING must be 1 to COUNT\n");
            return 2;
        }
        std::uint64_t every = count / matching;
        for (std::uint64_t i = 0; i < count; ++i) {
            // Created in an order unlike that of their names, so that a
            // search that relied on the directory's own order would show it.
            std::uint64_t k = (i * 7919) % count;
            bool match = k % every == 0 && k / every < matching;
            char name[48];
            std::snprintf(name, sizeof name, "/e%07llu.%s", static_cast<unsigned long long>(k),
                          match ? "txt" : "log");
            std::string p = argv[4] + std::string(name);
            std::FILE* f = create(p);
            if (match && std::fputs("entry\r\n\x1a", f) == EOF) die(p);
            finish(f, p);
        }
        return 0;
    }
    if (mode == "planted" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "plain"))) {
        std::uint64_t count = number(argv[2]);
        struct stat ns;
        if (::stat("/proc/self/ns/pid", &ns) != 0) die("/proc/self/ns/pid");
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto r = [&] { return static_cast<unsigned long long>(rng.next()) << 32 | rng.next(); };
            char name[256];
            int n = std::snprintf(name, sizeof name, "/.utodc.1-%llx-%llx-1.0.%llx.%llx.3b9aca00.0.%llx.%llx",
                                  static_cast<unsigned long long>(ns.st_ino),
                                  static_cast<unsigned long long>(i + 2), r(), r(),
                                  static_cast<unsigned long long>(rng.below(4096) + 1),
                                  static_cast<unsigned long long>(rng.below(4096)));
            if (i % 2) std::snprintf(name + n, sizeof name - static_cast<std::size_t>(n), ".%llx", r());
            if (argc == 5) name[1] = 'x';
            std::string p = argv[3] + std::string(name);
            finish(create(p), p);
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: bench_mkinput text BYTES FILE EXPECTED\n"
                 "       bench_mkinput many COUNT BYTES DIR EXPECTED_DIR\n"
                 "       bench_mkinput mixed COUNT BYTES DIR EXPECTED_DIR\n"
                 "       bench_mkinput tree COUNT BYTES DIRS DIR EXPECTED_DIR\n"
                 "       bench_mkinput tail BYTES FILE EXPECTED\n"
                 "       bench_mkinput clean COUNT BYTES DIR\n"
                 "       bench_mkinput entries COUNT MATCHING DIR\n"
                 "       bench_mkinput planted COUNT DIR [plain]\n");
    return 2;
}
