/*
 * Plays the device end of a pseudo-terminal on a thread of its own. Starting opens the master and
 * a stop pipe, then launches a loop that polls both, gathers bytes and answers each complete
 * frame. Stopping writes one byte to the pipe, joins the thread and only then closes the
 * descriptors. The thread works on the caller's object by reference, so that object must stay in
 * place until then.
 */
#include "bench/pty_responder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace {

// Reads errno, so call it directly after the failed call, before anything can overwrite the value.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

size_t replyLength(uint8_t command) {
    switch (command) {
        case 0x02:
            return 18;  // data
        case 0x03:
            return 24;  // set
        case 0x06:
            return 11;  // wipe
        default:
            return 0;  // activate: no answer
    }
}

void serve(PtyResponder& r) {
    static const uint8_t answer[24] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
                                       'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'};
    std::vector<uint8_t> pending;
    size_t start = 0;  // first byte not yet taken into a frame
    uint8_t buffer[65536];
    for (;;) {
        pollfd fds[2] = {{r.stopRead, POLLIN, 0}, {r.master, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the port, so a stop request wins over frames still waiting.
        if (fds[0].revents != 0) return;
        const ssize_t n = (fds[1].revents & POLLIN) != 0 ? ::read(r.master, buffer, sizeof buffer) : 0;
        if (n <= 0) {
            // Nobody has the port open: the master says so at once for as long as that
            // lasts, and has no word for the next open, so look again shortly.
            if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 || n < 0) ::usleep(1000);
            continue;
        }
        pending.insert(pending.end(), buffer, buffer + n);
        for (;;) {
            // A single remaining byte is kept, as it may be the first half of a sync.
            while (pending.size() - start >= 2 &&
                   (pending[start] != 0x5A || pending[start + 1] != 0x5A))
                ++start;  // out of step: look for the next sync
            if (pending.size() - start < 8) break;
            const uint8_t* h = pending.data() + start;
            const uint32_t payload =
                uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | uint32_t{h[7]};
            // Only command 0x02 varies in size: a payload of 1024 gives 1034 bytes. Other commands
            // take 24, whatever their length field says.
            const size_t size = h[3] == 0x02 ? size_t{payload} + 10 : 24;
            if (pending.size() - start < size) break;
            const size_t reply = replyLength(h[3]);
            start += size;
            if (reply > 0) writeAll(r.master, answer, reply);
        }
        // An incomplete frame keeps its bytes and its start, so the next read carries on from the
        // same sync.
        if (start == pending.size()) {
            pending.clear();
            start = 0;
        }
    }
}

}  // namespace

void startResponder(PtyResponder& r) {
    r.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (r.master < 0) fail("posix_openpt");
    if (::grantpt(r.master) != 0 || ::unlockpt(r.master) != 0) fail("grantpt/unlockpt");
    const char* name = ::ptsname(r.master);
    if (name == nullptr) fail("ptsname");
    r.path = name;
    // Without raw mode the terminal layer could echo answers and translate bytes inside frames.
    termios t{};
    if (::tcgetattr(r.master, &t) != 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(r.master, TCSANOW, &t) != 0) fail("tcsetattr");
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) fail("pipe2");
    r.stopRead = stop[0];
    r.stopWrite = stop[1];
    r.server = std::thread([&r] { serve(r); });
}

PtyResponder::~PtyResponder() {
    stopResponder(*this);
}

void stopResponder(PtyResponder& r) {
    if (r.server.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(r.stopWrite, &byte, 1);
        r.server.join();
    }
    // The -1 left behind lets the destructor run after an explicit stop without closing a
    // descriptor twice.
    for (int* fd : {&r.master, &r.stopRead, &r.stopWrite}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}
