#include "tests/fakedev/midi_input.hpp"

#include <jack/midiport.h>

#include <stdexcept>

namespace {

constexpr size_t queueBytes = 64 * 1024;

}  // namespace

FakeMidiInput::FakeMidiInput(const std::string& serverName, const std::string& clientName,
                             std::function<void()> arrived)
    : arrived_(std::move(arrived)), queue_(jack_ringbuffer_create(queueBytes)) {
    const auto fail = [&](const std::string& what) {
        if (client_ != nullptr) jack_client_close(client_);
        jack_ringbuffer_free(queue_);
        throw std::runtime_error(what);
    };
    jack_status_t status{};
    client_ =
        jack_client_open(clientName.c_str(), jack_options_t(JackNoStartServer | JackServerName),
                         &status, serverName.c_str());
    if (client_ == nullptr)
        fail("cannot join the JACK server \"" + serverName + "\" (status " +
             std::to_string(status) + ")");
    port_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port_ == nullptr) fail("cannot register a MIDI input port on the JACK server");
    jack_set_process_callback(client_, &FakeMidiInput::process, this);
    if (jack_activate(client_) != 0) fail("cannot activate the JACK client");
}

FakeMidiInput::~FakeMidiInput() {
    jack_client_close(client_);  // deactivates first: no process call runs after it
    jack_ringbuffer_free(queue_);
}

std::string FakeMidiInput::portName() const {
    return jack_port_name(port_);
}

// JACK's process thread: copies the cycle's messages into the queue. A message that
// does not fit is dropped, as a device with a full input buffer would drop it.
int FakeMidiInput::process(jack_nframes_t frames, void* self) {
    auto* input = static_cast<FakeMidiInput*>(self);
    void* buffer = jack_port_get_buffer(input->port_, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0) continue;
        const auto size = static_cast<uint32_t>(event.size);
        if (jack_ringbuffer_write_space(input->queue_) < sizeof size + size) continue;
        jack_ringbuffer_write(input->queue_, reinterpret_cast<const char*>(&size), sizeof size);
        jack_ringbuffer_write(input->queue_, reinterpret_cast<const char*>(event.buffer), size);
    }
    if (count > 0) input->arrived_();
    return 0;
}

std::vector<std::vector<uint8_t>> FakeMidiInput::take() {
    std::vector<std::vector<uint8_t>> messages;
    uint32_t size = 0;
    // The size and the bytes are written one after the other: take a message only once
    // all of it is there.
    while (jack_ringbuffer_peek(queue_, reinterpret_cast<char*>(&size), sizeof size) ==
               sizeof size &&
           jack_ringbuffer_read_space(queue_) >= sizeof size + size) {
        jack_ringbuffer_read_advance(queue_, sizeof size);
        std::vector<uint8_t> message(size);
        jack_ringbuffer_read(queue_, reinterpret_cast<char*>(message.data()), size);
        messages.push_back(std::move(message));
    }
    return messages;
}
