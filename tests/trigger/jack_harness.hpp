#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// A private JACK server and a MIDI receiver on it, for tests that send MIDI through
// a real MIDI system. Every wait is bounded.

// A server name no other test uses.
std::string uniqueJackServerName();

// A jackd process with the dummy backend in synchronous mode (the asynchronous mode
// drops MIDI events when the machine is loaded). Stopped by the destructor.
// JACK servers running side by side under one user disturb each other (lost
// notifications and MIDI events), so one machine-wide lock file lets only one of these
// servers run at a time, across test processes and build directories.
class JackServer {
  public:
    // portMax limits the ports the whole server can hold (0: jackd's default).
    explicit JackServer(std::string name, unsigned int portMax = 0);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Waits until a client can connect; false when jackd died or did not answer in time.
    bool waitUntilReady(std::chrono::milliseconds timeout);
    const std::string& name() const { return name_; }
    std::string log() const;  // what jackd printed

    // Stops jackd where it is (SIGSTOP), as a debugger or a hung machine would: it
    // accepts connections and answers nothing. The destructor lets it go on first.
    void stall();

  private:
    std::string name_;
    std::string logPath_;
    std::string problem_;
    int lockFd_ = -1;
    pid_t pid_ = -1;
};

// A client that takes up all free port slots of a server but `spare` ones, so that
// exactly `spare` more ports can be registered while it lives.
class JackPortHog {
  public:
    JackPortHog(const std::string& serverName, unsigned int spare);
    ~JackPortHog();
    JackPortHog(const JackPortHog&) = delete;
    JackPortHog& operator=(const JackPortHog&) = delete;

    // False when the server had fewer than `spare` free slots or the client failed.
    bool ok() const { return ok_; }

  private:
    jack_client_t* client_ = nullptr;
    bool ok_ = false;
};

struct ReceivedEvent {
    size_t port = 0;     // index of the receiving input port
    uint64_t cycle = 0;  // process cycle in which it arrived
    std::vector<uint8_t> bytes;
};

struct ConnectionChange {
    size_t port = 0;
    bool connected = false;
    bool operator==(const ConnectionChange&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ConnectionChange& change) {
    return out << (change.connected ? "connect " : "disconnect ") << change.port;
}

// One JACK client with `portCount` MIDI input ports that records every event and every
// connection change of its ports. With `busyPerCycle` it takes that long over each
// process cycle before it reads its ports, as a synthesizer rendering sound does.
class MidiReceiver {
  public:
    MidiReceiver(const std::string& serverName, size_t portCount,
                 std::chrono::milliseconds busyPerCycle = std::chrono::milliseconds(0));
    ~MidiReceiver();
    MidiReceiver(const MidiReceiver&) = delete;
    MidiReceiver& operator=(const MidiReceiver&) = delete;

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }  // why it could not join

    std::vector<ReceivedEvent> events();
    std::vector<ConnectionChange> connectionChanges();
    uint64_t cycles();

    // Waits until `ready` holds over the recorded state or the timeout passes; returns
    // whether it holds.
    bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready);

  private:
    static int process(jack_nframes_t frames, void* self);
    static void portConnect(jack_port_id_t a, jack_port_id_t b, int connect, void* self);

    jack_client_t* client_ = nullptr;
    std::string problem_;
    std::vector<jack_port_t*> ports_;
    std::chrono::milliseconds busyPerCycle_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ReceivedEvent> events_;
    std::vector<ConnectionChange> connections_;
    uint64_t cycles_ = 0;
};

// One JACK client with one MIDI output port connected to `destination` ("client:port"),
// as a MIDI output of the computer. A message goes out only in a process cycle whose
// graph already holds the connection: written in an earlier one it would be lost.
class MidiSender {
  public:
    MidiSender(const std::string& serverName, const std::string& destination);
    ~MidiSender();
    MidiSender(const MidiSender&) = delete;
    MidiSender& operator=(const MidiSender&) = delete;

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    // Whether the connection still stands: it goes with the destination's port.
    bool connected() const;

    // Sends one message as one event; returns once it went out, false on time-out.
    bool send(const std::vector<uint8_t>& message, std::chrono::milliseconds timeout);

  private:
    static int process(jack_nframes_t frames, void* self);

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::string destination_;
    std::string problem_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> queue_;
    uint64_t sent_ = 0;
};
