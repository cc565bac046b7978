#include <dirent.h>
#include <fcntl.h>
#include <linux/major.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// A pseudo-terminal's slave: its number is an index into its own devpts instance.
bool isPtySlave(dev_t device) {
    const unsigned int number = major(device);
    return number >= UNIX98_PTY_SLAVE_MAJOR &&
           number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

// Whether the open file `open` is the terminal `port`.
bool isPort(const struct stat& open, const struct stat& port) {
    return S_ISCHR(open.st_mode) && open.st_rdev == port.st_rdev &&
           (!isPtySlave(port.st_rdev) || open.st_dev == port.st_dev);
}

// Whether the descriptor table shown in `fdDir` (relative to /proc) holds the port.
// `empty` tells whether it showed no descriptor at all.
bool tableHolds(int procDir, const std::string& fdDir, const struct stat& port, bool& empty) {
    empty = true;
    const int fds = ::openat(procDir, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;  // gone, or not ours to look into
    DIR* entries = ::fdopendir(fds);
    if (entries == nullptr) {
        ::close(fds);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        empty = false;
        // Only a device node can be the port. Nothing else is looked at: a stat of a file
        // on a network file system whose server has gone can hang.
        char target[16];
        const ssize_t length = ::readlinkat(fds, entry->d_name, target, sizeof target);
        if (length < 5 || std::string_view(target, 5) != "/dev/") continue;
        // The entry stands for the open file itself: stat follows it to the device.
        struct stat open {};
        if (::fstatat(fds, entry->d_name, &open, 0) == 0 && isPort(open, port)) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

// Threads share their process's descriptor table, which /proc/<pid>/fd shows, unless the
// main thread has ended: the table is then seen only through the threads still running.
// Only such a process, one whose own table looks empty while it has other threads, has
// its threads read one by one, and only when they are ours to read: another user's
// process shows an empty table too, as it cannot be read, and each of its threads would
// fail the same way. The task directory keeps the process's owner after its main thread
// has ended.
bool processHolds(int procDir, pid_t pid, const struct stat& port, uid_t user) {
    const std::string dir = std::to_string(pid);
    bool empty = true;
    if (tableHolds(procDir, dir + "/fd", port, empty)) return true;
    // The task directory's link count is 2 plus the number of threads.
    struct stat tasks {};
    if (!empty || ::fstatat(procDir, (dir + "/task").c_str(), &tasks, 0) != 0 ||
        tasks.st_nlink <= 3 || (user != 0 && tasks.st_uid != user))
        return false;

    const int taskFd =
        ::openat(procDir, (dir + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (taskFd < 0) return false;
    DIR* threads = ::fdopendir(taskFd);
    if (threads == nullptr) {
        ::close(taskFd);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(threads)) {
        const pid_t tid = processId(entry->d_name);
        if (tid == 0 || tid == pid) continue;
        bool threadTableEmpty = true;
        found = tableHolds(procDir, dir + "/task/" + entry->d_name + "/fd", port, threadTableEmpty);
        if (found) break;
    }
    ::closedir(threads);
    return found;
}

}  // namespace

std::optional<PortHolder> findPortHolder(const std::string& portName, const struct stat& port,
                                         const std::vector<std::string>& lockDirs) {
    const pid_t self = ::getpid();
    const std::string lockName = "LCK.." + portName.substr(portName.rfind('/') + 1);
    for (const std::string& dir : lockDirs) {
        const pid_t pid = lockFileProcess(dir + "/" + lockName);
        if (pid != 0 && pid != self && alive(pid)) return PortHolder{pid, commandName(pid)};
    }

    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    const uid_t user = ::geteuid();
    std::optional<PortHolder> holder;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = processId(entry->d_name);
        if (pid != 0 && pid != self && processHolds(::dirfd(proc), pid, port, user)) {
            holder = PortHolder{pid, commandName(pid)};
            break;
        }
    }
    ::closedir(proc);
    return holder;
}
