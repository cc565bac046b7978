#pragma once

#include <functional>
#include <string>

#include "common/console.hpp"

namespace wintest {

// Runs `action` with the given standard stream redirected into a temporary file, as
// when the tool's output goes to a file, and returns the bytes that reached the file.
std::string captureOutput(ConsoleStream stream, const std::function<void()>& action);

// A fresh empty directory under the system's temporary directory, removed by the caller.
std::wstring makeTempDirectory();

}  // namespace wintest
