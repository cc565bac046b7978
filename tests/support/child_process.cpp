/*
 * Runs one program as a child process and gathers its output for tests. start() forks and execs
 * the child, then starts two threads: readLoop() appends pipe data to the two stream buffers, and
 * waitLoop() reaps the child and records its status. Both publish under mutex_ and signal
 * changed_, on which the wait methods sleep until a condition holds or their deadline passes. The
 * destructor relies on a fixed order: kill, join both threads, then close the descriptors. Helpers
 * for temporary directories and test files follow at the end.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

extern char** environ;

namespace testsupport {

namespace {

// The default argument reads errno at the call. A caller that closes descriptors first has to save
// errno and pass it in, since close() may overwrite it.
[[noreturn]] void throwErrno(const std::string& what, int code = errno) {
    throw std::system_error(code, std::generic_category(), what);
}

// Setting the descriptor to -1 makes a second call harmless, and one that was never opened is
// skipped.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The result is made absolute because the child changes its directory before execve, which would
// otherwise resolve a relative path there.
std::string resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return std::filesystem::absolute(program).string();
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last entry count. An empty PATH entry means the current directory, so
    // "/a::/b" tries /a, then ".", then /b.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        // Appended piece by piece: GCC 12 at -O3 takes `dir + "/" + program` for an
        // overlapping copy (-Wrestrict, a known false positive).
        std::string candidate(end > start ? dirs.substr(start, end - start) : ".");
        candidate += '/';
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::absolute(candidate).string();
        start = end + 1;
    }
    return program;  // exec reports the failure
}

}  // namespace

std::filesystem::path buildDir() {
    return std::filesystem::path(OTAFLASH_BUILD_DIR);
}

std::filesystem::path builtProgram(std::string_view name) {
    return buildDir() / name;
}

// With keepRest, "a\nb" gives a and b, without it only a. Text ending in a line feed yields no
// extra empty line.
std::vector<std::string> splitLines(const std::string& text, bool keepRest) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (keepRest && start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

ChildProcess::ChildProcess(ChildCommand command) {
    start(std::move(command));
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string workingDirectory,
                           std::vector<std::pair<std::string, std::string>> extraEnv) {
    ChildCommand command;
    command.argv = std::move(argv);
    command.workingDirectory = std::move(workingDirectory);
    command.extraEnv = std::move(extraEnv);
    start(std::move(command));
}

void ChildProcess::start(ChildCommand command) {
    if (command.argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    const std::string program =
        resolveProgram(command.program.empty() ? command.argv[0] : command.program);

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char*> argvPtrs;
    // These pointers refer into command.argv, which must stay unchanged until execve has run. The
    // null pointer added below ends the list, as execve requires.
    for (auto& arg : command.argv) argvPtrs.push_back(arg.data());
    argvPtrs.push_back(nullptr);

    // Keyed by name, so an extraEnv entry replaces an inherited one instead of standing beside it.
    // The split is at the first '=', which leaves any later '=' in the value.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : command.extraEnv) env[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> envPtrs;
    // Pointers are taken only after envStrings is complete, because growing the vector could move
    // its strings.
    for (auto& entry : envStrings) envPtrs.push_back(entry.data());
    envPtrs.push_back(nullptr);

    // Close-on-exec everywhere, so that children started by other tests at the same
    // time do not hold our pipes open.
    int outPipe[2], errPipe[2], execPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throwErrno("pipe");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        int code = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throwErrno("pipe", code);
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        int code = errno;
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        throwErrno("pipe", code);
    }
    const char* workDir =
        command.workingDirectory.empty() ? nullptr : command.workingDirectory.c_str();

    // execPipe tells the parent how exec went: success closes its write end through close-on-exec,
    // failure sends the errno value through it.
    pid_t child = ::fork();
    if (child < 0) {
        int code = errno;
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1]})
            ::close(fd);
        throwErrno("fork", code);
    }
    if (child == 0) {
        // Default signal handling for the program, whatever the test runner set up.
        sigset_t none;
        sigemptyset(&none);
        // A blocked signal mask and an ignored SIGPIPE would both survive execve, so they are
        // reset here.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int failure = 0;
        int devNull = ::open("/dev/null", O_RDONLY);
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 stay
        // open in the new program while the pipe originals close.
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outPipe[1], 1) < 0 ||
            ::dup2(errPipe[1], 2) < 0)
            failure = errno;
        if (!failure && workDir && ::chdir(workDir) != 0) failure = errno;
        if (!failure) {
            ::execve(program.c_str(), argvPtrs.data(), envPtrs.data());
            // Reached only when execve fails, since on success it does not return.
            failure = errno;
        }
        // After the report the child leaves through _exit, which skips the exit handlers and stdio
        // buffers copied from the test process.
        ssize_t ignored = ::write(execPipe[1], &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }

    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    int failure = 0;
    ssize_t got;
    do {
        // Blocks until the child has exec'd or failed. The parent's own write end has to be closed
        // before this, or end of file would never come. A result of 0 means the program started.
        got = ::read(execPipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        int status;
        // A child that failed to start is reaped here, because no waiter thread exists yet to do
        // it.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        throwErrno("cannot start " + program, failure);
    }

    // The members the threads use are set before the threads start, so they can read pid_ and the
    // descriptors without the lock.
    pid_ = child;
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        // Without the wake pipe the reader still ends when the child's pipes do.
        wake[0] = wake[1] = -1;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    reader_ = std::thread([this] { readLoop(); });
    waiter_ = std::thread([this] { waitLoop(); });
}

ChildProcess::~ChildProcess() {
    kill();
    if (waiter_.joinable()) waiter_.join();
    // A grandchild could still hold a pipe open, so the reader is told to stop rather
    // than waited for until the pipes end.
    if (reader_.joinable()) {
        // The byte is never read, so the wake pipe stays readable and the reader sees it at its
        // next poll even if it is busy now. The descriptors are closed only after the join, as the
        // reader still uses them until then.
        char byte = 0;
        ssize_t ignored = ::write(wakeWrite_, &byte, 1);
        (void)ignored;
        reader_.join();
    }
    closeFd(out_.fd);
    closeFd(err_.fd);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

void ChildProcess::readLoop() {
    char buffer[4096];
    for (;;) {
        // poll skips negative descriptors, so a stream that has ended no longer wakes the loop.
        // Reading `ended` needs no lock here because only this thread writes it.
        pollfd fds[3] = {{out_.ended ? -1 : out_.fd, POLLIN, 0},
                         {err_.ended ? -1 : err_.fd, POLLIN, 0},
                         {wakeRead_, POLLIN, 0}};
        if (out_.ended && err_.ended) return;
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            // poll reports a hang-up even though only POLLIN was asked for. The read then returns
            // 0, which marks the end of the stream.
            if (!fds[i].revents) continue;
            Stream& stream = i == 0 ? out_ : err_;
            // The read happens outside the lock, and only the append is guarded. Errors other than
            // EINTR and EAGAIN count as the end, so that waiting callers are released.
            ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::lock_guard lock(mutex_);
            if (got <= 0)
                stream.ended = true;
            else
                stream.text.append(buffer, static_cast<std::size_t>(got));
            changed_.notify_all();
        }
    }
}

void ChildProcess::waitLoop() {
    // Wait without reaping first: while the child is unreaped its pid cannot be reused,
    // so kill() under the mutex never hits a stranger.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    int status = 0;
    // Reaping and setting exited_ share one lock, so sendSignal() sees either an unreaped child or
    // exited_ already true.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waitStatus_ = status;
    exited_ = true;
    changed_.notify_all();
}

bool ChildProcess::running() const {
    std::lock_guard lock(mutex_);
    return pid_ > 0 && !exited_;
}

std::optional<int> ChildProcess::waitForExit(Timeout timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return exited_; })) return std::nullopt;
    // The output is complete once both pipes have ended; a grandchild holding them open
    // only costs the rest of the time-out (at least a short grace period).
    const auto drainDeadline =
        std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    changed_.wait_until(lock, drainDeadline, [this] { return out_.ended && err_.ended; });
    // SIGKILL (9) gives 137. A program may also exit with 137 itself; terminationSignal() tells
    // the two apart.
    if (WIFSIGNALED(waitStatus_)) return 128 + WTERMSIG(waitStatus_);
    return WEXITSTATUS(waitStatus_);
}

int ChildProcess::terminationSignal() const {
    std::lock_guard lock(mutex_);
    return exited_ && WIFSIGNALED(waitStatus_) ? WTERMSIG(waitStatus_) : 0;
}

void ChildProcess::sendSignal(int signal) {
    std::lock_guard lock(mutex_);
    // The lock is held across the call so that waitLoop() cannot reap the child between the check
    // and the signal.
    if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

// Must be called without mutex_ held, as both calls below lock it. For a child that has already
// ended no signal is sent, and the wait covers only pipes still open.
void ChildProcess::kill() {
    if (pid_ <= 0) return;
    sendSignal(SIGKILL);
    waitForExit(std::chrono::seconds(10));
}

// The predicate runs with mutex_ held, so it must not call methods of this object that lock it.
bool ChildProcess::waitForText(const Stream& stream,
                               const std::function<bool(const std::string&)>& predicate,
                               Timeout timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return stream.ended || predicate(stream.text); });
    // Checked once more after the wait, so text that arrived just before the time-out or the end
    // of the stream still counts.
    return predicate(stream.text);
}

bool ChildProcess::waitForStdout(const std::function<bool(const std::string&)>& predicate,
                                 Timeout timeout) {
    return waitForText(out_, predicate, timeout);
}

bool ChildProcess::waitForStderr(const std::function<bool(const std::string&)>& predicate,
                                 Timeout timeout) {
    return waitForText(err_, predicate, timeout);
}

namespace {

// Compares whole lines: "ready" does not match "ready2\n", nor "ready" without its line feed.
bool hasLine(const std::string& text, std::string_view line) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return false;
        if (std::string_view(text).substr(start, end - start) == line) return true;
        start = end + 1;
    }
}

std::size_t completeLines(const std::string& text) {
    std::size_t count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

}  // namespace

bool ChildProcess::waitForStdoutLine(std::string_view line, Timeout timeout) {
    return waitForText(
        out_, [&](const std::string& text) { return hasLine(text, line); }, timeout);
}

bool ChildProcess::waitForStderrLine(std::string_view line, Timeout timeout) {
    return waitForText(
        err_, [&](const std::string& text) { return hasLine(text, line); }, timeout);
}

bool ChildProcess::waitForStdoutLineCount(std::size_t count, Timeout timeout) {
    return waitForText(
        out_, [&](const std::string& text) { return completeLines(text) >= count; }, timeout);
}

bool ChildProcess::waitForStderrLineCount(std::size_t count, Timeout timeout) {
    return waitForText(
        err_, [&](const std::string& text) { return completeLines(text) >= count; }, timeout);
}

std::string ChildProcess::stdoutText() const {
    std::lock_guard lock(mutex_);
    return out_.text;
}

std::string ChildProcess::stderrText() const {
    std::lock_guard lock(mutex_);
    return err_.text;
}

// Text and `ended` are read under one lock, so an unterminated rest is returned only once no more
// can follow it.
std::vector<std::string> ChildProcess::linesOf(const Stream& stream) const {
    std::lock_guard lock(mutex_);
    return splitLines(stream.text, stream.ended);
}

std::vector<std::string> ChildProcess::stdoutLines() const {
    return linesOf(out_);
}

std::vector<std::string> ChildProcess::stderrLines() const {
    return linesOf(err_);
}

TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real directory name.
    if (!::mkdtemp(pattern.data())) throwErrno("mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throwErrno("open " + path.string());
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the check after it also catches a write that fails
    // late.
    file.close();
    if (!file) throwErrno("write " + path.string());
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace testsupport
