#include <cerrno>

#include "link/serial.hpp"

// Placeholder until the POSIX port lands.
std::unique_ptr<SerialPort> openSerialPort(const SerialSettings&, SystemErrorCode& error) {
    error = ENOSYS;
    return nullptr;
}
