#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "link/port_holder.hpp"

namespace {

// A directory entry of /proc that is a process: its name is its id.
pid_t processId(const char* name) {
    char* end = nullptr;
    const long id = std::strtol(name, &end, 10);
    return end != name && *end == '\0' && id > 0 ? static_cast<pid_t>(id) : 0;
}

std::string commandName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A lock file in the HDB format: the process id in ASCII, blank-padded, then a line feed.
pid_t lockFileProcess(const std::string& path) {
    std::ifstream lock(path);
    long id = 0;
    return lock >> id && id > 0 ? static_cast<pid_t>(id) : 0;
}

bool hasDeviceOpen(int procDir, pid_t pid, dev_t device) {
    const std::string fdDir = std::to_string(pid) + "/fd";
    const int fds = ::openat(procDir, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;  // gone, or not ours to look into
    DIR* entries = ::fdopendir(fds);
    if (entries == nullptr) {
        ::close(fds);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(entries)) {
        // Only a device node can be the port. Nothing else is looked at: a stat of a file
        // on a network file system whose server has gone can hang.
        char target[16];
        const ssize_t length = ::readlinkat(fds, entry->d_name, target, sizeof target);
        if (length < 5 || std::string_view(target, 5) != "/dev/") continue;
        // The entry stands for the open file itself: stat follows it to the device.
        struct stat node {};
        if (::fstatat(fds, entry->d_name, &node, 0) == 0 && S_ISCHR(node.st_mode) &&
            node.st_rdev == device) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

}  // namespace

std::optional<PortHolder> findPortHolder(const std::string& portName, dev_t device,
                                         const std::vector<std::string>& lockDirs) {
    const pid_t self = ::getpid();
    const std::string lockName = "LCK.." + portName.substr(portName.rfind('/') + 1);
    for (const std::string& dir : lockDirs) {
        const pid_t pid = lockFileProcess(dir + "/" + lockName);
        if (pid != 0 && pid != self && alive(pid)) return PortHolder{pid, commandName(pid)};
    }

    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<PortHolder> holder;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = processId(entry->d_name);
        if (pid != 0 && pid != self && hasDeviceOpen(::dirfd(proc), pid, device)) {
            holder = PortHolder{pid, commandName(pid)};
            break;
        }
    }
    ::closedir(proc);
    return holder;
}
