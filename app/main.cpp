#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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

// The signals that end the tool from outside when it does not handle them: Ctrl-C
// (SIGINT), Ctrl-\ (SIGQUIT), a kill or a logout (SIGTERM), a closed terminal (SIGHUP),
// and those that end a process by default without being faults of its own: a kill -USR1
// meant for another program, a timer or a resource limit that ran out. Faults (SIGSEGV
// and the like) and SIGKILL are left as they are.
constexpr int endingSignals[] = {SIGINT,  SIGTERM,   SIGQUIT, SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM,
                                 SIGPOLL, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};

std::atomic_flag ending = ATOMIC_FLAG_INIT;

// Every port still open gets its settings back, then the signal ends the process as if
// it were not handled, so that its status tells which one it was. Every signal is
// blocked while this runs: the raised one is let through alone, so a second signal that
// came during the drain neither drains again nor names the end. Another thread that
// takes a second signal meanwhile waits here for the end.
void endBySignal(int number) {
    if (ending.test_and_set()) {
        for (;;) ::pause();
    }
    releaseOpenPorts();
    ::signal(number, SIG_DFL);
    ::raise(number);
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, number);
    ::sigprocmask(SIG_UNBLOCK, &raised, nullptr);
    ::_exit(128 + number);  // not reached: the signal's default action ends the process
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
    if (const auto status = runTool(argc, argv)) return *status;
    // The run is over. A terminal that has gone can no longer close the tool: a hang-up
    // that came during the run ends it now, and one from now on at once.
    const sigset_t set = hangUp();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    idleForEver();
}
