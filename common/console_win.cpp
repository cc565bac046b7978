#include <windows.h>

#include <algorithm>

#include "common/console.hpp"
#include "common/utf16_win.hpp"

namespace {

HANDLE streamHandle(ConsoleStream stream) {
    return GetStdHandle(stream == ConsoleStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// A console takes UTF-16, which shows the Chinese lines and the micro sign whatever
// its code page.
void writeUtf16(HANDLE handle, std::string_view utf8) {
    const std::wstring text = toUtf16(utf8);
    std::wstring_view rest = text;
    while (!rest.empty()) {
        // Older consoles refuse large writes; a surrogate pair is never split.
        size_t chunk = std::min<size_t>(rest.size(), 8192);
        if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(chunk), &written, nullptr) ||
            written == 0)
            return;  // a closed console must not stop an update
        rest.remove_prefix(written);
    }
}

// Files and pipes get the UTF-8 bytes as they are.
void writeBytes(HANDLE handle, std::string_view utf8) {
    while (!utf8.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(utf8.size(), 1u << 20));
        DWORD written = 0;
        if (!WriteFile(handle, utf8.data(), chunk, &written, nullptr) || written == 0) return;
        utf8.remove_prefix(written);
    }
}

}  // namespace

void writeConsole(ConsoleStream stream, std::string_view utf8) {
    const HANDLE handle = streamHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    if (isConsole(handle))
        writeUtf16(handle, utf8);
    else
        writeBytes(handle, utf8);
}

bool isTerminal(ConsoleStream stream) {
    const HANDLE handle = streamHandle(stream);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
        return false;
    // The status line erases itself with escape sequences: only a console that
    // understands them counts (Windows 10 and later).
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
