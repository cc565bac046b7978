#include "link/ota.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "link/crc.hpp"
#include "link/frame.hpp"
#include "link/image.hpp"
#include "link/port.hpp"
#include "link/transfer_progress.hpp"

namespace {

using namespace std::chrono_literals;

constexpr size_t setReplyLength = 24;
constexpr size_t wipeReplyLength = 11;
constexpr size_t frameReplyLength = 18;
constexpr int setReplyReads = 22;

// A read that came back empty, with no error, before the read time-out (a driver that
// ends its reads early) sleeps out the rest of its slice, which began at `sliceStart`:
// no wait spins.
void finishEmptySlice(std::chrono::nanoseconds sliceStart) {
    const auto elapsed = monotonicNow() - sliceStart;
    if (elapsed < serialReadTimeout)
        sleepFor(std::chrono::ceil<std::chrono::milliseconds>(serialReadTimeout - elapsed));
}

// One read of the probe: a whole slice long unless it brought bytes or failed.
SerialIo readSlice(SerialPort& port, std::span<uint8_t> buffer) {
    const auto start = monotonicNow();
    const SerialIo io = port.read(buffer);
    if (io.count == 0 && io.error == 0) finishEmptySlice(start);
    return io;
}

// Reads until `needed` bytes have come. Gives up once `silenceLimit` has passed
// without a single byte: the device has stopped answering; and at once when a read
// fails: a read that times out reports no error, so the port itself has failed (an
// adapter unplugged, a line hung up) and nothing more can come. An answer that comes
// in one read costs one look at the clock.
OtaResult awaitReply(SerialPort& port, std::span<uint8_t> buffer, size_t needed,
                     std::chrono::milliseconds silenceLimit) {
    size_t count = 0;
    auto lastByteAt = monotonicNow();
    auto sliceStart = lastByteAt;
    for (;;) {
        const SerialIo io = port.read(buffer);
        count += io.count;
        if (count >= needed) return {};
        if (io.error != 0) return {OtaStop::portFailed, io.error};
        if (io.count == 0) finishEmptySlice(sliceStart);
        const auto now = monotonicNow();
        if (io.count > 0)
            lastByteAt = now;
        else if (now - lastByteAt >= silenceLimit)
            return {OtaStop::deviceSilent};
        sliceStart = now;
    }
}

// A frame that did not go out whole cannot be answered: the device never saw it.
OtaResult send(SerialPort& port, std::span<const uint8_t> frame) {
    port.flush();  // stale bytes of an earlier reply must not count towards this one
    const SerialIo io = port.write(frame);
    if (io.count == frame.size()) return {};
    return {io.stalled ? OtaStop::writeStalled : OtaStop::portFailed, io.error};
}

std::string toLowerHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

// The transfer's progress, refreshed a few times a second: a large image takes minutes
// on a real device. Whether anyone sees it is asked once.
class TransferProgress {
  public:
    explicit TransferProgress(uint32_t total)
        : total_(total), start_(monotonicNow()), shown_(transferProgressShown()) {}

    void update(uint32_t sent) {
        if (!shown_) return;
        const auto now = monotonicNow();
        if (sent != total_ && now - lastShown_ < 200ms) return;
        lastShown_ = now;
        showTransferProgress(sent, total_, now - start_);
    }

  private:
    uint32_t total_;
    std::chrono::nanoseconds start_;
    bool shown_;
    std::chrono::nanoseconds lastShown_{};
};

}  // namespace

std::chrono::milliseconds wipeSilenceLimit(uint32_t imageLength) {
    constexpr uint32_t mebibyte = 1 << 20;
    const uint32_t startedMebibytes = imageLength / mebibyte + (imageLength % mebibyte != 0);
    return std::max<std::chrono::milliseconds>(120s, 30s * startedMebibytes);
}

bool otaSet(SerialPort& port) {
    const uint16_t fcs = crc(fwd);
    size_t count = 0;
    if (send(port, buildSetFrame(fileID, fLength, fcs, frameLength))) {
        sleepFor(1s);
        std::array<uint8_t, 100> reply;
        // A port that fails a read cannot bring the answer: the probe ends there.
        for (int reads = 1;; ++reads) {
            const SerialIo io = readSlice(port, reply);
            count += io.count;
            if (count >= setReplyLength || reads == setReplyReads || io.error != 0) break;
            // A silent port takes its 22 reads, about 23 s: a terminal says which one.
            if (reads == 1) showStatus("Trying " + sDevice0 + ": no answer yet\u2026");
        }
    }
    // More than 24 bytes in the read that completed the answer is no answer of the device.
    const bool correct = count == setReplyLength;
    printLine(correct ? "Device res correct" : "Device res error");
    return correct;
}

OtaResult otaWipe(SerialPort& port) {
    printLine("Wipe flash");
    if (const OtaResult sent = send(port, buildWipeFrame(fileID)); !sent) return sent;
    std::array<uint8_t, 100> reply;
    return awaitReply(port, reply, wipeReplyLength, wipeSilenceLimit(fLength));
}

OtaResult otaWrite(SerialPort& port) {
    const uint32_t frames = fLength / frameLength + (fLength % frameLength != 0 ? 1 : 0);
    const auto chunk = [frames](uint32_t i) {
        const bool last = i + 1 == frames;
        const uint32_t dLength =
            last && fLength % frameLength != 0 ? fLength % frameLength : frameLength;
        return fwd.subspan(size_t{i} * frameLength, dLength);
    };
    TransferProgress progress(fLength);
    std::vector<uint8_t> frame;
    std::array<uint8_t, 20> reply;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        // Built before it goes out, not while the device answers the frame before: the
        // kernel work that carries a frame to the device runs best on the CPU the sender
        // has just left for its read, and a sender still busy there costs more CPU and
        // time than the copy and CRC save.
        const std::span<const uint8_t> data = chunk(i);
        buildDataFrame(offset, data, frame);
        if (const OtaResult sent = send(port, frame); !sent) return sent;
        offset += static_cast<uint32_t>(data.size());
        const OtaResult answered = awaitReply(port, reply, frameReplyLength, frameSilenceLimit);
        if (!answered) return answered;
        progress.update(offset);
    }
    return {};
}

OtaResult otaActive(SerialPort& port) {
    printLine("App active");
    const ControlFrame frame = buildActivateFrame(fileID);
    printLine("App active " + toLowerHex(frame));
    return send(port, frame);
}
