// The reply counting of the OTA commands, on any replies: a scripted port answers each
// read with the next count of bytes from the input, on a clock that moves only when a
// read times out or the tool sleeps. A model of the rules (the probe's 24 bytes within
// 22 reads, the wipe's 11 and each data frame's 18 within their silence limits, counts
// that start afresh for every frame, nothing after a frame the port did not take)
// predicts every flush, write and read, and how the command ends.
//
// The input: the command (0 probe, 1 wipe, 2 transfer, 3 activate, 4 all four as an
// update sends them), the image length (2 bytes, little-endian), the write the port
// refuses (its number from 1, 0 for none; the high bit: it stalls rather than fails),
// then one reply count per read. A count of 0xFE or 0xFF is a read that fails (ENXIO,
// EIO), as an unplugged port's does: the port stays failed from then on, and the update
// must stop at once, blaming the port, and never activate.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/update.hpp"
#include "common/clock.hpp"
#include "common/system_error.hpp"
#include "fuzz/fuzz_check.hpp"
#include "link/frame.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"
#include "link/port.hpp"
#include "tests/link/scripted_port.hpp"

namespace {

constexpr SystemErrorCode portError = 5;

std::chrono::nanoseconds now{};
const std::vector<uint8_t> imageBytes(UINT16_MAX, 0x55);

// The error of a read that the script makes fail, or 0.
SystemErrorCode scriptedReadError(size_t count) {
    return count == 0xFF ? EIO : count == 0xFE ? ENXIO : 0;
}

// What the port should see and the command return, by the rules.
class Model {
  public:
    Model(const std::vector<size_t>& script, size_t failingWrite, bool stalls)
        : script_(script), failingWrite_(failingWrite), stalls_(stalls) {}

    bool probe() {
        if (send(controlFrameSize).stop != OtaStop::none) return false;
        size_t count = 0;
        for (int attempt = 1;; ++attempt) {
            const SerialIo io = read(100);
            count += io.count;
            if (count >= 24 || attempt == 22 || io.error != 0) break;
        }
        return count == 24;
    }

    OtaResult wipe() {
        if (const OtaResult sent = send(controlFrameSize); !sent) return sent;
        return awaitReply(11, 100, wipeSilenceLimit(fLength));
    }

    OtaResult transfer() {
        for (uint32_t sent = 0; sent < fLength;) {
            const uint32_t chunk = std::min(fLength - sent, frameLength);
            if (const OtaResult written = send(dataFrameOverhead + chunk); !written) return written;
            if (const OtaResult answered = awaitReply(18, 20, frameSilenceLimit); !answered)
                return answered;
            sent += chunk;
        }
        return {};
    }

    OtaResult activate() { return send(controlFrameSize); }

    std::vector<std::string> events;
    size_t reads = 0;
    SystemErrorCode failure = 0;  // the port failed a read: every later call fails so

  private:
    SerialIo read(size_t bufferLength) {
        ++reads;
        const size_t scripted = reads <= script_.size() ? script_[reads - 1] : 0;
        if (failure == 0) failure = scriptedReadError(scripted);
        if (failure != 0) {
            events.push_back("read failed");
            return {0, failure};
        }
        const size_t count = std::min(scripted, bufferLength);
        events.push_back("read " + std::to_string(count));
        return {count, 0};
    }

    OtaResult send(size_t length) {
        events.push_back("flush");
        events.push_back("write " + std::to_string(length));
        ++writes_;
        if (failure != 0) return {OtaStop::portFailed, failure};
        if (writes_ != failingWrite_) return {};
        return {stalls_ ? OtaStop::writeStalled : OtaStop::portFailed, portError};
    }

    // Every empty read is a second of silence; a byte ends the silence.
    OtaResult awaitReply(size_t needed, size_t bufferLength, std::chrono::milliseconds limit) {
        size_t count = 0;
        std::chrono::milliseconds silent{0};
        for (;;) {
            const SerialIo io = read(bufferLength);
            count += io.count;
            if (count >= needed) return {};
            if (io.error != 0) return {OtaStop::portFailed, io.error};
            silent = io.count == 0 ? silent + serialReadTimeout : std::chrono::milliseconds{0};
            if (silent >= limit) return {OtaStop::deviceSilent};
        }
    }

    const std::vector<size_t>& script_;
    size_t failingWrite_;
    bool stalls_;
    size_t writes_ = 0;
};

// The report's lines of the input so far (standard output is a memory file).
std::string printedLines() {
    std::string text(static_cast<size_t>(::lseek(STDOUT_FILENO, 0, SEEK_CUR)), '\0');
    if (::pread(STDOUT_FILENO, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return {};
    return text;
}

void expectSame(const OtaResult& tool, const OtaResult& model) {
    FUZZ_CHECK(tool.stop == model.stop);
    FUZZ_CHECK(tool.error == model.error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The commands print their lines into a memory file, which the update's checks read.
    const int lines = ::memfd_create("stdout", 0);
    if (lines < 0 || ::dup2(lines, STDOUT_FILENO) < 0) return 1;
    ::close(lines);
    setClockHooksForTesting({[] { return now; }, [](std::chrono::milliseconds d) { now += d; }});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return -1;  // not worth keeping
    if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) return -1;
    const unsigned command = data[0] % 5;
    fLength = static_cast<uint32_t>(data[1] | data[2] << 8);
    fwd = std::span<const uint8_t>(imageBytes).first(fLength);
    fileID = 0;
    const size_t failingWrite = data[3] & 0x7F;
    const bool stalls = (data[3] & 0x80) != 0;
    const std::vector<size_t> script(data + 4, data + size);

    s0 = std::make_unique<ScriptedPort>(script, now);
    auto& port = static_cast<ScriptedPort&>(*s0);
    if (failingWrite != 0) port.writeResults[failingWrite] = {0, portError, stalls};
    for (size_t read = 1; read <= script.size(); ++read)
        if (const SystemErrorCode error = scriptedReadError(script[read - 1]); error != 0)
            port.readErrors[read] = error;
    Model model(script, failingWrite, stalls);

    switch (command) {
        case 0:
            FUZZ_CHECK(otaSet(port) == model.probe());
            break;
        case 1:
            expectSame(otaWipe(port), model.wipe());
            break;
        case 2:
            expectSame(otaWrite(port), model.transfer());
            break;
        case 3:
            expectSame(otaActive(port), model.activate());
            break;
        default: {
            // An update as the tool sends it: the probe's answer changes nothing that
            // follows. A port that failed stops it there, with its line, and the image
            // is never activated.
            const bool updated = updateImage(fwd, 0);
            model.probe();
            OtaResult expected = model.wipe();
            const char* stage = "wipe";
            if (expected) {
                expected = model.transfer();
                stage = "transfer";
            }
            if (expected) {
                expected = model.activate();
                stage = "activation";
            }
            FUZZ_CHECK(updated == static_cast<bool>(expected));
            const std::string lines = printedLines();
            if (model.failure != 0) {
                FUZZ_CHECK(expected.stop == OtaStop::portFailed);
                FUZZ_CHECK(lines.ends_with("\nUpdate stopped: the port failed (" +
                                           systemErrorText(model.failure) + ") during the " +
                                           stage + "; the image was not activated\n"));
                FUZZ_CHECK(lines.find("\nApp active\n") == std::string::npos);
            }
        }
    }
    FUZZ_CHECK(port.events == model.events);
    FUZZ_CHECK(port.reads == model.reads);
    // Nothing waits on a port that has failed: no sleep, no read that times out.
    FUZZ_CHECK(!port.failedAt || *port.failedAt == now);
    s0.reset();
    return 0;
}
