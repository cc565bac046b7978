/*
 * Turns port names into Windows device paths: COM10 becomes \\.\COM10.
 */
#include "link/port.hpp"

std::string windowsPortName(std::string_view name) {
    // A leading backslash counts as already prefixed.
    if (name.empty() || name.front() == '\\') return std::string(name);
    return "\\\\.\\" + std::string(name);
}
