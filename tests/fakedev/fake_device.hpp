#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A simulated device in its update mode, on a pseudo-terminal: the slave's path is the
// port name to open. It checks every frame the tool sends, records it, reassembles the
// images and answers as its options say. Serving runs on a thread of its own; every
// accessor is safe to call from any thread.

// Command codes on the wire.
enum class FakeCommand : uint8_t { data = 0x02, set = 0x03, activate = 0x05, wipe = 0x06 };

struct FakeFrame {
    std::chrono::steady_clock::time_point at;  // when its last byte arrived
    uint8_t command = 0;                       // a FakeCommand, or what came instead
    uint8_t fileId = 0;          // set, wipe, activate: their own; data: that of the last set
    uint32_t imageLength = 0;    // set
    uint16_t imageCrc = 0;       // set
    uint32_t chunkSize = 0;      // set
    uint32_t offset = 0;         // data
    uint32_t dataLength = 0;     // data
    std::vector<uint8_t> bytes;  // the frame as it came over the wire
    bool valid = true;           // layout, CRC, fill and place in the transfer all right
    std::string problem;         // what was wrong when not valid
    size_t replyBytes = 0;       // answer bytes sent so far (the 04 04 of wine mode not counted)
};

struct FakeDeviceOptions {
    // Answer sizes; 0 means no answer to that command.
    size_t setReply = 24;
    size_t wipeReply = 11;
    size_t dataReply = 18;
    size_t activateReply = 0;

    // When non-zero, an answer longer than this goes out as its first splitAt bytes,
    // a pause, then the rest.
    size_t splitAt = 0;
    std::chrono::milliseconds splitPause{1500};

    bool silent = false;                      // never answers
    std::optional<uint32_t> silentFromFrame;  // answers nothing once this data frame (0-based) came
    std::chrono::milliseconds wipeDelay{0};   // the wipe is answered this much later
    std::optional<uint32_t> vanishAtFrame;    // the port disappears when this data frame came
    std::optional<uint32_t> jamAtFrame;       // the port takes no data once this one is answered

    // For a tool running under Wine, whose serial reads never time out: after the first
    // frame the terminal is put into canonical mode with VEOF 04, and every answer is
    // followed by 04 04, so that each read ends with the answer.
    bool wine = false;

    // Called on the serving thread: for every frame recorded, and for every image
    // that became complete.
    std::function<void(const FakeFrame&)> onFrame;
    std::function<void(uint8_t fileId, const std::vector<uint8_t>& image)> onImage;
};

class FakeDevice {
  public:
    // Opens the pseudo-terminal pair and starts serving. Throws std::system_error when
    // the pair cannot be made.
    explicit FakeDevice(FakeDeviceOptions options = {});
    ~FakeDevice();  // stops serving and closes the pair

    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // The port name for the tool. It stays valid while the device runs, whoever opens
    // and closes it, until the port vanishes.
    const std::string& portPath() const;

    std::vector<FakeFrame> frames() const;
    size_t frameCount() const;

    // The last complete image sent with this file identifier, if any.
    std::optional<std::vector<uint8_t>> image(uint8_t fileId) const;
    // Activate frames received for this file identifier.
    size_t activations(uint8_t fileId) const;

    // Wait until `count` frames were recorded, or `done` holds for the frames recorded;
    // false when `timeout` passed first.
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout) const;
    bool waitForFrames(const std::function<bool(const std::vector<FakeFrame>&)>& done,
                       std::chrono::milliseconds timeout) const;

    // Sends bytes to the tool now, outside any answer.
    void send(std::span<const uint8_t> bytes);

    // The port disappears now, as a device that was unplugged: the pair is closed.
    void vanish();
    bool vanished() const;

    // The port takes no more data from the tool, as a jammed adapter or a line held by
    // flow control: the terminal's output is suspended (it still delivers answers).
    void jam();

    // The terminal settings as the last open left them (the pair shares them).
    termios lineSettings() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};
