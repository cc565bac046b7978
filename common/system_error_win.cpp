/*
 * Has the system write its message as UTF-16 into a fixed buffer, then returns it as UTF-8 without
 * the line end. A length of 0 means no text and leads to the next fallback.
 */
#include <windows.h>

#include <vector>

#include "common/system_error.hpp"
#include "common/utf16_win.hpp"

namespace {

// FormatMessageW's own limit is 64 KB.
constexpr DWORD messageCapacity = 32768;

// No arguments are passed for inserts, so a placeholder such as %1 must stay in the text as it is.
DWORD formatSystemMessage(DWORD code, DWORD language, std::vector<wchar_t>& text) {
    return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                          language, text.data(), static_cast<DWORD>(text.size()), nullptr);
}

}  // namespace

std::string systemErrorText(SystemErrorCode code) {
    // Back to unsigned: 0x80070005 is negative as an int, yet the fallback prints 2147942405.
    const DWORD value = static_cast<DWORD>(code);
    std::vector<wchar_t> text(messageCapacity);
    // US English where the system has it, so that reports read the same everywhere.
    DWORD length = formatSystemMessage(value, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text);
    if (length == 0) length = formatSystemMessage(value, 0, text);
    if (length == 0) return "winapi error #" + std::to_string(value);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
    return toUtf8(std::wstring_view(text.data(), length));
}

SystemErrorCode lastSystemError() {
    return static_cast<SystemErrorCode>(GetLastError());
}
