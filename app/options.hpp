#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The command line: -fn (text), -id and -m (64-bit integers), -all and -exit
// (booleans). The syntax follows the familiar flag conventions of Go programs: one or
// two dashes, "=value" or the next argument as the value, the last value wins, parsing
// stops at the first non-option. A boolean takes a value only after "=" (-all=false):
// "-all true" leaves "true" as the first non-option.
struct Options {
    std::string fn = "u";
    int64_t id = 0;
    int64_t m = 0;
    bool all = false;   // every unit that answers, side by side
    bool exit = false;  // end with an exit status instead of staying after "End"
    // The page's next unit: it switched with the message of an earlier run of the page,
    // so no message goes out. No command-line option sets it.
    bool nextUnit = false;
};

// Parses argv. On -h/-help the usage listing goes to standard error and the process
// ends with status 0; on a bad command line the message and the usage listing go to
// standard error and the process ends with status 2.
Options parseOptions(int argc, char** argv);

// The pieces of the parser, free of process effects, for tests.

// The outcome of reading a command line: the options, or what goes to standard error
// (message and usage listing, or the usage listing alone for help) with the exit status.
struct OptionsResult {
    Options options;
    int exitStatus = -1;  // -1: carry on; 0: help was asked for; 2: bad command line
    std::vector<std::string> errorLines;
};

// argv[0] is the program name as typed; the options follow it.
OptionsResult readOptions(const std::vector<std::string>& argv);

// The usage listing, one entry per line.
std::vector<std::string> usageLines(std::string_view program);

// A signed 64-bit integer in the flag syntax: optional sign, 0x/0o/0b or a leading 0
// for the base, underscores between digits.
enum class IntegerError { none, parse, range };
IntegerError parseInteger(std::string_view text, int64_t& value);

// A boolean in the flag syntax: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool parseBoolean(std::string_view text, bool& value);

// A text between double quotes with backslash escapes, the way the messages show values.
std::string quoteText(std::string_view text);
