#include <cerrno>
#include <cstring>

#include "common/system_error.hpp"
#include "web/glue.hpp"

// Positive codes are the C library's errno values; negative ones stand for an error the
// browser gave, whose own message the page keeps.

std::string systemErrorText(SystemErrorCode code) {
    if (code >= 0) return std::strerror(code);
    char* text = webErrorText(code);
    std::string copy = text;
    std::free(text);
    return copy;
}

SystemErrorCode lastSystemError() {
    return errno;
}
