#include "link/serial_win.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/utf16_win.hpp"
#include "link/port.hpp"

namespace {

static_assert(sizeof(DCB) == 28, "the line settings block the serial drivers expect");
static_assert((PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) == 0x000F);

// How long a cancelled write may take to end.
constexpr DWORD cancelWait_ms = 1000;

// What an overlapped write lends the driver until the request ends: its OVERLAPPED, which
// the system writes when it ends, and the bytes, which the driver may read until then.
struct WriteRequest {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> bytes;
};

// The ports this process has open, for the console's control handler, which closes
// them from a thread of its own: whoever takes a handle out of its slot closes it. The
// tool keeps one port open at a time.
std::atomic<HANDLE> openPorts[64];  // one per unit of a run on every unit

std::atomic<HANDLE>* enterOpenPort(HANDLE port) {
    for (std::atomic<HANDLE>& slot : openPorts) {
        HANDLE free = nullptr;
        if (slot.compare_exchange_strong(free, port)) return &slot;
    }
    return nullptr;
}

void closeOpenPort(std::atomic<HANDLE>& slot) {
    const HANDLE port = slot.exchange(nullptr);
    if (port == nullptr) return;
    // Unsent output is dropped, so that the close never waits for a line that does
    // not drain.
    PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);
    CloseHandle(port);
}

class WinSerialPort final : public SerialPort {
  public:
    WinSerialPort(std::atomic<HANDLE>& slot, HANDLE readDone, HANDLE writeDone)
        : slot_(slot),
          port_(slot.load()),
          readDone_(readDone),
          writeDone_(writeDone),
          writeRequest_(std::make_unique<WriteRequest>()) {}

    ~WinSerialPort() override {
        closeOpenPort(slot_);
        CloseHandle(readDone_);
        CloseHandle(writeDone_);
    }

    WinSerialPort(const WinSerialPort&) = delete;
    WinSerialPort& operator=(const WinSerialPort&) = delete;

    void flush() override {
        PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    }

    // The port has no write time-outs: the wait for the write is bounded here, and a
    // write still pending at the limit is cancelled. A frame is at most 1,042 bytes,
    // so "nothing moved" and "not done" are the same thing at that limit.
    SerialIo write(std::span<const uint8_t> bytes) override {
        if (!writeRequest_) return {0, ERROR_BUSY};  // an abandoned write still holds the port
        WriteRequest& request = *writeRequest_;
        request.bytes.assign(bytes.begin(), bytes.end());
        request.overlapped = {};
        request.overlapped.hEvent = writeDone_;
        ResetEvent(writeDone_);
        DWORD done = 0;
        if (WriteFile(port_, request.bytes.data(), clampedSize(request.bytes.size()), &done,
                      &request.overlapped))
            return {done, 0};
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return {done, static_cast<SystemErrorCode>(error)};

        const auto limit_ms = static_cast<DWORD>(serialWriteStallLimit.count());
        if (WaitForSingleObject(writeDone_, limit_ms) == WAIT_TIMEOUT) {
            CancelIoEx(port_, &request.overlapped);
            if (WaitForSingleObject(writeDone_, cancelWait_ms) == WAIT_TIMEOUT) {
                // A driver that does not end even a cancelled request may still read its
                // bytes and will write its OVERLAPPED whenever it does end it: the request
                // is left to it, never freed, for the rest of the process (a kilobyte at
                // most, once per port), and the port takes no more writes.
                [[maybe_unused]] const WriteRequest* abandoned = writeRequest_.release();
                return {0, ERROR_TIMEOUT, true};
            }
            if (GetOverlappedResult(port_, &request.overlapped, &done, FALSE) &&
                done == bytes.size())
                return {done, 0};  // it finished just before the cancel
            return {done, ERROR_TIMEOUT, true};
        }
        if (GetOverlappedResult(port_, &request.overlapped, &done, FALSE)) return {done, 0};
        return {done, static_cast<SystemErrorCode>(GetLastError())};
    }

    SerialIo read(std::span<uint8_t> buffer) override {
        OVERLAPPED request{};
        request.hEvent = readDone_;
        ResetEvent(readDone_);
        DWORD done = 0;
        if (ReadFile(port_, buffer.data(), clampedSize(buffer.size()), &done, &request))
            return {done, 0};
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return {done, static_cast<SystemErrorCode>(error)};
        if (GetOverlappedResult(port_, &request, &done, TRUE)) return {done, 0};
        const DWORD waitError = GetLastError();
        // A read ends at its time-out with success and what came, normally; some drivers
        // end it with ERROR_TIMEOUT (or ERROR_SEM_TIMEOUT) instead. With the port's
        // time-outs that happens only when no byte came for the whole read time-out, but
        // what `done` counts came. Any other error is the port's own (the device removed:
        // ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_OPERATION_ABORTED), and ends the
        // wait for an answer.
        if (waitError == ERROR_TIMEOUT || waitError == ERROR_SEM_TIMEOUT) return {done, 0};
        return {done, static_cast<SystemErrorCode>(waitError)};
    }

  private:
    static DWORD clampedSize(size_t size) {
        return static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
    }

    std::atomic<HANDLE>& slot_;
    HANDLE port_;
    HANDLE readDone_;
    HANDLE writeDone_;
    std::unique_ptr<WriteRequest> writeRequest_;  // null once a write was abandoned
};

// The read time-out in whole milliseconds, as the driver takes it: MAXDWORD is reserved.
DWORD readTimeoutMilliseconds(std::chrono::nanoseconds timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, 0xFFFFFFFE));
}

}  // namespace

WinLineSettings windowsLineSettings(const SerialSettings& settings) {
    WinLineSettings result{};

    DCB& line = result.line;
    line.DCBlength = sizeof(DCB);
    line.BaudRate = static_cast<DWORD>(settings.baudRate);
    line.fBinary = 1;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;

    COMMTIMEOUTS& timeouts = result.timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = readTimeoutMilliseconds(settings.readTimeout);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return result;
}

bool openErrorMayPass(SystemErrorCode error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_FILE_NOT_FOUND || error == ERROR_GEN_FAILURE;
}

void releaseOpenPorts() {
    for (std::atomic<HANDLE>& slot : openPorts) closeOpenPort(slot);
}

std::unique_ptr<SerialPort> openSerialPort(const SerialSettings& settings, SystemErrorCode& error) {
    const std::wstring path = toUtf16(windowsPortName(settings.name));
    const HANDLE port =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        error = static_cast<SystemErrorCode>(GetLastError());
        return nullptr;
    }
    std::atomic<HANDLE>* slot = enterOpenPort(port);
    if (slot == nullptr) {
        CloseHandle(port);
        error = ERROR_TOO_MANY_OPEN_FILES;
        return nullptr;
    }
    HANDLE events[2] = {nullptr, nullptr};
    auto fail = [&]() -> std::unique_ptr<SerialPort> {
        error = static_cast<SystemErrorCode>(GetLastError());
        for (HANDLE event : events)
            if (event != nullptr) CloseHandle(event);
        closeOpenPort(*slot);
        return nullptr;
    };

    WinLineSettings line = windowsLineSettings(settings);
    if (!SetCommState(port, &line.line)) return fail();
    if (!SetupComm(port, serialQueueBytes, serialQueueBytes)) return fail();
    if (!SetCommTimeouts(port, &line.timeouts)) return fail();
    if (!SetCommMask(port, EV_RXCHAR)) return fail();

    for (HANDLE& event : events) {
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) return fail();
    }
    return std::make_unique<WinSerialPort>(*slot, events[0], events[1]);
}
