#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/startup.hpp"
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

// The ways the user ends the tool: Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), a kill or a
// logout (SIGTERM), a closed terminal (SIGHUP).
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Every port still open gets its settings back, then the signal ends the process as if
// it were not handled, so that its status tells which one it was. It is blocked while
// this runs, so the raise takes effect once the handler returns.
void endBySignal(int number) {
    releaseOpenPorts();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

sigset_t hangUp() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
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
    // A closed terminal must not stop an update half-way, no more than a closed pipe or
    // descriptor: the hang-up waits until the run is over, and so does every thread
    // started meanwhile, which inherits the mask.
    const sigset_t set = hangUp();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    fillClosedStandardDescriptors();
    // A reader that goes away (otaflash | head) must not end an update half-way: the
    // write of a line then fails, and the line is dropped.
    ::signal(SIGPIPE, SIG_IGN);
    handleEndingSignals();
    if (!runTool(argc, argv)) return 0;
    // The run is over. A terminal that has gone can no longer close the tool: a hang-up
    // that came during the run ends it now, and one from now on at once.
    const sigset_t set = hangUp();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    idleForEver();
}
