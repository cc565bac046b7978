/*
 * Copies a file held by the page in one piece: its size is asked first, where a negative one is
 * reported as a missing file, then checked against the limit.
 */
#include <cerrno>

#include "common/file.hpp"
#include "common/system_error.hpp"
#include "web/glue.hpp"

// The page's files are those the user chose (./app.bin): the page holds their bytes.

bool readWholeFile(const std::string& path, uint64_t maxSize, std::vector<uint8_t>& data,
                   std::string& error) {
    const double size = webFileSize(path.c_str());
    if (size < 0) {
        error = "open " + path + ": " + systemErrorText(ENOENT);
        return false;
    }
    if (size > static_cast<double>(maxSize)) {
        error = "read " + path + ": file is too large (" +
                std::to_string(static_cast<uint64_t>(size)) + " bytes; at most " +
                std::to_string(maxSize) + " can be sent)";
        return false;
    }
    // webFileRead is given no length, so the buffer must have its full size before the call.
    data.resize(static_cast<size_t>(size));
    webFileRead(path.c_str(), data.data());
    return true;
}
