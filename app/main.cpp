#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/startup.hpp"
#include "common/ending.hpp"
#include "common/ending_signals_posix.hpp"
#include "link/serial.hpp"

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

std::atomic_flag ending = ATOMIC_FLAG_INIT;

// Every port still open gets its settings back, then the signal ends the process as if
// it were not handled, so that its status tells which one it was. Every signal is
// blocked while this runs: the raised one is let through alone, so a second signal that
// came during the drain neither drains again nor names the end. Another thread that
// takes a second signal meanwhile waits here for the end.
//
// During a call that must not be cut half-way (a JACK client's open or close), the first
// signal waits for the call, at most its bound; a second one ends the tool at once.
void endBySignal(int number) {
    if (deferEndingSignal(number)) return;
    if (ending.test_and_set()) {
        for (;;) ::pause();
    }
    releaseOpenPorts();
    writeEndingNote();
    ::signal(number, SIG_DFL);
    ::raise(number);
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, number);
    ::sigprocmask(SIG_UNBLOCK, &raised, nullptr);
    ::_exit(128 + number);  // not reached: the signal's default action ends the process
}

// Before any port is opened. A signal the tool was started to ignore (nohup, a
// background job of a script) stays ignored.
void handleEndingSignals() {
    struct sigaction action {};
    action.sa_handler = endBySignal;
    sigfillset(&action.sa_mask);
    for (const int number : endingSignals) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(number, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    fillClosedStandardDescriptors();
    // A reader that goes away (otaflash | head) must not end an update half-way: the
    // write of a line then fails, and the line is dropped.
    ::signal(SIGPIPE, SIG_IGN);
    handleEndingSignals();
    // A hang-up during an image's update waits for "End" (holdHangUpUntilEnd).
    if (const auto status = runTool(argc, argv)) return *status;
    idleForEver();
}
