#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/startup.hpp"

namespace {

// A standard descriptor that is closed would be the next file opened: the serial port,
// which would then receive the report's lines. /dev/null takes its place first.
void fillClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fillClosedStandardDescriptors();
    // A reader that goes away (otaflash | head) must not end an update half-way: the
    // write of a line then fails, and the line is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    return runTool(argc, argv);
}
