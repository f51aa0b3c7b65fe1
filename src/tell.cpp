/*
 * Turns a failure into one line on the standard error. fail() has quotename() make the file's name
 * fit for one line and reason() put the code into words, then hands the finished line to
 * dos::errline() in one call. quotename() walks the name with printable(), one sequence at a time,
 * and reason() uses quotename() again for the path of a kept working file. Nothing is remembered
 * between calls.
 */
#include "tell.hpp"

#include <cerrno>
#include <cstdint>
#include <new>

#include "dos/dos.hpp"

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` that
// is no control character (C0, DEL or C1), or 0.
std::size_t printable(std::string_view s) {
    // Where char is signed, bytes from 0x80 up would come out negative and miss the ranges below.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The first byte is read unchecked, so `s` must not be empty.
    const unsigned c = b(0);
    if (c < 0x20 || c == 0x7F) return 0;
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    // C1 controls take two bytes in UTF-8: C2 85 passes the checks above and gives cp = 0x85.
    if (cp >= 0x80 && cp <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string quotename(std::string_view name) {
    bool plain = true;
    // A 0 from printable() clears `plain` and so ends the loop, which could not advance past it.
    // An empty name counts as plain.
    for (std::size_t i = 0, n; i < name.size() && plain; i += n) plain = (n = printable(name.substr(i))) != 0;
    if (plain) return std::string(name);

    // Runs of what shows go between '…' (a ' itself as \'), and runs of
    // what does not between $'…'.
    std::string q;
    bool inplain = false, inescape = false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = printable(name.substr(i));
        if (n != 0) {
            if (inescape) q += '\'';
            inescape = false;
            // No ' can stand inside '…', so an open quote is closed first: a'b and a newline come
            // out as 'a'\''b'$'\n'.
            if (name[i] == '\'') {
                if (inplain) q += '\'';
                inplain = false;
                q += "\\'";
            } else {
                if (!inplain) q += '\'';
                inplain = true;
                q.append(name.substr(i, n));
            }
            i += n;
            continue;
        }
        if (inplain) q += '\'';
        inplain = false;
        if (!inescape) q += "$'";
        inescape = true;
        // One byte only, even of a broken longer sequence: the next byte may start a good one.
        const unsigned char c = static_cast<unsigned char>(name[i++]);
        switch (c) {
            case '\a': q += "\\a"; break;
            case '\b': q += "\\b"; break;
            case '\t': q += "\\t"; break;
            case '\n': q += "\\n"; break;
            case '\v': q += "\\v"; break;
            case '\f': q += "\\f"; break;
            case '\r': q += "\\r"; break;
            default:
                // Three octal digits, two bits and then three and three: 0xE9 becomes \351.
                q += '\\';
                q += static_cast<char>('0' + (c >> 6));
                q += static_cast<char>('0' + ((c >> 3) & 7));
                q += static_cast<char>('0' + (c & 7));
        }
    }
    if (inplain || inescape) q += '\'';
    return q;
}

std::string reason(int why, std::string_view name, std::string_view work) {
    // The working file, beside the file.
    auto where = [&] {
        // With no separator in `name`, `dir` comes to 0 and the working name stands alone.
        std::size_t dir = name.size();
        while (dir > 0 && name[dir - 1] != '/' && name[dir - 1] != '\\') --dir;
        return quotename(std::string(name.substr(0, dir)) + std::string(work));
    };
    switch (why) {
        case dos::enmfile: return "matches no file";
        case changed: return "changed while it was being rewritten; left as it was";
        case writer: return "another program is writing it; left as it was";
        case working: return "a working file that an earlier run kept; left as it was";
        case oldname: return "the working name of older versions; left as it was";
        case kept:
            return "another program wrote to it as it took its new name; what it wrote to the old "
                   "file is kept as " + where();
        case copykept: return "could not take its new name; left as it was, and its copy kept as " + where();
        default: return dos::errtext(why);
    }
}

int fail(const char* name, int why, const char* work) {
    // Taken first, since building the line and writing it may change errno.
    const int save = errno;
    try {
        std::string line = "unctrlz: ";
        line += quotename(name);
        line += ": ";
        line += reason(why, name, work);
        line += '\n';
        dos::errline(line.data(), line.size());
    } catch (const std::bad_alloc&) {
        // A fixed array, since building another string could run out of memory again.
        static const char nomem[] = "unctrlz: out of memory\n";
        dos::errline(nomem, sizeof nomem - 1);
    }
    errno = save;
    return -1;
}

int fail(const char* name) { return fail(name, errno); }
