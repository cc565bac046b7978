#pragma once

#include <string>

#include "common/system_error.hpp"

// A word for the person at the console when a port could not be opened: for want of
// permission, who may open it and how to become one of them; when it is busy, which
// program holds it, where that can be seen. Empty when there is nothing to add: any
// other error, a port that is gone, and always on Windows.
std::string serialAccessHint(const std::string& portName, SystemErrorCode error);
