// otaflash-serial-relay PORT: the browser tests' way onto a serial port. It opens PORT
// as the tool does (openSerialPort: raw 8N1, exclusive), says "ready" on standard error,
// copies standard input to the port and the port to standard output, and ends when its
// input ends (the page closed the port) or when the port fails (the device went: status
// 3, the reason on standard error), which the bridge passes on to the page as the
// port's disconnection.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/system_error.hpp"
#include "link/serial.hpp"

namespace {

constexpr int portFailed = 3;

// Ends at once (the reading thread may be inside a read), with the port given back as
// the tool gives it back: a pseudo-terminal keeps its exclusive mode and line settings
// while its other side stays open, and the next open of the device's port must find
// them as they were.
[[noreturn]] void end(int status) {
    releaseOpenPorts();
    _exit(status);
}

[[noreturn]] void fail(const std::string& what, SystemErrorCode error) {
    std::fprintf(stderr, "otaflash-serial-relay: %s: %s\n", what.c_str(),
                 systemErrorText(error).c_str());
    std::fflush(stderr);
    end(portFailed);
}

// The bridge stops a relay whose page went away with SIGTERM.
void endBySignal(int number) {
    releaseOpenPorts();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

bool writeAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: otaflash-serial-relay PORT\n");
        return 2;
    }
    ::signal(SIGTERM, endBySignal);
    ::signal(SIGINT, endBySignal);
    SystemErrorCode error = 0;
    const std::unique_ptr<SerialPort> port =
        openSerialPort({argv[1], 115200, serialReadTimeout}, error);
    if (!port) fail(std::string("cannot open ") + argv[1], error);
    std::fputs("ready\n", stderr);  // the bridge then tells the page the port is open
    std::fflush(stderr);

    // The port's answers go out as they come; a read that times out just reads again.
    std::thread fromPort([&port] {
        std::vector<uint8_t> buffer(4096);
        for (;;) {
            const SerialIo got = port->read(buffer);
            if (got.error != 0) fail("port read", got.error);
            if (got.count > 0 && !writeAll(STDOUT_FILENO, buffer.data(), got.count)) end(0);
        }
    });
    fromPort.detach();

    std::vector<uint8_t> buffer(4096);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const SerialIo put = port->write({buffer.data() + done, static_cast<size_t>(n) - done});
            done += put.count;
            // A line that takes nothing for a while is the page's to give up on.
            if (put.error != 0 && !put.stalled) fail("port write", put.error);
        }
    }
    end(0);
}
