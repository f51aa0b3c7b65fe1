// A slow matcher written straight from the rules, one rule at a time, to
// check the program's matcher against: it reads the pattern as typed and
// tries every way a star can go, remembering what it tried.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ref {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool match(std::string_view pattern, std::string_view name) {
    // A name that begins with a dot is taken only by a pattern that begins
    // with a dot.
    if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
    // `*` alone and `*.*` take every name.
    if (pattern == "*" || pattern == "*.*") return true;
    // Trailing dots of the pattern are dropped; if one was, a `*` that then
    // ends the pattern stops before the name's last dot.
    std::string_view p = pattern;
    bool dropped = false;
    while (!p.empty() && p.back() == '.') {
        p.remove_suffix(1);
        dropped = true;
    }
    const bool stopsatdot = dropped && !p.empty() && p.back() == '*';
    const std::size_t n = name.size(), lastdot = name.rfind('.');

    std::vector<signed char> memo((p.size() + 1) * (n + 1), -1);
    // Whether p[i..] matches name[j..].
    auto m = [&](auto&& self, std::size_t i, std::size_t j) -> bool {
        if (i == p.size()) return j == n;
        signed char& seen = memo[i * (n + 1) + j];
        if (seen >= 0) return seen != 0;
        bool r = false;
        const char c = p[i];
        if (c == '*' && stopsatdot && i + 1 == p.size()) {
            // The rest of the name, which must not hold its last dot.
            r = lastdot == std::string_view::npos || lastdot < j;
        } else if (c == '*') {
            // Any run of characters, dots included.
            for (std::size_t k = j; k <= n && !r; ++k) r = self(self, i + 1, k);
        } else if (c == '?') {
            // One character; nothing where the name has a dot or has ended.
            if (j == n || name[j] == '.')
                r = self(self, i + 1, j);
            else
                r = self(self, i + 1, j + 1);
        } else if (c == '.' && i + 1 < p.size() && (p[i + 1] == '?' || p[i + 1] == '*')) {
            // A dot of the name, or its end.
            if (j == n)
                r = self(self, i + 1, j);
            else
                r = name[j] == '.' && self(self, i + 1, j + 1);
        } else {
            // Itself, ASCII letters regardless of case.
            r = j < n && lower(name[j]) == lower(c) && self(self, i + 1, j + 1);
        }
        seen = r ? 1 : 0;
        return r;
    };
    return m(m, 0, 0);
}

}  // namespace ref
