#include <unistd.h>

#include <cerrno>

#include "common/console.hpp"

namespace {

int descriptor(ConsoleStream stream) {
    return stream == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

void writeConsole(ConsoleStream stream, std::string_view utf8) {
    // Straight to the descriptor: nothing is buffered, so each line is out when this returns.
    const int fd = descriptor(stream);
    while (!utf8.empty()) {
        const ssize_t written = ::write(fd, utf8.data(), utf8.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console must not stop an update
        }
        utf8.remove_prefix(static_cast<size_t>(written));
    }
}

bool isTerminal(ConsoleStream stream) {
    return ::isatty(descriptor(stream)) == 1;
}
