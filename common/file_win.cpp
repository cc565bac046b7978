/*
 * Reads a file, pipe or device to its end through one handle, in chunks gathered in the caller's
 * vector. Failures after the open go through one lambda, which closes the handle and words the
 * error. After such a failure the vector may still hold the bytes read so far.
 */
#include <windows.h>

#include <algorithm>

#include "common/file.hpp"
#include "common/system_error.hpp"
#include "common/utf16_win.hpp"

bool readWholeFile(const std::string& path, uint64_t maxSize, std::vector<uint8_t>& data,
                   std::string& error) {
    // Sharing for writing lets the open succeed while another program has the file open to write,
    // so the file may still grow after its size was checked.
    const HANDLE file =
        CreateFileW(toUtf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "open " + path + ": " + systemErrorText(lastSystemError());
        return false;
    }
    // The code is taken before CloseHandle runs, which could replace the thread's last error.
    auto fail = [&](SystemErrorCode code, std::string text) {
        CloseHandle(file);
        error = "read " + path + ": " + (text.empty() ? systemErrorText(code) : text);
        return false;
    };

    // Only a disk file has a size to check in advance; anything else is read to its end.
    data.clear();
    if (GetFileType(file) == FILE_TYPE_DISK) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file, &size)) return fail(lastSystemError(), {});
        if (static_cast<uint64_t>(size.QuadPart) > maxSize)
            return fail(0, "file is too large (" + std::to_string(size.QuadPart) +
                               " bytes; at most " + std::to_string(maxSize) + " can be sent)");
        data.reserve(static_cast<size_t>(size.QuadPart));
    }

    std::vector<uint8_t> chunk(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            const SystemErrorCode code = lastSystemError();
            if (code == ERROR_BROKEN_PIPE) break;  // the writer of a pipe is done
            return fail(code, {});
        }
        if (got == 0) break;
        // Checked on the bytes that really came, which also bounds input without a known size: at
        // a limit of 65536, one byte after a full chunk is refused.
        if (data.size() + got > maxSize)
            return fail(0, "file is too large (more than " + std::to_string(maxSize) +
                               " bytes can be sent)");
        data.insert(data.end(), chunk.begin(), chunk.begin() + got);
    }
    CloseHandle(file);
    return true;
}
