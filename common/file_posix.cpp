/*
 * Reads a file to its end through one descriptor, closed on success and failure alike. The limit
 * is checked on the size fstat gives for a regular file, then again before each chunk is added,
 * since a pipe has no size in advance and a file may grow.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/system_error.hpp"

bool readWholeFile(const std::string& path, uint64_t maxSize, std::vector<uint8_t>& data,
                   std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + path + ": " + systemErrorText(errno);
        return false;
    }
    // The caller passes errno by value, so close cannot change the code reported; a text that is
    // not empty replaces the system's message.
    auto fail = [&](SystemErrorCode code, std::string text) {
        ::close(fd);
        error = "read " + path + ": " + (text.empty() ? systemErrorText(code) : text);
        return false;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno, {});
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > maxSize)
        return fail(0, "file is too large (" + std::to_string(info.st_size) + " bytes; at most " +
                           std::to_string(maxSize) + " can be sent)");

    data.clear();
    if (S_ISREG(info.st_mode)) data.reserve(static_cast<size_t>(info.st_size));
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno, {});
        }
        if (got == 0) break;
        // With a limit of 100000, a second full chunk would make 131072 bytes and is refused
        // before it is added.
        if (data.size() + static_cast<size_t>(got) > maxSize)
            return fail(0, "file is too large (more than " + std::to_string(maxSize) +
                               " bytes can be sent)");
        data.insert(data.end(), chunk, chunk + got);
    }
    ::close(fd);
    return true;
}
