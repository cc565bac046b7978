// The transfer's CPU cost against the least a stop-and-wait sender can do. Each side
// sends the same 16 MiB image in a process of its own, as the tool is one, over a pty
// of its own to a responder that answers every frame at once:
//   tool: otaWrite on a port opened by openSerialPort;
//   loop: the frames built beforehand; for each, flush, write, and read until the 18
//         answer bytes are in, on a pty with the tool's terminal settings.
// The figure is each sender's own CPU time over the send (user and system), which the
// machine's load stretches far less than wall time. Standard error of both senders is
// /dev/null, not a terminal, as in a run whose output goes to a file.
//
// usage: transfer_cpu [pairs]                          (default 9)
//        transfer_cpu --sender tool|loop <pty path>   (one send, started by the above)

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/pty_responder.hpp"
#include "common/console.hpp"
#include "link/frame.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"
#include "link/serial.hpp"

extern char** environ;

namespace {

constexpr size_t imageSize = 16u << 20;
constexpr double targetRatio = 1.25;

double nowMs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// This process's CPU time so far, in user space and in the kernel.
struct CpuTime {
    double userMs = 0;
    double systemMs = 0;
};

CpuTime cpuNow() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

// Keeps the calling process (and the threads it starts from now on) on one CPU. The
// senders run on the first CPU and the responders on the last, as a device is not on
// the computer's CPUs at all: then neither side's CPU time holds the other's
// scheduling, which otherwise swings the figures by a factor of four from run to run.
void pinToCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

int lastCpu() {
    return std::max(0, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 1);
}

// One send; prints "<CPU ms> <user ms> <system ms> <wall ms>" on standard output.
int runSender(std::string_view side, const std::string& path) {
    pinToCpu(0);
    const Bytes image = sampleImage(imageSize);
    double cpuMs = 0;
    double wallMs = 0;
    CpuTime before, after;
    if (side == "tool") {
        SystemErrorCode error = 0;
        auto port = openSerialPort({path, 0, serialReadTimeout}, error);
        if (!port) throw std::runtime_error("cannot open " + path);
        fwd = image;
        fLength = static_cast<uint32_t>(image.size());
        fileID = 0;
        before = cpuNow();
        const double cpu = nowMs(CLOCK_PROCESS_CPUTIME_ID);
        const double wall = nowMs(CLOCK_MONOTONIC);
        if (!otaWrite(*port)) throw std::runtime_error("otaWrite gave up");
        cpuMs = nowMs(CLOCK_PROCESS_CPUTIME_ID) - cpu;
        wallMs = nowMs(CLOCK_MONOTONIC) - wall;
        after = cpuNow();
    } else {
        const std::vector<Bytes> frames = buildFrames(image);
        const int fd = openLoopPort(path, 0, 10);  // the tool's one-second timed read
        before = cpuNow();
        const double cpu = nowMs(CLOCK_PROCESS_CPUTIME_ID);
        const double wall = nowMs(CLOCK_MONOTONIC);
        loopTransfer(fd, frames, true, false);
        cpuMs = nowMs(CLOCK_PROCESS_CPUTIME_ID) - cpu;
        wallMs = nowMs(CLOCK_MONOTONIC) - wall;
        after = cpuNow();
        ::close(fd);
    }
    std::printf("%.3f %.3f %.3f %.3f\n", cpuMs, after.userMs - before.userMs,
                after.systemMs - before.systemMs, wallMs);
    return 0;
}

struct Send {
    double cpuMs = 0;
    double userMs = 0;
    double systemMs = 0;
    double wallMs = 0;
};

// Runs this program as a sender, its standard error on /dev/null.
Send spawnSender(const char* side, const std::string& path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), const_cast<char*>("--sender"), const_cast<char*>(side),
                               const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn");

    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Send send;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %lf %lf %lf", &send.cpuMs, &send.userMs, &send.systemMs,
                    &send.wallMs) != 4)
        throw std::runtime_error(std::string("the ") + side + " sender failed");
    return send;
}

int runPairs(int pairs) {
    pinToCpu(lastCpu());
    PtyResponder toolDevice, loopDevice;
    startResponder(toolDevice);
    startResponder(loopDevice);

    std::vector<double> ratios, toolCpu, loopCpu, toolUser, loopUser, toolWall, loopWall;
    for (int i = 0; i < pairs; ++i) {
        // The order alternates, so that neither side always meets a busier machine first.
        Send tool, loop;
        if (i % 2 == 0) {
            tool = spawnSender("tool", toolDevice.path);
            loop = spawnSender("loop", loopDevice.path);
        } else {
            loop = spawnSender("loop", loopDevice.path);
            tool = spawnSender("tool", toolDevice.path);
        }
        ratios.push_back(tool.cpuMs / loop.cpuMs);
        toolCpu.push_back(tool.cpuMs);
        loopCpu.push_back(loop.cpuMs);
        toolUser.push_back(tool.userMs);
        loopUser.push_back(loop.userMs);
        toolWall.push_back(tool.wallMs);
        loopWall.push_back(loop.wallMs);
    }
    stopResponder(toolDevice);
    stopResponder(loopDevice);

    const double frames = imageSize / frameLength;
    char line[512];
    std::snprintf(line, sizeof line,
                  "Transfer of 16 MiB, %d pairs of sender processes: CPU time median tool %.1f ms "
                  "(%.2f us per frame), loop %.1f ms (%.2f us per frame); wall time median tool "
                  "%.0f ms, loop %.0f ms",
                  pairs, quantile(toolCpu, 0.5), quantile(toolCpu, 0.5) * 1e3 / frames,
                  quantile(loopCpu, 0.5), quantile(loopCpu, 0.5) * 1e3 / frames,
                  quantile(toolWall, 0.5), quantile(loopWall, 0.5));
    printLine(line);
    std::snprintf(line, sizeof line,
                  "Of which in user space (getrusage, median): tool %.1f ms, loop %.1f ms",
                  quantile(toolUser, 0.5), quantile(loopUser, 0.5));
    printLine(line);
    std::snprintf(line, sizeof line,
                  "Transfer CPU ratio tool/loop: median of pairs %.3f (quartiles %.3f .. %.3f, "
                  "range %.3f .. %.3f; target <= %.2f)",
                  quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75),
                  quantile(ratios, 0), quantile(ratios, 1), targetRatio);
    printLine(line);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string_view(argv[1]) == "--sender")
            return runSender(argv[2], argv[3]);
        const int pairs = argc > 1 ? std::atoi(argv[1]) : 9;
        if (pairs < 1) {
            printErrorLine("usage: transfer_cpu [pairs]");
            return 2;
        }
        return runPairs(pairs);
    } catch (const std::exception& error) {
        printErrorLine(std::string("transfer_cpu: ") + error.what());
        return 1;
    }
}
