// Name matching.  Pure: no I/O.
//
// The pattern is first translated into the wildcard set of the long-name
// file systems of DOS's descendants (star, question mark, and the DOS star,
// DOS question mark and DOS dot), then run as a set of pattern positions
// over the name, one character at a time: time and memory stay
// proportional to the pattern's length for each character of the name,
// with no backtracking.
#include <vector>

#include "dos/dos.hpp"

namespace dos {

namespace {

enum class kind : unsigned char {
    lit,    // the character itself, ASCII letters regardless of case
    star,   // any run of characters
    dstar,  // any run of characters that does not take the name's last dot
    dqm,    // one character, or nothing at a dot or at the end of the name
    ddot,   // a dot, or nothing at the end of the name
};

struct tok {
    kind k;
    char c;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<tok> translate(std::string_view p) {
    if (p == "*" || p == "*.*") return {{kind::star, 0}};

    std::size_t n = p.size();
    while (n > 0 && p[n - 1] == '.') --n;
    bool dropped = n < p.size();

    std::vector<tok> t;
    t.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '*')
            t.push_back({dropped && i + 1 == n ? kind::dstar : kind::star, 0});
        else if (c == '?')
            t.push_back({kind::dqm, 0});
        else if (c == '.' && i + 1 < n && (p[i + 1] == '?' || p[i + 1] == '*'))
            t.push_back({kind::ddot, 0});
        else
            t.push_back({kind::lit, lower(c)});
    }
    return t;
}

// Adds to `set` every position reachable without taking a character, when
// the next character of the name is `c` (`end` at the end of the name).
// Such moves only go forward, so one pass in order reaches them all.
void close(const std::vector<tok>& t, std::vector<char>& set, char c, bool end) {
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

bool haswild(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

bool match(std::string_view pattern, std::string_view name) {
    if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.'))
        return false;

    const std::vector<tok> t = translate(pattern);
    const std::size_t m = t.size();
    const std::size_t lastdot = name.rfind('.');

    std::vector<char> cur(m + 1, 0), next(m + 1, 0);
    cur[0] = 1;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        close(t, cur, c, false);
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t p = 0; p < m; ++p) {
            if (!cur[p]) continue;
            std::size_t to = p + 1;
            bool ok = false;
            switch (t[p].k) {
                case kind::star: to = p; ok = true; break;
                case kind::dstar: to = p; ok = c != '.' || i < lastdot; break;
                case kind::dqm: ok = c != '.'; break;
                case kind::ddot: ok = c == '.'; break;
                case kind::lit: ok = lower(c) == t[p].c; break;
            }
            if (ok) next[to] = any = 1;
        }
        if (!any) return false;
        cur.swap(next);
    }
    close(t, cur, 0, true);
    return cur[m] != 0;
}

}  // namespace dos
