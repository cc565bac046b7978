#include <cerrno>

#include "link/serial.hpp"
#include "web/glue.hpp"

namespace {

using std::chrono::milliseconds;

// A port the user granted, open through Web Serial. The page keeps one reader on it for
// the whole open and holds what arrives until a read takes it, so a read that times out
// loses nothing.
class WebSerialPort final : public SerialPort {
  public:
    WebSerialPort(int handle, milliseconds readTimeout)
        : handle_(handle), readTimeout_(readTimeout) {}

    WebSerialPort(const WebSerialPort&) = delete;
    WebSerialPort& operator=(const WebSerialPort&) = delete;

    ~WebSerialPort() override {
        webSerialClose(handle_, static_cast<int>(serialWriteStallLimit.count()));
    }

    void flush() override { webSerialFlush(handle_); }

    SerialIo write(std::span<const uint8_t> bytes) override {
        const int result = webSerialWrite(handle_, bytes.data(), bytes.size(),
                                          static_cast<int>(serialWriteStallLimit.count()));
        if (result == webSerialWriteDone) return {bytes.size(), 0};
        if (result == webSerialWriteStalled) return {0, ETIMEDOUT, true};
        return {0, result};
    }

    SerialIo read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        const int result = webSerialRead(handle_, buffer.data(), buffer.size(),
                                         static_cast<int>(readTimeout_.count()));
        if (result < 0) return {0, result};
        return {static_cast<size_t>(result), 0};
    }

  private:
    int handle_;
    milliseconds readTimeout_;
};

}  // namespace

// The page's ports were granted by the user: one that fails to open stays so.
bool openErrorMayPass(SystemErrorCode) {
    return false;
}

std::unique_ptr<SerialPort> openSerialPort(const SerialSettings& settings, SystemErrorCode& error) {
    // Web Serial's open() wants a rate above 0, and nothing sets the tool's (0): USB CDC,
    // the device's port, ignores the rate, so any will do.
    const auto rate = static_cast<uint32_t>(settings.baudRate);
    const int handle = webSerialOpen(settings.name.c_str(), rate > 0 ? rate : 115200);
    if (handle < 0) {
        error = handle;
        return nullptr;
    }
    return std::make_unique<WebSerialPort>(handle,
                                           std::chrono::ceil<milliseconds>(settings.readTimeout));
}
