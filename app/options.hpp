#pragma once

#include <cstdint>
#include <string>

// The command line: -fn (text), -id and -m (64-bit integers). The syntax follows the
// familiar flag conventions of Go programs: one or two dashes, "=value" or the next
// argument as the value, the last value wins, parsing stops at the first non-option.
struct Options {
    std::string fn = "u";
    int64_t id = 0;
    int64_t m = 0;
};

// Parses argv. On -h/-help the usage listing goes to standard error and the process
// ends with status 0; on a bad command line the message and the usage listing go to
// standard error and the process ends with status 2.
Options parseOptions(int argc, char** argv);
