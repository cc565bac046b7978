#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Another program that has a serial port open (Linux). Locks and TIOCEXCL keep out only
// programs that use them too; a terminal, a logger or a console on the line uses
// neither, and would get the tool's frames and line settings.

struct PortHolder {
    pid_t pid = 0;
    std::string name;  // the process's command name; empty when it could not be read
};

// Where UUCP lock files (LCK..ttyACM0, holding a process id) are looked for.
inline const std::vector<std::string> uucpLockDirs = {"/run/lock", "/var/lock"};

// A process other than this one that holds the port `portName`, whose device number is
// `device`: one that has the device open (any descriptor in /proc/*/fd, as fuser finds
// them), or a live process named by a lock file for the port's name. Processes whose
// descriptors this user may not read are not seen. One pass over /proc.
std::optional<PortHolder> findPortHolder(const std::string& portName, dev_t device,
                                         const std::vector<std::string>& lockDirs = uucpLockDirs);
