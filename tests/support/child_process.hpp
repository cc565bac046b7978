#pragma once

// Running a built program as a child process in tests (POSIX): its standard output and
// standard error are collected as they arrive, every wait is bounded by a time-out.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using Timeout = std::chrono::milliseconds;

// The build directory (where otaflash, otaflash-testbed and otaflash-fakedev land).
std::filesystem::path buildDir();

// A program in the build directory, e.g. builtProgram("otaflash-testbed").
std::filesystem::path builtProgram(std::string_view name);

struct ChildCommand {
    // Path of the program to run. Relative paths are taken against the test's own working
    // directory; a name without a slash is looked up in PATH. Empty: argv[0] is used.
    std::string program;
    // The complete argument vector, argv[0] included (it is passed exactly as given).
    std::vector<std::string> argv;
    // Working directory of the child; empty: the test's own.
    std::string workingDirectory;
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> extraEnv;
};

// A running child: standard input is /dev/null, standard output and standard error each
// come through a pipe, read by one polling thread. The destructor kills (SIGKILL) and
// reaps a child that is still running.
class ChildProcess {
  public:
    // Starts the child; throws std::system_error when it cannot be started (including
    // when exec fails, e.g. a missing program).
    explicit ChildProcess(ChildCommand command);
    // Shorthand: argv (argv[0] is also the program), optional working directory.
    explicit ChildProcess(std::vector<std::string> argv, std::string workingDirectory = {},
                          std::vector<std::pair<std::string, std::string>> extraEnv = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True until the child has ended (it may not have been waited for by the caller yet).
    bool running() const;

    // Waits until the child has ended and its output pipes are drained. Returns the exit
    // status (0..255), or 128 + signal number when a signal ended it; nullopt on time-out.
    std::optional<int> waitForExit(Timeout timeout);

    // The signal that ended the child, or 0 (not ended, or ended by exit).
    int terminationSignal() const;

    // Sends a signal to the child if it has not ended yet.
    void sendSignal(int signal);

    // SIGKILL, then waits until it is reaped and the pipes are drained (bounded).
    void kill();

    // Waits until `predicate` holds for the whole standard output collected so far.
    // Returns false on time-out, or early when the stream has ended without it holding.
    bool waitForStdout(const std::function<bool(const std::string&)>& predicate, Timeout timeout);
    bool waitForStderr(const std::function<bool(const std::string&)>& predicate, Timeout timeout);

    // True once `line` (without its line feed) has appeared as a complete line.
    bool waitForStdoutLine(std::string_view line, Timeout timeout);
    bool waitForStderrLine(std::string_view line, Timeout timeout);

    // True once at least `count` complete lines have appeared.
    bool waitForStdoutLineCount(std::size_t count, Timeout timeout);
    bool waitForStderrLineCount(std::size_t count, Timeout timeout);

    // Everything collected so far.
    std::string stdoutText() const;
    std::string stderrText() const;

    // The collected text split at line feeds. Complete lines only, except that after the
    // stream has ended an unterminated rest is returned as the last line.
    std::vector<std::string> stdoutLines() const;
    std::vector<std::string> stderrLines() const;

  private:
    struct Stream {
        int fd = -1;
        std::string text;
        bool ended = false;
    };

    void start(ChildCommand command);
    void readLoop();
    void waitLoop();
    bool waitForText(const Stream& stream, const std::function<bool(const std::string&)>& predicate,
                     Timeout timeout);
    std::vector<std::string> linesOf(const Stream& stream) const;

    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
    bool exited_ = false;
    int waitStatus_ = 0;
    int wakeRead_ = -1;  // ends the polling thread early (a grandchild may hold a pipe)
    int wakeWrite_ = -1;
    std::thread reader_;
    std::thread waiter_;
};

// Splits text at line feeds into complete lines (an unterminated rest is dropped unless
// `keepRest`).
std::vector<std::string> splitLines(const std::string& text, bool keepRest);

// A fresh directory under the system's temporary directory, removed with everything in
// it when the object goes.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "otaflash-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / name
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes (creates or truncates) a file; throws std::system_error on failure.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace testsupport
