/*
 * Opens a pseudo-terminal and, on request, has a child process hold its slave end as standard
 * input, so that tests meet a line already in use. The constructor returns only once /proc shows
 * the child on that device. From then on the master end alone serves to read the line's settings
 * and bytes.
 */
#include "tests/support/held_terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Whether `pid` runs the program `name` with the device `rdev` as its standard input,
// in any of its threads: its main thread may have ended.
bool holds(pid_t pid, const std::string& name, dev_t rdev) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream comm(proc + "/comm");
    std::string running;
    // The kernel keeps the first 15 bytes of a command name.
    if (!std::getline(comm, running) || running != name.substr(0, 15)) return false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
        struct stat input {};
        // A main thread that has ended shows no descriptors here, while a live worker still shows
        // the shared one.
        if (::stat((task.path() / "fd/0").c_str(), &input) == 0 && input.st_rdev == rdev)
            return true;
    }
    return false;
}

}  // namespace

HeldTerminal::HeldTerminal(bool held, const std::string& sleep) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0) fail("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname(master_) == nullptr) {
        ::close(master_);
        fail("grantpt/unlockpt/ptsname");
    }
    path_ = ::ptsname(master_);
    if (!held) return;

    struct stat line {};
    if (::stat(path_.c_str(), &line) != 0) fail("stat");
    // The shell gets the path as $0 and the program as $1; exec keeps the process id, so the id
    // polled below stays valid.
    holder_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$1\" 300 <\"$0\"", path_, sleep});
    const std::string name = sleep.substr(sleep.rfind('/') + 1);
    // The shell opens the line before exec, so the name check keeps it from passing as the holder.
    for (int i = 0; i < 100 && !holds(holder_->pid(), name, line.st_rdev); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!holds(holder_->pid(), name, line.st_rdev))
        throw std::runtime_error("sleep did not take " + path_);
}

HeldTerminal::~HeldTerminal() {
    // The holder goes first: closing the master earlier would hang up the line under it.
    holder_.reset();
    ::close(master_);
}

pid_t HeldTerminal::holderPid() const {
    return holder_ ? holder_->pid() : 0;
}

termios HeldTerminal::settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
}

std::vector<uint8_t> HeldTerminal::written() const {
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    // Reading drains the master, so a later call returns just the newer bytes; O_NONBLOCK ends the
    // loop once nothing is waiting.
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

bool sameSettings(const termios& a, const termios& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace testsupport
