// Messages over Win32: one line to the standard error, as UTF-16 where it
// is a console (which shows UTF-8 written as bytes in its own code page),
// else as the UTF-8 it is.
#include "dos/win32/host.hpp"

#include <cstring>
#include <string>

namespace dos {

void errline(const char* text, std::size_t n) {
    const int save = errno;
    const DWORD code = GetLastError();
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode, done;
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
        std::wstring w;
        if (GetConsoleMode(h, &mode) && host::widen(std::string_view(text, n), &w) == 0) {
            (void)WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
        } else {
            while (n > 0 && WriteFile(h, text, static_cast<DWORD>(n), &done, nullptr) && done > 0) {
                text += done;
                n -= done;
            }
        }
    }
    SetLastError(code);
    errno = save;
}

std::string errtext(int err) {
    if (err == host::lasterrno && host::lastcode != 0) {
        wchar_t* msg = nullptr;
        const DWORD len = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, host::lastcode, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
        std::string t;
        const bool ok = len > 0 && host::narrow(std::wstring_view(msg, len), &t) == 0;
        if (msg != nullptr) LocalFree(msg);
        while (ok && !t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.'))
            t.pop_back();
        if (ok && !t.empty() && t.find_first_of("\r\n") == std::string::npos) return t;
    }
    const char* t = std::strerror(err);
    return t != nullptr ? t : "Unknown error";
}

}  // namespace dos
