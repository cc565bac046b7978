// The tool's own cost on the link: CRC and MD5 throughput, and the transfer of a 4 MiB
// image by otaWrite against a bare write/poll/read loop over the same kind of pty.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/pty_responder.hpp"
#include "common/console.hpp"
#include "common/digest.hpp"
#include "link/crc.hpp"
#include "link/frame.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"
#include "link/port_holder.hpp"
#include "link/serial.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t transferImageSize = 4u << 20;
constexpr size_t cpuImageSize = 16u << 20;

void BM_Crc(benchmark::State& state) {
    const Bytes data = sampleImage(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc)->Arg(1024)->Arg(1 << 20);

void BM_Md5(benchmark::State& state) {
    const Bytes data = sampleImage(cpuImageSize);
    for (auto _ : state) benchmark::DoNotOptimize(md5(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{cpuImageSize});
}
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);

// What the update sequence computes before it announces a 16 MiB image: CRC and MD5.
void BM_ImageCrcAndMd5(benchmark::State& state) {
    const Bytes data = sampleImage(cpuImageSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc(data));
        benchmark::DoNotOptimize(md5(data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{cpuImageSize});
}
BENCHMARK(BM_ImageCrcAndMd5)->Unit(benchmark::kMillisecond);

// What otaWrite does for each frame besides the write and the wait: build the frame
// (copy and CRC of 1 KiB) and flush the port.
void BM_BuildDataFrame(benchmark::State& state) {
    const Bytes image = sampleImage(frameLength);
    Bytes frame;
    for (auto _ : state) {
        buildDataFrame(0, image, frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frameLength);
}
BENCHMARK(BM_BuildDataFrame);

void BM_FlushPty(benchmark::State& state) {
    PtyResponder device;
    startResponder(device);
    SystemErrorCode error = 0;
    auto port = openSerialPort({device.path, 0, serialReadTimeout}, error);
    if (!port) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    for (auto _ : state) port->flush();
    port.reset();
    stopResponder(device);
}
BENCHMARK(BM_FlushPty);

// A process with `threads` threads besides its main thread, which has ended when
// `mainEnded`; 0 when it could not be started. The caller kills it.
pid_t startThreadedProcess(int64_t threads, bool mainEnded) {
    const pid_t child = ::fork();  // the benchmark runs no thread of its own yet
    if (child != 0) return child < 0 ? 0 : child;
    for (int64_t i = 0; i < threads; ++i)
        std::thread([] { std::this_thread::sleep_for(std::chrono::minutes(10)); }).detach();
    if (mainEnded) ::pthread_exit(nullptr);
    ::pause();
    ::_exit(0);
}

// Waits until `pid` runs `tasks` tasks (its task directory's link count is 2 + tasks).
void awaitTasks(pid_t pid, int64_t tasks) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    struct stat node {};
    for (int i = 0; i < 500; ++i) {
        if (::stat(dir.c_str(), &node) == 0 && static_cast<int64_t>(node.st_nlink) >= 2 + tasks)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The look for another program that holds a port, made twice per port opened (before
// the open and after it): one pass over every process's descriptors. The port is a pty
// nobody holds, so that the pass goes through them all. Meanwhile run state.range(0)
// more processes (sleep), and one process with state.range(1) threads, whose main thread
// has ended when state.range(2) is 1: its threads are then read one by one. With
// state.range(3) 1 the pass is made as a normal user (nobody, needs root to start): the
// other processes are then another user's (root's), whose descriptors it cannot read.
void BM_FindPortHolder(benchmark::State& state) {
    const bool asNormalUser = state.range(3) != 0;
    if (asNormalUser && ::geteuid() != 0) {
        state.SkipWithError("needs root, to look as nobody beside root's processes");
        return;
    }
    std::vector<pid_t> others;
    for (int64_t i = 0; i < state.range(0); ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execlp("sleep", "sleep", "600", nullptr);
            ::_exit(127);
        }
        if (child > 0) others.push_back(child);
    }
    if (state.range(1) > 0) {
        const bool mainEnded = state.range(2) != 0;
        if (const pid_t threaded = startThreadedProcess(state.range(1), mainEnded)) {
            others.push_back(threaded);
            awaitTasks(threaded, state.range(1) + (mainEnded ? 0 : 1));
        }
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat port {};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::stat(::ptsname(master), &port) != 0) {
        state.SkipWithError("no pty");
    } else {
        const std::string path = ::ptsname(master);
        constexpr uid_t nobody = 65534;
        if (asNormalUser && (::setegid(nobody) != 0 || ::seteuid(nobody) != 0))
            state.SkipWithError("cannot become nobody");
        for (auto _ : state) benchmark::DoNotOptimize(findPortHolder(path, port));
        if (asNormalUser && (::seteuid(0) != 0 || ::setegid(0) != 0))
            state.SkipWithError("cannot become root again");
        int processes = 0;
        int threads = 0;
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* entry = ::readdir(proc)) {
                if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
                ++processes;
                struct stat tasks {};
                const std::string dir = std::string("/proc/") + entry->d_name + "/task";
                if (::stat(dir.c_str(), &tasks) == 0)
                    threads += static_cast<int>(tasks.st_nlink) - 2;
            }
            ::closedir(proc);
        }
        state.counters["processes"] = processes;
        state.counters["threads"] = threads;
    }
    if (master >= 0) ::close(master);
    for (const pid_t child : others) ::kill(child, SIGKILL);
    for (const pid_t child : others) ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_FindPortHolder)
    ->Args({0, 0, 0, 0})
    ->Args({300, 0, 0, 0})
    ->Args({0, 400, 0, 0})
    ->Args({0, 400, 1, 0})
    ->Args({0, 0, 0, 1})
    ->Args({0, 2000, 0, 1})
    ->Unit(benchmark::kMicrosecond);

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread: the sender's own work, which the machine's load does
// not stretch the way it stretches the round trips.
double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct TransferSample {
    double baselineMs;
    double toolMs;
    double baselineCpuMs;
    double toolCpuMs;
};
std::vector<TransferSample> transferSamples[2];  // per baseline kind, one per pair of sends

// Each repetition sends the image twice, once by each sender, each over its own pty with
// its own responder. The order alternates from one repetition to the next so that
// neither side always goes first into a busy machine; each ratio comes from two sends
// made back to back, so load that comes and goes over seconds falls out of it.
// Argument 0: the bare baseline; 1: the baseline that flushes before each frame.
void BM_TransferOverhead(benchmark::State& state) {
    const bool flushingBaseline = state.range(0) == 1;
    auto& samples = transferSamples[flushingBaseline ? 1 : 0];
    const Bytes image = sampleImage(transferImageSize);
    const std::vector<Bytes> frames = buildFrames(image);

    PtyResponder toolDevice, baselineDevice;
    startResponder(toolDevice);
    startResponder(baselineDevice);
    SystemErrorCode error = 0;
    auto port = openSerialPort({toolDevice.path, 0, serialReadTimeout}, error);
    if (!port) {
        state.SkipWithError("cannot open the tool's pty");
        return;
    }
    const int baselineFd = openLoopPort(baselineDevice.path, 1, 0);  // VMIN 1: it polls first

    fwd = image;
    fLength = static_cast<uint32_t>(image.size());
    fileID = 0;

    const bool toolFirst = samples.size() % 2 == 1;
    TransferSample sample{};
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            const double cpuStart = threadCpuMs();
            if ((side == 0) == toolFirst) {
                if (!otaWrite(*port)) state.SkipWithError("otaWrite gave up");
                sample.toolMs += millisecondsSince(start);
                sample.toolCpuMs += threadCpuMs() - cpuStart;
            } else {
                loopTransfer(baselineFd, frames, flushingBaseline, true);
                sample.baselineMs += millisecondsSince(start);
                sample.baselineCpuMs += threadCpuMs() - cpuStart;
            }
        }
    }
    const auto n = static_cast<double>(state.iterations());
    sample.baselineMs /= n;
    sample.toolMs /= n;
    sample.baselineCpuMs /= n;
    sample.toolCpuMs /= n;
    state.counters["baseline_ms"] = sample.baselineMs;
    state.counters["otaWrite_ms"] = sample.toolMs;
    state.counters["ratio"] = sample.toolMs / sample.baselineMs;
    samples.push_back(sample);

    ::close(baselineFd);
    port.reset();
    stopResponder(toolDevice);
    stopResponder(baselineDevice);
}
BENCHMARK(BM_TransferOverhead)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void printTransferSummary(const std::vector<TransferSample>& samples, const char* baselineName) {
    if (samples.empty()) return;
    std::vector<double> baseline, tool, ratio, baselineCpu, toolCpu;
    for (const auto& s : samples) {
        baseline.push_back(s.baselineMs);
        tool.push_back(s.toolMs);
        ratio.push_back(s.toolMs / s.baselineMs);
        baselineCpu.push_back(s.baselineCpuMs);
        toolCpu.push_back(s.toolCpuMs);
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "Transfer of 4 MiB, %zu interleaved pairs against the %s: baseline median "
                  "%.1f ms (fastest %.1f), otaWrite median %.1f ms (fastest %.1f)",
                  ratio.size(), baselineName, quantile(baseline, 0.5), quantile(baseline, 0),
                  quantile(tool, 0.5), quantile(tool, 0));
    printLine(line);
    std::snprintf(line, sizeof line,
                  "Transfer ratio otaWrite/baseline: median of pairs %.3f (quartiles %.3f .. "
                  "%.3f, range %.3f .. %.3f), fastest/fastest %.3f",
                  quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75),
                  quantile(ratio, 0), quantile(ratio, 1),
                  quantile(tool, 0) / quantile(baseline, 0));
    printLine(line);
    const double frames = transferImageSize / frameLength;
    std::snprintf(line, sizeof line,
                  "Sender CPU per frame (thread CPU time, median): baseline %.2f us, otaWrite "
                  "%.2f us",
                  quantile(baselineCpu, 0.5) * 1e3 / frames, quantile(toolCpu, 0.5) * 1e3 / frames);
    printLine(line);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTransferSummary(transferSamples[0], "bare baseline (target: ratio <= 1.10)");
    printTransferSummary(transferSamples[1], "baseline that flushes before each frame");
    return 0;
}
