#include "link/access_hint.hpp"

// Windows has no group to join for a serial port: "Access is denied" means another
// program holds it, which the report's line already says.
std::string serialAccessHint(const std::string&, SystemErrorCode) {
    return {};
}
