#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/system_error.hpp"

// The one serial-port interface the tool talks to. serial_posix.cpp and serial_win.cpp
// implement it for their systems; the tests put a simulated device behind a
// pseudo-terminal, or a double of their own, in its place.

// The settings record of an open: the port name, the line rate and the read time-out.
struct SerialSettings {
    std::string name;
    int64_t baudRate = 0;  // the low 32 bits reach the line settings
    std::chrono::nanoseconds readTimeout{};
};

struct SerialIo {
    size_t count = 0;           // bytes moved
    SystemErrorCode error = 0;  // 0 when the call succeeded
    bool stalled = false;       // a write gave up: no byte moved for serialWriteStallLimit
};

class SerialPort {
  public:
    // Closing waits at most serialWriteStallLimit for what is still queued for sending,
    // then discards it: a line that does not drain (a jammed adapter, flow control held)
    // must not hold the close up. The page's port drains (its writes return before the
    // bytes leave the browser, and it closes the device's port after every run); the
    // console tool's ports discard at once.
    virtual ~SerialPort() = default;

    // Discards everything not yet sent and everything received but not yet read.
    virtual void flush() = 0;

    // Returns once the system has taken all the bytes, or gives up (stalled, with an
    // error and the count moved) when no byte moved for serialWriteStallLimit.
    virtual SerialIo write(std::span<const uint8_t> bytes) = 0;

    // Bytes already received come back at once; otherwise the first byte to arrive
    // comes back with whatever came with it; otherwise, after the read time-out,
    // 0 bytes and no error. An error says that the port itself failed (it hung up, its
    // device was removed), never that the time-out passed.
    virtual SerialIo read(std::span<uint8_t> buffer) = 0;
};

// Every read of the tool waits at most this long for a first byte.
inline constexpr std::chrono::milliseconds serialReadTimeout{1000};

// A write that moves no byte for this long is given up. A frame is at most 1,042 bytes,
// which any working line takes in well under a second.
inline constexpr std::chrono::milliseconds serialWriteStallLimit{10'000};

// Opens a port with the device's line settings: 8 data bits, no parity, 1 stop bit,
// raw bytes, DTR on, RTS off, no flow control, exclusive use. Returns null and sets
// `error` when any step fails (the port is then closed again). A port that another
// program holds is not opened at all, where the system can tell (Linux): the error is
// then that of a busy device.
std::unique_ptr<SerialPort> openSerialPort(const SerialSettings& settings, SystemErrorCode& error);

// Whether an open that failed with `error` may work a moment later on a port that has
// just appeared: its node or its permissions not yet in place (udev sets the group or
// the ACL after the port is listed), or another program probing it meanwhile (a modem
// manager).
bool openErrorMayPass(SystemErrorCode error);

// Gives every port still open back as closing it would, for a process that is ending
// from outside (interrupted, terminated, its console closed) and will not close them:
// unsent output dropped, and on POSIX the line settings the open found and exclusive use
// off, so that the next program finds the line as it was; on Windows the handle closed.
// Async-signal-safe on POSIX: it runs in the signal handler.
void releaseOpenPorts();
