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

// A simulated device on a pseudo-terminal: the slave's path is the port name to open.
// It checks every frame the tool sends, records it, reassembles the images and answers
// as its options say. Serving runs on a thread of its own; every accessor is safe to
// call from any thread.
//
// By default it is in its update mode from the start, with its port present, for ever.
// Given a MIDI side it is the whole device: a MIDI instrument in its normal mode that
// switches to its update mode on the update-mode message, shows up as a serial port,
// and reboots into its normal mode after activating the app image.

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

// Where the whole device is in its life.
enum class FakeMode {
    normal,     // a MIDI instrument, waiting for the update-mode message
    switching,  // switched; its serial port is about to appear
    update,     // serves its serial port
    rebooting,  // activated the app image; back in normal mode shortly
};

// How the serial port of the whole device shows up.
enum class FakeAttach {
    reattaching,    // appears after the switch, goes at the reboot (a USB device re-enumerating)
    alwaysPresent,  // exists from the start; the device reads it only in its update mode
};

struct FakeMidiSide {
    std::string jackServer;  // the running JACK server whose client the device becomes
    std::string clientName = "otaflash-fakedev";
    FakeAttach attach = FakeAttach::reattaching;
    std::chrono::milliseconds attachDelay{1500};  // re-attaching: from the switch to the port
    std::chrono::milliseconds rebootTime{1000};   // from the activation to normal mode
    // The MIDI input goes when the device switches, as a USB device re-enumerating with
    // its other interface loses it, and comes back under the same name once it is in its
    // normal mode again. Kept throughout, it stands for a composite device that adds its
    // serial port beside its MIDI port.
    bool keepMidi = false;
};

// What the device would tell a person watching it: one line each.
struct FakeEvent {
    enum class Kind {
        mode,          // its mode changes, and the update-mode message when it changes nothing
        portAppeared,  // with the port's path
        portGone,      // with the port's path
        midiGone,      // its MIDI input went with the switch
        midiBack,      // its MIDI input is back, in normal mode
        midiIgnored,   // any other MIDI message
        problem,       // the port list or a new port could not be made
    };
    Kind kind;
    std::string text;
    std::string path;  // the port, for portAppeared and portGone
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
    std::optional<uint32_t> silentAtFrame;    // answers nothing to this data frame alone (0-based,
                                              // counted over the device's life): one lost frame
    std::chrono::milliseconds wipeDelay{0};   // the wipe is answered this much later
    std::optional<uint32_t> vanishAtFrame;    // the port disappears when this data frame came
    bool vanishAtWipe = false;                // the port disappears when the wipe frame came
    std::optional<uint32_t> jamAtFrame;       // the port takes no data once this one came
    // Without a MIDI side: activating the app image restarts the device. Its port goes at
    // once (whoever holds it sees the line hang up), and a new one appears this much later,
    // in the update mode again, since there is no instrument to return to.
    std::optional<std::chrono::milliseconds> restartAtActivation;

    // For a tool running under Wine, whose serial reads never time out: after the first
    // frame the terminal is put into canonical mode with VEOF 04, and every answer is
    // followed by 04 04, so that each read ends with the answer.
    bool wine = false;

    // Called on the serving thread: for every frame recorded, and for every image
    // that became complete.
    std::function<void(const FakeFrame&)> onFrame;
    std::function<void(uint8_t fileId, const std::vector<uint8_t>& image)> onImage;

    // Flash timing: the wipe is answered after erasing the image announced by the last
    // set frame at this pace (on top of wipeDelay); each data frame after this latency.
    std::chrono::milliseconds erasePerMiB{0};
    std::chrono::milliseconds writeLatency{0};

    // The whole device (see above). Activating the support image (file 2) does not
    // reboot it: the app image follows on the same port.
    std::optional<FakeMidiSide> midi;

    // The test bed's port list, one path per line: the port's path is in it while the
    // port exists. Rewritten whole (a temporary file, then a rename), so that a reader
    // never sees half of it; one device process per file.
    std::string portFile;
    // What the system would say of the port, after its path on its line in portFile:
    // "usb\t303a" (the device's own USB port), as the test bed reads it.
    std::string portFileFields;

    // Called on the serving thread, or on the constructing or destroying thread for the
    // port that appears at the start or goes at the end.
    std::function<void(const FakeEvent&)> onEvent;
};

class FakeDevice {
  public:
    // Opens the pseudo-terminal pair (unless the port appears later), joins the JACK
    // server (with a MIDI side) and starts serving. Throws std::system_error when the
    // pair cannot be made, std::runtime_error when the server cannot be joined.
    explicit FakeDevice(FakeDeviceOptions options = {});
    ~FakeDevice();  // stops serving and closes the pair

    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // The port name for the tool; empty while the device has no port. It stays valid,
    // whoever opens and closes it, until the port goes.
    std::string portPath() const;

    FakeMode mode() const;
    size_t reboots() const;
    // The device's MIDI input, "client:port"; empty without a MIDI side. It keeps its
    // name while it is gone.
    std::string midiPortName() const;
    // Whether the MIDI input is there now (it goes while the device is switched).
    bool midiPortPresent() const;
    // Every MIDI message received, whether it switched the device or not.
    std::vector<std::vector<uint8_t>> midiMessages() const;

    // Waits until `done` holds or `timeout` passed; returns whether it holds. `done` is
    // called without the device's lock, so it may use any accessor.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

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
