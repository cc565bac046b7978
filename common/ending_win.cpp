#include <windows.h>

#include <cstring>

#include "common/console.hpp"
#include "common/ending.hpp"

// No hang-up signal here: closing the console window is a console event of its own.
void holdHangUpUntilEnd() {}
void endOnHangUpFromNow() {}

// With WriteFile and no allocation: the run thread, stopped where it was, may hold the
// heap's lock. The note is ASCII, the same in every code page.
void writeEndingNote() {
    const char* line = endingNote();
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (line == nullptr || handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    if (statusLineShowing()) WriteFile(handle, "\n", 1, &written, nullptr);
    WriteFile(handle, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    WriteFile(handle, "\n", 1, &written, nullptr);
}
