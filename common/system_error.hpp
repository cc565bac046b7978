#pragma once

#include <string>

// An operating system error code: errno on POSIX, GetLastError() on Windows.
using SystemErrorCode = int;

// The system's own message for an error code, trimmed of trailing line breaks
// (strerror on POSIX; on Windows FormatMessageW in US English where the system has
// the text, else its default language, else "winapi error #N").
std::string systemErrorText(SystemErrorCode code);

// The calling thread's last error code.
SystemErrorCode lastSystemError();
