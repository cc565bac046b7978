#include "link/access_hint.hpp"

// A page opens only the ports the user granted it: there is no permission to explain.
std::string serialAccessHint(const std::string&, SystemErrorCode) {
    return {};
}
