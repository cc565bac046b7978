/*
 * Points a standard stream of the whole process at a temporary file while a callback runs, then
 * reads the file back; also makes uniquely named temporary directories. Failures to set these up
 * throw std::runtime_error.
 */
#include "tests/windows/capture_output.hpp"

#include <windows.h>

#include <atomic>
#include <stdexcept>

namespace wintest {

namespace {

std::wstring tempFileName() {
    wchar_t directory[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    // The 0 makes Windows choose an unused name and create an empty file under it, which reserves
    // the name.
    if (GetTempPathW(MAX_PATH + 1, directory) == 0 ||
        GetTempFileNameW(directory, L"ota", 0, name) == 0)
        throw std::runtime_error("no temporary file");
    return name;
}

}  // namespace

std::string captureOutput(ConsoleStream stream, const std::function<void()>& action) {
    const std::wstring path = tempFileName();
    // CREATE_ALWAYS because the file already exists by now; closing the handle deletes it, on both
    // paths below.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the capture file");
    const DWORD which = stream == ConsoleStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    const HANDLE previous = GetStdHandle(which);
    SetStdHandle(which, file);
    try {
        action();
    } catch (...) {
        // Restored before closing, so the stream never refers to a closed handle.
        SetStdHandle(which, previous);
        CloseHandle(file);
        throw;
    }
    SetStdHandle(which, previous);

    std::string bytes;
    // The writes through this handle left its position at the end.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(file);
    return bytes;
}

std::wstring makeTempDirectory() {
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, base) == 0) throw std::runtime_error("no temporary directory");
    for (;;) {
        // The process id separates processes and the counter separates calls; a name already taken
        // just moves on to the next number.
        std::wstring path = std::wstring(base) + L"otaflash-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
        if (CreateDirectoryW(path.c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create a temporary directory");
    }
}

}  // namespace wintest
