// Name matching.  Pure: no I/O.
//
// Names and patterns are read as characters: a code point for each
// well-formed UTF-8 sequence, and a character of its own for each byte that
// is not part of one.  The pattern is decoded and translated into the
// wildcard set of the long-name file systems of DOS's descendants (star,
// question mark, and the DOS star, DOS question mark and DOS dot), and run
// as a set of pattern positions over the name, decoded one character at a
// time: time and memory stay proportional to the pattern's length for each
// character of the name, with no backtracking.
#include <algorithm>
#include <vector>

#include "dos/casefold.hpp"
#include "dos/dos.hpp"

namespace dos {

namespace {

// A byte that is not part of well-formed UTF-8 stands for itself as this
// plus its value: outside Unicode, it folds to nothing else and equals no
// code point.
constexpr char32_t stray = 0x110000;

// One character at `s[*i]`, and `*i` past it.  A sequence is well formed
// as Unicode's table of UTF-8 byte sequences has it: no overlong form, no
// surrogate, nothing above U+10FFFF.
char32_t take(std::string_view s, std::size_t* i) {
    const auto at = [&](std::size_t k) {
        return *i + k < s.size() ? static_cast<unsigned char>(s[*i + k]) : 0u;
    };
    const unsigned b = at(0);
    unsigned n = 0, lo = 0x80, hi = 0xbf;
    char32_t c = 0;
    if (b < 0x80) {
        ++*i;
        return b;
    } else if (b >= 0xc2 && b <= 0xdf) {
        n = 1, c = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 2, c = b & 0x0f;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 3, c = b & 0x07;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    }
    for (unsigned k = 1; k <= n; ++k) {
        const unsigned t = at(k);
        if (t < lo || t > hi) break;
        c = (c << 6) | (t & 0x3f);
        lo = 0x80, hi = 0xbf;
        if (k == n) {
            *i += n + 1;
            return c;
        }
    }
    ++*i;
    return stray + b;
}

// Simple case folding, by the table made from Unicode's data.
char32_t fold(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    if (c >= stray) return c;
    const foldpair* end = foldtable + foldcount;
    const foldpair* f = std::lower_bound(
        foldtable, end, c, [](const foldpair& p, char32_t v) { return p.from < v; });
    return f != end && f->from == c ? f->to : c;
}

enum class kind : unsigned char {
    lit,    // the character itself, regardless of case
    star,   // any run of characters
    dstar,  // any run of characters that does not take the name's last dot
    dqm,    // one character, or nothing at a dot or at the end of the name
    ddot,   // a dot, or nothing at the end of the name
};

struct tok {
    kind k;
    char32_t c;  // folded
};

std::vector<tok> translate(std::string_view p) {
    if (p == "*" || p == "*.*") return {{kind::star, 0}};

    std::size_t n = p.size();
    while (n > 0 && p[n - 1] == '.') --n;
    bool dropped = n < p.size();

    // The wildcards and the dot are ASCII, which no multi-byte sequence
    // holds: they are seen by their bytes.
    std::vector<tok> t;
    t.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const std::size_t at = i;
        const char32_t c = take(p.substr(0, n), &i);
        if (c == '*')
            t.push_back({dropped && i == n ? kind::dstar : kind::star, 0});
        else if (c == '?')
            t.push_back({kind::dqm, 0});
        else if (c == '.' && at + 1 < n && (p[at + 1] == '?' || p[at + 1] == '*'))
            t.push_back({kind::ddot, 0});
        else
            t.push_back({kind::lit, fold(c)});
    }
    return t;
}

// Adds to `set` every position reachable without taking a character, when
// the next character of the name is `c` (`end` at the end of the name).
// Such moves only go forward, so one pass in order reaches them all.
void close(const std::vector<tok>& t, char* set, char32_t c, bool end) {
    for (std::size_t p = 0; p < t.size(); ++p) {
        if (!set[p]) continue;
        switch (t[p].k) {
            case kind::star:
            case kind::dstar: set[p + 1] = 1; break;
            case kind::dqm:
                if (end || c == '.') set[p + 1] = 1;
                break;
            case kind::ddot:
                if (end) set[p + 1] = 1;
                break;
            case kind::lit: break;
        }
    }
}

}  // namespace

std::uint64_t foldhash(std::string_view name) {
    std::size_t n = name.size();
    while (n > 0 && name[n - 1] == '.') --n;
    // FNV-1a over the folded characters.
    const std::string_view s = name.substr(0, n);
    std::uint64_t h = 14695981039346656037u;
    for (std::size_t i = 0; i < n;) {
        h ^= fold(take(s, &i));
        h *= 1099511628211u;
    }
    return h;
}

bool haswild(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

bool dotfile(std::string_view pattern, std::string_view name) {
    return !name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.');
}

bool match(std::string_view pattern, std::string_view name) {
    const std::vector<tok> t = translate(pattern);
    const std::size_t m = t.size();
    const std::size_t lastdot = name.rfind('.');

    std::vector<char> sets(2 * (m + 1), 0);
    char* cur = sets.data();
    char* next = cur + m + 1;
    cur[0] = 1;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t at = i;
        const char32_t c = fold(take(name, &i));
        close(t, cur, c, false);
        std::fill(next, next + m + 1, 0);
        bool any = false;
        for (std::size_t p = 0; p < m; ++p) {
            if (!cur[p]) continue;
            std::size_t to = p + 1;
            bool ok = false;
            switch (t[p].k) {
                case kind::star: to = p; ok = true; break;
                case kind::dstar: to = p; ok = c != '.' || at < lastdot; break;
                case kind::dqm: ok = c != '.'; break;
                case kind::ddot: ok = c == '.'; break;
                case kind::lit: ok = c == t[p].c; break;
            }
            if (ok) next[to] = any = 1;
        }
        if (!any) return false;
        std::swap(cur, next);
    }
    close(t, cur, 0, true);
    return cur[m] != 0;
}

}  // namespace dos
