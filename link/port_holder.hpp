#pragma once

#include <sys/stat.h>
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

// A process other than this one that holds the port `portName`, whose node is `port`
// (as stat gives it): a live process named by a lock file for the port's name, or one
// that has the device open. Open descriptors are looked for as fuser finds them, in
// /proc/*/fd, and also in the threads of a process whose main thread has ended (its own
// table then shows nothing), when the process is this user's own or root looks. A
// pseudo-terminal's slave must also be on the port's devpts instance: a container's
// /dev/pts/0 has the host's device number. Processes whose descriptors this user may not
// read are not seen. One pass over /proc.
std::optional<PortHolder> findPortHolder(const std::string& portName, const struct stat& port,
                                         const std::vector<std::string>& lockDirs = uucpLockDirs);
