#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The simulated device's MIDI input, as a MIDI instrument has one: a client of a JACK
// server with one MIDI input port, which every MIDI output of the computer can reach.
// Each JACK MIDI event is one complete message. Messages are handed over from JACK's
// process thread without locks; `arrived` is called there after each cycle that brought
// any, and must only wake the thread that calls take().
class FakeMidiInput {
  public:
    // Joins the running server `serverName` (never starts one). Throws
    // std::runtime_error when the client or its port cannot be made.
    FakeMidiInput(const std::string& serverName, const std::string& clientName,
                  std::function<void()> arrived);
    ~FakeMidiInput();  // leaves the server; `arrived` is not called after it returned

    FakeMidiInput(const FakeMidiInput&) = delete;
    FakeMidiInput& operator=(const FakeMidiInput&) = delete;

    // The input's full JACK name, "client:port".
    std::string portName() const;

    // The messages that came since the last call, in arrival order.
    std::vector<std::vector<uint8_t>> take();

  private:
    static int process(jack_nframes_t frames, void* self);

    std::function<void()> arrived_;
    jack_ringbuffer_t* queue_ = nullptr;  // each message as its size (uint32_t), then its bytes
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
};
