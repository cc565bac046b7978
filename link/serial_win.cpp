#include <windows.h>

#include <algorithm>
#include <chrono>

#include "common/utf16_win.hpp"
#include "link/port.hpp"
#include "link/serial.hpp"

namespace {

static_assert(sizeof(DCB) == 28, "the line settings block the serial drivers expect");
static_assert((PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) == 0x000F);

class WinSerialPort final : public SerialPort {
  public:
    WinSerialPort(HANDLE port, HANDLE readDone, HANDLE writeDone)
        : port_(port), readDone_(readDone), writeDone_(writeDone) {}

    ~WinSerialPort() override {
        CloseHandle(port_);
        CloseHandle(readDone_);
        CloseHandle(writeDone_);
    }

    WinSerialPort(const WinSerialPort&) = delete;
    WinSerialPort& operator=(const WinSerialPort&) = delete;

    void flush() override {
        PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    }

    SerialIo write(std::span<const uint8_t> bytes) override {
        OVERLAPPED request{};
        request.hEvent = writeDone_;
        ResetEvent(writeDone_);
        DWORD done = 0;
        if (WriteFile(port_, bytes.data(), clampedSize(bytes.size()), &done, &request))
            return {done, 0};
        return complete(request, done);
    }

    SerialIo read(std::span<uint8_t> buffer) override {
        OVERLAPPED request{};
        request.hEvent = readDone_;
        ResetEvent(readDone_);
        DWORD done = 0;
        if (ReadFile(port_, buffer.data(), clampedSize(buffer.size()), &done, &request))
            return {done, 0};
        return complete(request, done);
    }

  private:
    static DWORD clampedSize(size_t size) {
        return static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
    }

    // Waits for an overlapped transfer that did not finish at once.
    SerialIo complete(OVERLAPPED& request, DWORD done) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return {done, static_cast<SystemErrorCode>(error)};
        if (GetOverlappedResult(port_, &request, &done, TRUE)) return {done, 0};
        const DWORD waitError = GetLastError();
        // Some drivers end a read whose total time-out ran out this way: nothing came.
        if (waitError == ERROR_TIMEOUT) return {0, 0};
        return {done, static_cast<SystemErrorCode>(waitError)};
    }

    HANDLE port_;
    HANDLE readDone_;
    HANDLE writeDone_;
};

// The read time-out in whole milliseconds, as the driver takes it: MAXDWORD is reserved.
DWORD readTimeoutMilliseconds(std::chrono::nanoseconds timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, 0xFFFFFFFE));
}

}  // namespace

std::unique_ptr<SerialPort> openSerialPort(const SerialSettings& settings, SystemErrorCode& error) {
    const std::wstring path = toUtf16(windowsPortName(settings.name));
    const HANDLE port =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        error = static_cast<SystemErrorCode>(GetLastError());
        return nullptr;
    }
    HANDLE events[2] = {nullptr, nullptr};
    auto fail = [&]() -> std::unique_ptr<SerialPort> {
        error = static_cast<SystemErrorCode>(GetLastError());
        for (HANDLE event : events)
            if (event != nullptr) CloseHandle(event);
        CloseHandle(port);
        return nullptr;
    };

    // Built from zero rather than from the port's current state, so that whatever an
    // earlier program left set (flow control, parity checks) cannot reach the device.
    DCB line{};
    line.DCBlength = sizeof(DCB);
    line.BaudRate = static_cast<DWORD>(settings.baudRate);
    line.fBinary = 1;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    if (!SetCommState(port, &line)) return fail();

    if (!SetupComm(port, 64, 64)) return fail();

    // A read returns what is there, else waits for the first byte up to the time-out.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = readTimeoutMilliseconds(settings.readTimeout);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(port, &timeouts)) return fail();

    if (!SetCommMask(port, EV_RXCHAR)) return fail();

    for (HANDLE& event : events) {
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) return fail();
    }
    return std::make_unique<WinSerialPort>(port, events[0], events[1]);
}
