#pragma once

// A serial line that another program keeps open, as a terminal program or a logger
// does (POSIX): a pseudo-terminal in the cooked mode a new terminal has, its slave held
// by a sleep process with no lock of any kind, and no device behind it.

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace testsupport {

class HeldTerminal {
  public:
    // `held`: whether a process keeps the line open; without one nobody has it open.
    // `sleep`: the program that holds it, a sleep(1) by whatever name, or one that
    // takes the same argument (otaflash-worker-holder). Throws
    // std::system_error when the terminal cannot be made, std::runtime_error when the
    // holder does not take the line within 5 s.
    explicit HeldTerminal(bool held = true, const std::string& sleep = "sleep");
    ~HeldTerminal();

    HeldTerminal(const HeldTerminal&) = delete;
    HeldTerminal& operator=(const HeldTerminal&) = delete;

    const std::string& path() const { return path_; }
    pid_t holderPid() const;

    // The line settings, whole (compare them with memcmp: they start value-initialised).
    termios settings() const;

    // Every byte written to the line so far, by whoever opened it.
    std::vector<uint8_t> written() const;

  private:
    int master_ = -1;
    std::string path_;
    std::unique_ptr<ChildProcess> holder_;
};

bool sameSettings(const termios& a, const termios& b);

}  // namespace testsupport
