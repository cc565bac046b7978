/*
 * Error codes come from errno, their text from the C library.
 */
#include <cerrno>
#include <cstring>

#include "common/system_error.hpp"

std::string systemErrorText(SystemErrorCode code) {
    return std::strerror(code);
}

SystemErrorCode lastSystemError() {
    return errno;
}
