// A slow matcher written straight from the rules, one rule at a time, to
// check the program's matcher against: it decodes the name and the pattern
// into characters, reads the pattern as typed and tries every way a star
// can go, remembering what it tried.  Only the case table is shared with
// the program, since both must follow Unicode's data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dos/casefold.hpp"

namespace ref {

// A character: a code point (0 and up), or a byte that is not part of
// well-formed UTF-8 (-1 minus the byte).
using ch = std::int32_t;

// Decodes `s`: at each place, the sequence that the first byte announces,
// if all its bytes are there and continuation bytes, and if it then holds
// a code point that no shorter sequence could carry, that is no surrogate
// and no more than U+10FFFF; otherwise that first byte alone.
inline std::vector<ch> decode(std::string_view s) {
    std::vector<ch> v;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
        const unsigned lead = b(0);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xc0 ? 0 : lead < 0xe0 ? 2
                              : lead < 0xf0 ? 3 : lead < 0xf8 ? 4 : 0;
        ch cp = -1;
        if (len > 0 && i + len <= s.size()) {
            cp = len == 1 ? b(0) : b(0) & (0x7f >> len);
            for (std::size_t k = 1; k < len && cp >= 0; ++k)
                cp = (b(k) & 0xc0) == 0x80 ? (cp << 6) | (b(k) & 0x3f) : -1;
            const ch least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < least[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = -1;
        }
        if (cp < 0) {
            v.push_back(-1 - b(0));
            ++i;
        } else {
            v.push_back(cp);
            i += len;
        }
    }
    return v;
}

inline void encode(ch c, std::string* out) {
    if (c < 0) {
        *out += static_cast<char>(-1 - c);
    } else if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xc0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xe0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Simple case folding, as the table says: each character's class of
// letters that fold alike, by the one that they fold to.
inline const std::map<ch, std::vector<ch>>& classes() {
    static const std::map<ch, std::vector<ch>> m = [] {
        std::map<ch, std::vector<ch>> c;
        for (std::size_t i = 0; i < dos::foldcount; ++i) {
            const ch to = static_cast<ch>(dos::foldtable[i].to);
            auto& v = c[to];
            if (v.empty()) v.push_back(to);
            v.push_back(static_cast<ch>(dos::foldtable[i].from));
        }
        return c;
    }();
    return m;
}

inline ch fold(ch c) {
    static const std::map<ch, ch> to = [] {
        std::map<ch, ch> m;
        for (const auto& [f, letters] : classes())
            for (ch l : letters) m[l] = f;
        return m;
    }();
    const auto it = to.find(c);
    return it == to.end() ? c : it->second;
}

// The characters that fold as `c` does, `c` among them.
inline std::vector<ch> sameletter(ch c) {
    const auto it = classes().find(fold(c));
    return it == classes().end() ? std::vector<ch>{c} : it->second;
}

inline bool match(std::string_view pattern, std::string_view name) {
    // `*` alone and `*.*` take every name.
    if (pattern == "*" || pattern == "*.*") return true;
    // Trailing dots of the pattern are dropped; if one was, a `*` that then
    // ends the pattern stops before the name's last dot.
    std::vector<ch> p = decode(pattern);
    for (ch& c : p) c = fold(c);
    bool dropped = false;
    while (!p.empty() && p.back() == '.') {
        p.pop_back();
        dropped = true;
    }
    const bool stopsatdot = dropped && !p.empty() && p.back() == '*';
    std::vector<ch> s = decode(name);
    for (ch& c : s) c = fold(c);
    const std::size_t n = s.size();
    std::size_t lastdot = n;  // none
    for (std::size_t j = 0; j < n; ++j)
        if (s[j] == '.') lastdot = j;

    std::vector<signed char> memo((p.size() + 1) * (n + 1), -1);
    // Whether p[i..] matches s[j..].
    auto m = [&](auto&& self, std::size_t i, std::size_t j) -> bool {
        if (i == p.size()) return j == n;
        signed char& seen = memo[i * (n + 1) + j];
        if (seen >= 0) return seen != 0;
        bool r = false;
        const ch c = p[i];
        if (c == '*' && stopsatdot && i + 1 == p.size()) {
            // The rest of the name, which must not hold its last dot.
            r = lastdot == n || lastdot < j;
        } else if (c == '*') {
            // Any run of characters, dots included.
            for (std::size_t k = j; k <= n && !r; ++k) r = self(self, i + 1, k);
        } else if (c == '?') {
            // One character; nothing where the name has a dot or has ended.
            if (j == n || s[j] == '.')
                r = self(self, i + 1, j);
            else
                r = self(self, i + 1, j + 1);
        } else if (c == '.' && i + 1 < p.size() && (p[i + 1] == '?' || p[i + 1] == '*')) {
            // A dot of the name, or its end.
            if (j == n)
                r = self(self, i + 1, j);
            else
                r = s[j] == '.' && self(self, i + 1, j + 1);
        } else {
            // Itself, regardless of case: both are folded.
            r = j < n && s[j] == c && self(self, i + 1, j + 1);
        }
        seen = r ? 1 : 0;
        return r;
    };
    return m(m, 0, 0);
}

}  // namespace ref
