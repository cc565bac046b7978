// Whole runs of the test bed against the simulated device, measured from outside: the
// tool's peak resident memory over a 16 MiB update, the CPU time it spends while it
// only waits (idle after "End", probing a silent port, giving up on a vanished port,
// watching for the device's return), how soon it finds the device behind silent ports,
// and how soon after the update-mode message it probes the whole device on a private
// JACK server.
//
// usage: process_figures [build dir]   (default: the build this program belongs to)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double cpuTargetMs = 50;
constexpr auto waitWindow = 10s;

fs::path buildDir = OTAFLASH_BUILD_DIR;

struct Line {
    std::string text;
    Clock::time_point at;
};

// A child with its standard output and standard error read line by line, each line
// stamped when it came, by one thread per child.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Line> outLines, errLines;
    bool ended = false;
    std::thread reader;
    bool reaped = false;
    rusage usage{};
};

void readLines(Child& child) {
    std::string partial[2];
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            const auto now = Clock::now();
            partial[i].append(buffer, static_cast<size_t>(n));
            std::lock_guard lock(child.mutex);
            for (size_t eol; (eol = partial[i].find('\n')) != std::string::npos;) {
                (i == 0 ? child.outLines : child.errLines)
                    .push_back({partial[i].substr(0, eol), now});
                partial[i].erase(0, eol + 1);
            }
            child.changed.notify_all();
        }
    }
    std::lock_guard lock(child.mutex);
    child.ended = true;
    child.changed.notify_all();
}

void start(Child& child, const std::vector<std::string>& argv, const fs::path& workDir = {},
           const std::vector<std::string>& extraEnv = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char*> env;
    for (auto& entry : envText) env.push_back(entry.data());
    env.push_back(nullptr);

    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    child.reader = std::thread([&child] { readLines(child); });
}

// Waits for the first line from index `from` on that satisfies `match`; its time, or
// nothing on time-out or when the child's output has ended.
std::optional<Clock::time_point> waitForLine(Child& child, bool onStdout,
                                             const std::function<bool(const std::string&)>& match,
                                             std::chrono::seconds timeout, size_t from = 0) {
    std::unique_lock lock(child.mutex);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto& lines = onStdout ? child.outLines : child.errLines;
        for (size_t i = from; i < lines.size(); ++i)
            if (match(lines[i].text)) return lines[i].at;
        from = lines.size();
        if (child.ended) return std::nullopt;
        if (child.changed.wait_until(lock, deadline) == std::cv_status::timeout)
            return std::nullopt;
    }
}

std::string firstOutLine(Child& child) {
    if (!waitForLine(
            child, true, [](const std::string&) { return true; }, 10s))
        return {};
    std::lock_guard lock(child.mutex);
    return child.outLines.front().text;
}

void stop(Child& child, int signal) {
    if (child.pid > 0 && !child.reaped) {
        ::kill(child.pid, signal);
        int status = 0;
        ::wait4(child.pid, &status, 0, &child.usage);
        child.reaped = true;
    }
    if (child.reader.joinable()) child.reader.join();
    for (int* fd : {&child.out, &child.err})
        if (*fd >= 0) ::close(*fd), *fd = -1;
}

// User plus system time of a running process, in milliseconds, from /proc/<pid>/stat
// (clock ticks, 10 ms each on most systems).
double statCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the third on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same in nanoseconds' resolution: the time on CPU of all the process's threads,
// from the scheduler's statistics.
double schedCpuMs(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += static_cast<double>(ns) / 1e6;
    }
    return total;
}

struct CpuSample {
    double statMs;
    double schedMs;
};

CpuSample cpuOf(pid_t pid) {
    return {statCpuMs(pid), schedCpuMs(pid)};
}

long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return -1;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string sampleImage(size_t size) {
    std::string image(size, '\0');
    uint32_t seed = 12345;
    for (auto& byte : image) byte = static_cast<char>((seed = seed * 1664525 + 1013904223) >> 24);
    return image;
}

std::string format(const char* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A working directory with app.bin and a port list naming one simulated device.
struct Setup {
    fs::path dir;
    Child device;
    bool ready = false;
};

void prepare(Setup& setup, const std::string& name, size_t appSize,
             const std::vector<std::string>& deviceOptions) {
    setup.dir =
        fs::temp_directory_path() / ("otaflash-bench-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(setup.dir);
    writeFile(setup.dir / "app.bin", sampleImage(appSize));
    std::vector<std::string> argv{(buildDir / "otaflash-fakedev").string()};
    argv.insert(argv.end(), deviceOptions.begin(), deviceOptions.end());
    start(setup.device, argv);
    const std::string port = firstOutLine(setup.device);
    writeFile(setup.dir / "ports", port + "\n");
    setup.ready = !port.empty();
}

void startTool(Child& tool, const Setup& setup, const std::string& mode) {
    // JACK must not start a server of its own for the trigger: that would be another
    // process, and a slow one.
    start(tool, {(buildDir / "otaflash-testbed").string(), "-fn", mode}, setup.dir,
          {"OTAFLASH_TEST_PORTS=" + (setup.dir / "ports").string(), "JACK_NO_START_SERVER=1"});
}

void finish(Setup& setup) {
    stop(setup.device, SIGTERM);
    std::error_code error;
    fs::remove_all(setup.dir, error);
}

std::string lastLineStartingWith(Child& child, const std::string& prefix) {
    std::lock_guard lock(child.mutex);
    for (auto it = child.outLines.rbegin(); it != child.outLines.rend(); ++it)
        if (it->text.starts_with(prefix)) return it->text;
    return "(no " + prefix + " line)";
}

std::string verdict(bool met) {
    return met ? "met" : "NOT MET";
}

// A full -fn u run with a 16 MiB app.bin: peak memory of the tool; then 10 s of its
// idling after "End".
std::vector<std::string> updateRun() {
    constexpr size_t appSize = 16u << 20;
    Setup setup;
    prepare(setup, "update", appSize, {});
    if (!setup.ready) return {"Memory: the simulated device did not start"};
    Child tool;
    startTool(tool, setup, "u");
    std::vector<std::string> report;
    const auto end = waitForLine(
        tool, true, [](const std::string& l) { return l == "End"; }, 600s);
    if (!end) {
        stop(tool, SIGKILL);
        finish(setup);
        return {"Memory: the run did not reach End"};
    }
    // Idle window: from the moment "End" came, for 10 s.
    const CpuSample before = cpuOf(tool.pid);
    std::this_thread::sleep_until(*end + waitWindow);
    const CpuSample after = cpuOf(tool.pid);
    const long hwm = statusKiB(tool.pid, "VmHWM");
    stop(tool, SIGKILL);
    finish(setup);

    const double peakMiB = static_cast<double>(hwm) / 1024;
    const double maxrssMiB = static_cast<double>(tool.usage.ru_maxrss) / 1024;
    const double limitMiB = static_cast<double>(appSize >> 20) + 8;
    report.push_back(
        format("Memory, -fn u with a 16 MiB app.bin: peak RSS %.1f MiB (VmHWM), %.1f "
               "MiB (ru_maxrss); target <= %.0f MiB: %s",
               peakMiB, maxrssMiB, limitMiB, verdict(peakMiB <= limitMiB).c_str()));
    report.push_back("  the run's " + lastLineStartingWith(tool, "Update time"));
    const double idle = after.schedMs - before.schedMs;
    report.push_back(
        format("Waiting, idle after End: CPU %.2f ms in %.0f s (/proc stat: %.0f ms); "
               "target < %.0f ms: %s",
               idle, std::chrono::duration<double>(waitWindow).count(),
               after.statMs - before.statMs, cpuTargetMs, verdict(idle < cpuTargetMs).c_str()));
    return report;
}

// -fn t against a port that never answers: the probe reads for about 23 s; measured
// from the moment the device saw the set frame, for 10 s.
std::vector<std::string> silentProbe() {
    Setup setup;
    prepare(setup, "silent", 1024, {"--silent", "--log"});
    if (!setup.ready) return {"Silent probe: the simulated device did not start"};
    Child tool;
    startTool(tool, setup, "t");
    const auto sent = waitForLine(
        setup.device, false,
        [](const std::string& l) { return l.find(" set file ") != std::string::npos; }, 60s);
    if (!sent) {
        stop(tool, SIGKILL);
        finish(setup);
        return {"Silent probe: the set frame never came"};
    }
    const CpuSample before = cpuOf(tool.pid);
    std::this_thread::sleep_until(*sent + waitWindow);
    const CpuSample after = cpuOf(tool.pid);
    const bool stillProbing = !waitForLine(
        tool, true, [](const std::string& l) { return l == "End"; }, 0s);
    stop(tool, SIGKILL);
    finish(setup);
    const double used = after.schedMs - before.schedMs;
    return {
        format("Waiting, probe of a silent port: CPU %.2f ms in %.0f s (/proc stat: %.0f ms)%s; "
               "target < %.0f ms: %s",
               used, std::chrono::duration<double>(waitWindow).count(),
               after.statMs - before.statMs, stillProbing ? "" : " [probe ended inside the window]",
               cpuTargetMs, verdict(used < cpuTargetMs).c_str())};
}

// -fn u against a device that closes its port at data frame 8: measured from the
// moment the device saw that frame (and closed) to the tool's "Update stopped" line.
std::vector<std::string> vanishedPort() {
    Setup setup;
    prepare(setup, "vanish", 64 * 1024, {"--vanish-at", "8", "--log"});
    if (!setup.ready) return {"Vanished port: the simulated device did not start"};
    Child tool;
    startTool(tool, setup, "u");
    const auto vanished = waitForLine(
        setup.device, false,
        [](const std::string& l) {
            return l.find(" data file 0 offset 8192 ") != std::string::npos;
        },
        60s);
    if (!vanished) {
        stop(tool, SIGKILL);
        finish(setup);
        return {"Vanished port: data frame 8 never came"};
    }
    const CpuSample before = cpuOf(tool.pid);
    const auto gaveUp = waitForLine(
        tool, true, [](const std::string& l) { return l.starts_with("Update stopped"); }, 60s);
    const CpuSample after = cpuOf(tool.pid);
    stop(tool, SIGKILL);
    finish(setup);
    if (!gaveUp) return {"Vanished port: the tool did not give up"};
    const double used = after.schedMs - before.schedMs;
    const double seconds = std::chrono::duration<double>(*gaveUp - *vanished).count();
    return {
        format("Waiting, give-up on a vanished port: CPU %.2f ms in %.1f s (/proc stat: %.0f ms); "
               "target < %.0f ms: %s",
               used, seconds, after.statMs - before.statMs, cpuTargetMs,
               verdict(used < cpuTargetMs).c_str())};
}

// -fn u with three silent ports listed ahead of the device (a built-in UART, a Bluetooth
// link, another instrument's USB port): seconds from the tool's start to "Device res
// correct". With the ports' kinds in the port file the device's own USB port is probed
// first; without them the file's order stands, as it did before ports were ordered.
std::optional<double> secondsToDevice(bool withKinds) {
    const std::string name = withKinds ? "order-kinds" : "order-file";
    const fs::path dir =
        fs::temp_directory_path() / ("otaflash-bench-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    writeFile(dir / "app.bin", sampleImage(1024));
    const std::vector<std::string> kinds{"\tother", "\tbluetooth", "\tusb\t2341", "\tusb\t303a"};
    Child devices[4];
    std::string ports;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> argv{(buildDir / "otaflash-fakedev").string()};
        if (i < 3) argv.push_back("--silent");
        start(devices[i], argv);
        ports += firstOutLine(devices[i]) + (withKinds ? kinds[i] : "") + "\n";
    }
    writeFile(dir / "ports", ports);
    Setup setup;
    setup.dir = dir;
    Child tool;
    const auto started = Clock::now();
    startTool(tool, setup, "u");
    const auto found = waitForLine(
        tool, true, [](const std::string& l) { return l == "Device res correct"; }, 180s);
    stop(tool, SIGKILL);
    for (Child& device : devices) stop(device, SIGTERM);
    std::error_code error;
    fs::remove_all(dir, error);
    if (!found) return std::nullopt;
    return std::chrono::duration<double>(*found - started).count();
}

std::vector<std::string> silentPortsAhead() {
    std::optional<double> fileOrder, ordered;
    std::thread before([&] { fileOrder = secondsToDevice(false); });
    ordered = secondsToDevice(true);
    before.join();
    if (!fileOrder || !ordered) return {"Discovery: the device was not found"};
    return {
        format("Discovery, three silent ports listed ahead of the device: Device res correct "
               "%.1f s after the start (in the port file's order: %.1f s)",
               *ordered, *fileOrder)};
}

// A private JACK server for the whole device, under the lock the test suites take so that
// only one such server runs at a time. Ended with SIGINT: jackd ignores SIGTERM.
struct JackRun {
    std::string name = "otaflash-bench-" + std::to_string(::getpid());
    int lockFd = -1;
    Child server;
    bool ready = false;
};

void startJack(JackRun& jack) {
    jack.lockFd = ::open("/tmp/otaflash-jack-server.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (jack.lockFd >= 0) ::flock(jack.lockFd, LOCK_EX);
    start(jack.server,
          {"/usr/bin/jackd", "-n", jack.name, "--no-realtime", "-S", "-d", "dummy", "-p", "2048"});
    Child waiter;
    start(waiter, {"/usr/bin/jack_wait", "--server", jack.name, "--wait", "--timeout", "10"});
    int status = 0;
    ::waitpid(waiter.pid, &status, 0);
    waiter.reaped = true;
    stop(waiter, 0);
    jack.ready = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void stopJack(JackRun& jack) {
    stop(jack.server, SIGINT);
    if (jack.lockFd >= 0) ::close(jack.lockFd);
}

struct FollowFigures {
    std::optional<double> probeSeconds;  // from the first message to the first probe
    std::optional<double> watchCpuMs;    // from "End" to the line that ends the watch
    std::optional<double> watchSeconds;
    std::string endLine;  // that line
};

// One -fn u run against the whole device (its options `deviceOptions`), on `jack`.
FollowFigures followRun(const JackRun& jack, const std::string& name,
                        const std::vector<std::string>& deviceOptions) {
    FollowFigures figures;
    Setup setup;
    setup.dir =
        fs::temp_directory_path() / ("otaflash-bench-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(setup.dir);
    writeFile(setup.dir / "app.bin", sampleImage(64 * 1024));
    writeFile(setup.dir / "ports", "");
    std::vector<std::string> argv{
        (buildDir / "otaflash-fakedev").string(), "--jack", jack.name, "--port-file",
        (setup.dir / "ports").string(),           "--log"};
    argv.insert(argv.end(), deviceOptions.begin(), deviceOptions.end());
    start(setup.device, argv);
    const auto deviceLine = [&](const std::string& part, std::chrono::seconds timeout) {
        return waitForLine(
            setup.device, false,
            [&](const std::string& l) { return l.find(part) != std::string::npos; }, timeout);
    };
    if (!deviceLine("waiting for the update-mode message", 10s)) {
        finish(setup);
        return figures;
    }
    Child tool;
    start(tool, {(buildDir / "otaflash-testbed").string(), "-fn", "u"}, setup.dir,
          {"OTAFLASH_TEST_PORTS=" + (setup.dir / "ports").string(), "JACK_NO_START_SERVER=1",
           "JACK_DEFAULT_SERVER=" + jack.name, "ALSA_CONFIG_PATH=/dev/null"});
    const auto message = deviceLine("update-mode message received", 30s);
    const auto probe = deviceLine(" set file ", 30s);
    if (message && probe)
        figures.probeSeconds = std::chrono::duration<double>(*probe - *message).count();
    const auto end = waitForLine(
        tool, true, [](const std::string& l) { return l == "End"; }, 120s);
    if (end) {
        const CpuSample atEnd = cpuOf(tool.pid);
        const auto over = waitForLine(
            tool, false, [](const std::string& l) { return l.starts_with("The device "); }, 40s);
        const CpuSample atOver = cpuOf(tool.pid);
        if (over) {
            figures.watchCpuMs = atOver.schedMs - atEnd.schedMs;
            figures.watchSeconds = std::chrono::duration<double>(*over - *end).count();
            std::lock_guard lock(tool.mutex);
            for (const Line& line : tool.errLines)
                if (line.text.starts_with("The device ")) figures.endLine = line.text;
        }
    }
    stop(tool, SIGKILL);
    stop(setup.device, SIGTERM);
    std::error_code error;
    fs::remove_all(setup.dir, error);
    return figures;
}

// The whole device on a private JACK server, its port appearing 1.5 s after the message:
// the time from the message to the first probe, against a port listed before the message
// (which the tool cannot tell from any other, so it waits the whole fixed 7 s); then the
// watch for a device that never comes back, its CPU over the 30 s.
std::vector<std::string> followDevice() {
    JackRun jack;
    startJack(jack);
    if (!jack.ready) {
        stopJack(jack);
        return {"Following the device: the JACK server did not start"};
    }
    const FollowFigures appearing = followRun(jack, "appearing", {"--attach-delay", "1500"});
    const FollowFigures listed = followRun(jack, "listed", {"--always-present"});
    const FollowFigures stuck = followRun(jack, "stuck", {"--reboot-time", "120000"});
    stopJack(jack);
    std::vector<std::string> report;
    if (appearing.probeSeconds && listed.probeSeconds)
        report.push_back(format(
            "Following the device, port appearing 1.5 s after the message: first probe %.2f s "
            "after the first message (a port listed before the message: %.2f s, the whole "
            "fixed wait); target <= 2 s: %s",
            *appearing.probeSeconds, *listed.probeSeconds,
            verdict(*appearing.probeSeconds <= 2.0).c_str()));
    else
        report.push_back("Following the device: no probe seen");
    report.push_back("  after its reboot: " +
                     (appearing.endLine.empty() ? std::string("(no line)") : appearing.endLine));
    if (stuck.watchCpuMs && stuck.watchSeconds)
        report.push_back(format(
            "Waiting, watch for a device that does not come back: CPU %.2f ms in %.1f s; "
            "target < 1000 ms: %s",
            *stuck.watchCpuMs, *stuck.watchSeconds, verdict(*stuck.watchCpuMs < 1000).c_str()));
    else
        report.push_back("Waiting, watch for a device that does not come back: no end line");
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) buildDir = argv[1];
    ::signal(SIGPIPE, SIG_IGN);
    // The waiting runs barely use the machine: they go side by side, then the update.
    std::vector<std::string> silent, vanish, order, follow;
    std::thread silentRun([&] { silent = silentProbe(); });
    std::thread vanishRun([&] { vanish = vanishedPort(); });
    std::thread orderRun([&] { order = silentPortsAhead(); });
    silentRun.join();
    vanishRun.join();
    orderRun.join();
    // Its timing must not suffer from the others' load.
    follow = followDevice();
    std::vector<std::string> update = updateRun();
    for (const auto* part : {&update, &silent, &vanish, &order, &follow})
        for (const auto& line : *part) printLine(line);
    return 0;
}
