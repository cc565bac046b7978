/*
 * Runs a jackd process of its own for a test and gives the test JACK clients to use on it.
 * JackServer takes a machine-wide lock, forks jackd and probes it until a client can connect; the
 * clients then join by server name. The receiver and the sender do their work in callbacks on
 * JACK's threads and share their records and queue with the test thread through a mutex and a
 * condition variable. Constructors report failures through stored state instead of throwing, so a
 * test asks for readiness or ok() before it goes on.
 */
#include "tests/trigger/jack_harness.hpp"

#include <fcntl.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Polls waitpid until the child has gone or the deadline passes.
bool reapBefore(pid_t pid, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        pid_t result = waitpid(pid, &status, WNOHANG);
        // A negative result counts as gone too: there is no such child left to wait for.
        if (result == pid || result < 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Does the PATH search that execvp would do, but before the fork, and returns an empty string when
// nothing fits. An empty PATH entry stands for the current directory.
std::string findOnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Takes the lock that keeps test JACK servers from running side by side; -1 when it
// could not be had before the deadline.
int lockJackServerSlot(Clock::time_point deadline) {
    // The lock belongs to this open file and ends when it is closed, also when the process dies.
    // O_CLOEXEC keeps jackd from inheriting it and holding the slot longer than the test. The file
    // itself stays in place, since a waiter on a removed file and a newcomer on a fresh one could
    // both get a lock.
    const int fd = open("/tmp/otaflash-jack-server.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() >= deadline) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fd;
}

}  // namespace

// The process id separates test processes and the counter separates servers within one: process
// 4711 gets otaflash-test-4711-0, then otaflash-test-4711-1.
std::string uniqueJackServerName() {
    static std::atomic<int> counter{0};
    return "otaflash-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

JackServer::JackServer(std::string name, unsigned int portMax)
    : name_(std::move(name)), logPath_("/tmp/" + name_ + ".jackd.log") {
    // Other build directories' tests may hold the slot for a while (a whole update run
    // each); the wait still leaves a test most of CTest's 300 s.
    constexpr auto lockWait = std::chrono::seconds(240);
    // Taken before anything is started, and kept until the destructor has seen jackd go.
    lockFd_ = lockJackServerSlot(Clock::now() + lockWait);
    if (lockFd_ < 0) {
        problem_ = "another test's JACK server did not go away within " +
                   std::to_string(lockWait.count()) + " s";
        return;
    }
    // A long client time-out: on a loaded machine the server then waits for a late
    // client instead of running the cycle without it, which would lose its MIDI.
    std::vector<std::string> args = {"jackd", "--no-realtime", "-S", "-t", "10000", "-n", name_};
    // This -p stands before -d and so sets the server's port limit; the -p after "-d dummy"
    // belongs to the backend and sets the period in frames.
    if (portMax > 0) {
        args.push_back("-p");
        args.push_back(std::to_string(portMax));
    }
    // A long period keeps the graph idle for most of each cycle: RtMidi writes to an
    // output right after connecting it, and a write picked up by a cycle that still
    // runs on the old connections is lost.
    for (const char* arg : {"-d", "dummy", "-p", "2048"}) {
        args.emplace_back(arg);
    }
    // These pointers lead into the strings of args, which must not change from here until execv.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const std::string program = findOnPath("jackd");
    if (program.empty()) {
        problem_ = "jackd not found on PATH (package jackd2)";
        return;
    }
    // Opened here: the child may only make async-signal-safe calls.
    const int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // jackd goes when the test process does, even when it crashes or is killed;
        // asked politely it would first wait out the time-outs of the dead clients.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no death signal will come any more; a changed
        // parent id reveals that. The signal is also tied to the thread that forked, so a server
        // must not be created on a thread that ends before it.
        if (getppid() != parent) {
            _exit(127);
        }
        // The copies made by dup2 lack the close-on-exec flag, so they survive execv while the
        // originals close.
        dup2(nullFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        execv(program.c_str(), argv.data());
        // _exit leaves out the exit handlers and buffered output copied from the test process. The
        // parent notices this ending in waitUntilReady.
        _exit(127);
    }
    if (pid_ < 0) {
        problem_ = "could not start jackd";
    }
    close(logFd);
    close(nullFd);
}

void JackServer::stall() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

JackServer::~JackServer() {
    if (pid_ > 0) {
        // A stopped process does not act on SIGTERM until it is continued; without this a stalled
        // server would use up the full 5 s and need SIGKILL.
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        if (!reapBefore(pid_, Clock::now() + std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            reapBefore(pid_, Clock::now() + std::chrono::seconds(5));
        }
    }
    unlink(logPath_.c_str());
    // Released last, so that the next test's server cannot start while this jackd is still
    // shutting down.
    if (lockFd_ >= 0) {
        close(lockFd_);
    }
}

// Alternates between checking that jackd still lives and opening a throwaway client, since only a
// successful connection proves that the server answers. A failure from the constructor returns at
// once and keeps its own problem text.
bool JackServer::waitUntilReady(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return false;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its id may be reused, so the destructor must not
            // signal it.
            pid_ = -1;
            problem_ = "jackd ended at start";
            return false;
        }
        jack_status_t jackStatus{};
        // JackNoStartServer keeps the JACK library from launching a server of its own when ours is
        // not up yet.
        jack_client_t* probe =
            jack_client_open("otaflash-probe", jack_options_t(JackNoStartServer | JackServerName),
                             &jackStatus, name_.c_str());
        if (probe != nullptr) {
            jack_client_close(probe);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "no client could connect in time";
    return false;
}

std::string JackServer::log() const {
    std::ifstream in(logPath_);
    std::ostringstream text;
    text << problem_ << "\n" << in.rdbuf();
    return text.str();
}

// Registers ports until the server refuses one, then gives back the last `spare`. With 10 free
// slots and spare 2 it registers 10, releases 2 and keeps 8.
JackPortHog::JackPortHog(const std::string& serverName, unsigned int spare) {
    jack_status_t status{};
    client_ =
        jack_client_open("otaflash-port-hog", jack_options_t(JackNoStartServer | JackServerName),
                         &status, serverName.c_str());
    if (client_ == nullptr) {
        return;
    }
    // Bounded by the small port limit the tests give the server.
    constexpr int slotLimit = 1000;
    std::vector<jack_port_t*> ports;
    for (int i = 0; i < slotLimit; ++i) {
        const std::string name = "hog_" + std::to_string(i);
        jack_port_t* port =
            jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (port == nullptr) {
            break;
        }
        ports.push_back(port);
    }
    // Reaching slotLimit means that the server never refused, so the number of free slots is
    // unknown.
    if (ports.size() < spare || ports.size() == slotLimit) {
        return;
    }
    for (unsigned int i = 0; i < spare; ++i) {
        jack_port_unregister(client_, ports.back());
        ports.pop_back();
    }
    ok_ = true;
}

JackPortHog::~JackPortHog() {
    if (client_ != nullptr) {
        jack_client_close(client_);
    }
}

MidiReceiver::MidiReceiver(const std::string& serverName, size_t portCount,
                           std::chrono::milliseconds busyPerCycle)
    : busyPerCycle_(busyPerCycle) {
    jack_status_t status{};
    client_ =
        jack_client_open("otaflash-receiver", jack_options_t(JackNoStartServer | JackServerName),
                         &status, serverName.c_str());
    if (client_ == nullptr) {
        problem_ = "jack_client_open failed, status " + std::to_string(status);
        return;
    }
    for (size_t i = 0; i < portCount; ++i) {
        const std::string name = "in_" + std::to_string(i);
        jack_port_t* port =
            jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (port == nullptr) {
            problem_ = "jack_port_register failed for " + name;
            return;
        }
        ports_.push_back(port);
    }
    // Callbacks have to be set before activation, and ports_ is complete by then, so the JACK
    // threads can read it while it no longer changes.
    jack_set_process_callback(client_, &MidiReceiver::process, this);
    jack_set_port_connect_callback(client_, &MidiReceiver::portConnect, this);
    if (jack_activate(client_) != 0) {
        problem_ = "jack_activate failed";
    }
}

MidiReceiver::~MidiReceiver() {
    if (client_ != nullptr) {
        jack_client_close(client_);
    }
}

int MidiReceiver::process(jack_nframes_t frames, void* self) {
    auto* receiver = static_cast<MidiReceiver*>(self);
    // Sleeps before taking the lock, so that a slow cycle does not block the test's own reads.
    if (receiver->busyPerCycle_.count() > 0) {
        std::this_thread::sleep_for(receiver->busyPerCycle_);
    }
    std::lock_guard<std::mutex> lock(receiver->mutex_);
    for (size_t i = 0; i < receiver->ports_.size(); ++i) {
        void* buffer = jack_port_get_buffer(receiver->ports_[i], frames);
        const uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, e) == 0) {
                // The bytes are copied because JACK's buffer is valid during this cycle only.
                receiver->events_.push_back(
                    {i, receiver->cycles_,
                     std::vector<uint8_t>(event.buffer, event.buffer + event.size)});
            }
        }
    }
    // Counted after the ports are read: the first cycle's events carry 0, and once cycles()
    // returns n, cycles 0 to n-1 are fully recorded.
    ++receiver->cycles_;
    receiver->changed_.notify_all();
    return 0;
}

void MidiReceiver::portConnect(jack_port_id_t a, jack_port_id_t b, int connect, void* self) {
    auto* receiver = static_cast<MidiReceiver*>(self);
    jack_port_t* portA = jack_port_by_id(receiver->client_, a);
    jack_port_t* portB = jack_port_by_id(receiver->client_, b);
    std::lock_guard<std::mutex> lock(receiver->mutex_);
    // Changes between other clients' ports match nothing here and are not recorded.
    for (size_t i = 0; i < receiver->ports_.size(); ++i) {
        if (receiver->ports_[i] == portA || receiver->ports_[i] == portB) {
            receiver->connections_.push_back({i, connect != 0});
        }
    }
    receiver->changed_.notify_all();
}

// Returns a copy, which the caller can walk through while the callbacks go on appending.
std::vector<ReceivedEvent> MidiReceiver::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<ConnectionChange> MidiReceiver::connectionChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

uint64_t MidiReceiver::cycles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cycles_;
}

// Calls `ready` without the lock, because it will usually call events() or cycles(), which lock
// the same non-recursive mutex. A notification can therefore slip in between the check and the
// wait; the 20 ms limit makes sure the condition is looked at again. It is tested at least once,
// even with a zero timeout.
bool MidiReceiver::waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!ready()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

MidiSender::MidiSender(const std::string& serverName, const std::string& destination)
    : destination_(destination) {
    jack_status_t status{};
    client_ =
        jack_client_open("otaflash-sender", jack_options_t(JackNoStartServer | JackServerName),
                         &status, serverName.c_str());
    if (client_ == nullptr) {
        problem_ = "jack_client_open failed, status " + std::to_string(status);
        return;
    }
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port_ == nullptr) {
        problem_ = "jack_port_register failed";
        return;
    }
    jack_set_process_callback(client_, &MidiSender::process, this);
    if (jack_activate(client_) != 0) {
        problem_ = "jack_activate failed";
    } else if (jack_connect(client_, jack_port_name(port_), destination.c_str()) != 0) {
        problem_ = "cannot connect to " + destination;
    }
}

bool MidiSender::connected() const {
    return port_ != nullptr && jack_port_connected_to(port_, destination_.c_str()) != 0;
}

MidiSender::~MidiSender() {
    if (client_ != nullptr) {
        jack_client_close(client_);
    }
}

int MidiSender::process(jack_nframes_t frames, void* self) {
    auto* sender = static_cast<MidiSender*>(self);
    void* buffer = jack_port_get_buffer(sender->port_, frames);
    // An output buffer must be cleared in every cycle, also when nothing is sent, or old events
    // could go out again.
    jack_midi_clear_buffer(buffer);
    if (jack_port_connected(sender->port_) == 0) {
        return 0;  // this cycle still runs on the graph from before the connection
    }
    std::lock_guard<std::mutex> lock(sender->mutex_);
    while (!sender->queue_.empty()) {
        const std::vector<uint8_t>& message = sender->queue_.front();
        // All messages waiting go out in this cycle at frame 0, in the order they were queued.
        jack_midi_event_write(buffer, 0, message.data(), message.size());
        sender->queue_.pop_front();
        ++sender->sent_;
    }
    sender->changed_.notify_all();
    return 0;
}

bool MidiSender::send(const std::vector<uint8_t>& message, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(message);
    // Everything queued ahead goes out first: with 5 sent and 3 queued, this one included, the
    // target is 8. The sum holds because the callback pops and counts under the same mutex. After
    // a time-out the message stays queued and may still go out later.
    const uint64_t target = sent_ + queue_.size();
    return changed_.wait_for(lock, timeout, [&] { return sent_ >= target; });
}
