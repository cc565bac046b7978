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
// then one reply count per read.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "fuzz/fuzz_check.hpp"
#include "link/frame.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"
#include "tests/link/scripted_port.hpp"

namespace {

constexpr SystemErrorCode portError = 5;

std::chrono::nanoseconds now{};
const std::vector<uint8_t> imageBytes(UINT16_MAX, 0x55);

// What the port should see and the command return, by the rules.
class Model {
  public:
    Model(const std::vector<size_t>& script, size_t failingWrite, bool stalls)
        : script_(script), failingWrite_(failingWrite), stalls_(stalls) {}

    bool probe() {
        if (send(controlFrameSize).stop != OtaStop::none) return false;
        size_t count = 0;
        for (int attempt = 1;; ++attempt) {
            count += read(100);
            if (count >= 24 || attempt == 22) break;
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

  private:
    size_t read(size_t bufferLength) {
        ++reads;
        const size_t count =
            reads <= script_.size() ? std::min(script_[reads - 1], bufferLength) : 0;
        events.push_back("read " + std::to_string(count));
        return count;
    }

    OtaResult send(size_t length) {
        events.push_back("flush");
        events.push_back("write " + std::to_string(length));
        if (++writes_ != failingWrite_) return {};
        return {stalls_ ? OtaStop::writeStalled : OtaStop::writeFailed, portError};
    }

    // Every empty read is a second of silence; a byte ends the silence.
    OtaResult awaitReply(size_t needed, size_t bufferLength, std::chrono::milliseconds limit) {
        size_t count = 0;
        std::chrono::milliseconds silent{0};
        for (;;) {
            const size_t received = read(bufferLength);
            count += received;
            if (count >= needed) return {};
            silent = received == 0 ? silent + serialReadTimeout : std::chrono::milliseconds{0};
            if (silent >= limit) return {OtaStop::deviceSilent};
        }
    }

    const std::vector<size_t>& script_;
    size_t failingWrite_;
    bool stalls_;
    size_t writes_ = 0;
};

void expectSame(const OtaResult& tool, const OtaResult& model) {
    FUZZ_CHECK(tool.stop == model.stop);
    FUZZ_CHECK(tool.error == model.error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The commands print their lines: standard output is not what is tested here.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) return 1;
    ::close(devNull);
    setClockHooksForTesting({[] { return now; }, [](std::chrono::milliseconds d) { now += d; }});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return -1;  // not worth keeping
    const unsigned command = data[0] % 5;
    fLength = static_cast<uint32_t>(data[1] | data[2] << 8);
    fwd = std::span<const uint8_t>(imageBytes).first(fLength);
    fileID = 0;
    const size_t failingWrite = data[3] & 0x7F;
    const bool stalls = (data[3] & 0x80) != 0;
    const std::vector<size_t> script(data + 4, data + size);

    ScriptedPort port(script, now);
    if (failingWrite != 0) port.writeResults[failingWrite] = {0, portError, stalls};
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
            // As an update sends an image: the probe's answer changes nothing that follows.
            FUZZ_CHECK(otaSet(port) == model.probe());
            OtaResult tool = otaWipe(port), expected = model.wipe();
            expectSame(tool, expected);
            if (tool) {
                tool = otaWrite(port);
                expected = model.transfer();
                expectSame(tool, expected);
            }
            if (tool) expectSame(otaActive(port), model.activate());
        }
    }
    FUZZ_CHECK(port.events == model.events);
    FUZZ_CHECK(port.reads == model.reads);
    return 0;
}
