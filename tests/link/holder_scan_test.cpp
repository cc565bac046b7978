// The look for another program that holds a port, as a user who is not root, beside
// processes of its own and of another user. Every openat of the scan is seen (the test
// is linked with --wrap=openat): what it opens below a process's directory tells which
// tables it read.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/port_holder.hpp"

namespace {

std::mutex openedMutex;
std::vector<std::string> opened;  // the paths given to openat, while recording

bool recording = false;

}  // namespace

extern "C" int __real_openat(int dir, const char* path, int flags, ...);

extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    {
        std::lock_guard lock(openedMutex);
        if (recording) opened.emplace_back(path);
    }
    return __real_openat(dir, path, flags, mode);
}

namespace {

using namespace std::chrono_literals;

// A user and group that are not root's, as on a desktop: nobody, nogroup.
constexpr uid_t normalUser = 65534;
constexpr gid_t normalGroup = 65534;

// A process with `threads` threads besides its main one, run by `user`, that holds
// `line` open when it is given; its main thread ends when `mainEnds`.
class ThreadedProcess {
  public:
    ThreadedProcess(int threads, uid_t user, gid_t group, const std::string& line = {},
                    bool mainEnds = false) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();  // the test runs no thread of its own
        if (pid_ == 0) {
            ::close(ready[0]);
            if (!line.empty() && ::open(line.c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
            if (user != 0 &&
                (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0))
                ::_exit(1);
            // As after an exec: a change of user leaves a process unreadable to that user.
            ::prctl(PR_SET_DUMPABLE, 1);
            for (int i = 0; i < threads; ++i)
                std::thread([] { std::this_thread::sleep_for(10min); }).detach();
            const char done = 1;
            if (::write(ready[1], &done, 1) != 1) ::_exit(1);
            ::close(ready[1]);
            // The thread alone, without unwinding into the test's frames.
            if (mainEnds) ::syscall(SYS_exit, 0);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char done = 0;
        const bool started = pid_ > 0 && ::read(ready[0], &done, 1) == 1;
        ::close(ready[0]);
        if (!started) return;
        // The task directory's link count is 2 plus the number of tasks; an ended main
        // thread stays listed until the process ends.
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (int i = 0; i < 500; ++i) {
            struct stat node {};
            if (::stat(tasks.c_str(), &node) == 0 &&
                node.st_nlink >= static_cast<nlink_t>(3 + threads)) {
                ok_ = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    ~ThreadedProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    ThreadedProcess(const ThreadedProcess&) = delete;
    ThreadedProcess& operator=(const ThreadedProcess&) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// A pseudo-terminal that nobody holds yet, open to every user.
class FreeLine {
  public:
    FreeLine() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        ::chmod(path_.c_str(), 0666);
        ::stat(path_.c_str(), &node_);
    }
    ~FreeLine() {
        if (master_ >= 0) ::close(master_);
    }
    FreeLine(const FreeLine&) = delete;
    FreeLine& operator=(const FreeLine&) = delete;

    const std::string& path() const { return path_; }
    const struct stat& node() const { return node_; }

  private:
    int master_ = -1;
    std::string path_;
    struct stat node_ {};
};

struct ScanResult {
    std::optional<PortHolder> holder;
    std::vector<std::string> opened;
};

// One scan for a holder of `line`, as the normal user when `asNormalUser`.
ScanResult scan(const FreeLine& line, bool asNormalUser) {
    if (asNormalUser) {
        EXPECT_EQ(::setegid(normalGroup), 0);
        EXPECT_EQ(::seteuid(normalUser), 0);
    }
    {
        std::lock_guard lock(openedMutex);
        opened.clear();
        recording = true;
    }
    ScanResult result;
    result.holder = findPortHolder(line.path(), line.node(), {});
    {
        std::lock_guard lock(openedMutex);
        recording = false;
        result.opened = opened;
    }
    if (asNormalUser) {
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    return result;
}

// What the scan opened below /proc/<pid>.
std::vector<std::string> openedFor(const ScanResult& result, pid_t pid) {
    const std::string prefix = std::to_string(pid) + "/";
    std::vector<std::string> paths;
    for (const std::string& path : result.opened)
        if (path.starts_with(prefix)) paths.push_back(path);
    return paths;
}

class HolderScan : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes of two users";
    }
};

// Another user's process cannot be read, neither as a whole nor thread by thread: its
// table is tried once, whatever its number of threads.
TEST_F(HolderScan, AnotherUsersThreadsAreNotReadOneByOne) {
    FreeLine line;
    ASSERT_FALSE(line.path().empty());
    ThreadedProcess other(200, 0, 0);
    ASSERT_TRUE(other.ok()) << "the threaded process did not start";

    const ScanResult result = scan(line, true);
    EXPECT_FALSE(result.holder.has_value());
    EXPECT_EQ(openedFor(result, other.pid()),
              std::vector<std::string>{std::to_string(other.pid()) + "/fd"});
}

struct OwnHolderCase {
    const char* name;
    bool asNormalUser;
};

void PrintTo(const OwnHolderCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnHolders : public HolderScan, public testing::WithParamInterface<OwnHolderCase> {};

// A process whose main thread has ended shows an empty table of its own; its threads
// still hold the line, and are read when the process is the user's own (its task
// directory keeps its owner), or when root looks.
TEST_P(OwnHolders, AProcessWhoseMainThreadEndedIsFoundThroughItsThreads) {
    FreeLine line;
    ASSERT_FALSE(line.path().empty());
    const bool normal = GetParam().asNormalUser;
    ThreadedProcess holder(3, normal ? normalUser : 0, normal ? normalGroup : 0, line.path(), true);
    ASSERT_TRUE(holder.ok()) << "the holder did not start";
    const std::filesystem::path table = "/proc/" + std::to_string(holder.pid()) + "/fd";
    for (int i = 0; i < 500 && !std::filesystem::is_empty(table); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::is_empty(table)) << "the main thread did not end";

    const ScanResult result = scan(line, normal);
    ASSERT_TRUE(result.holder.has_value());
    EXPECT_EQ(result.holder->pid, holder.pid());
}

INSTANTIATE_TEST_SUITE_P(Users, OwnHolders,
                         testing::Values(OwnHolderCase{"NormalUser", true},
                                         OwnHolderCase{"Root", false}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
