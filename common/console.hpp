#pragma once

#include <string_view>

// Console output. Every line goes out whole and is flushed at once: people and the
// tests watch the tool's progress live. Text is UTF-8; on a Windows console it is
// written as Unicode so that non-ASCII lines show whatever the code page.

#include <string>
#include <utility>
#include <vector>

// One line on standard output; a line feed is appended.
void printLine(std::string_view text);

// One line on standard error; a line feed is appended.
void printErrorLine(std::string_view text);

// The dated line of a fatal failure ("2023/03/07 14:02:09 text", local time) on
// standard error, then the process ends with status 1.
[[noreturn]] void exitWithDatedError(std::string_view text);

// A transient status line on standard error, shown only when standard error is a
// terminal. It is replaced by the next call and erased before the next printed line.
// A thread with a tag (a unit's, its port) has a line of its own: the lines of the
// units side by side stay in place below each other.
void showStatus(std::string_view text);
bool statusLineEnabled();

// Whether a status line shows now. Async-signal-safe.
bool statusLineShowing();

// The calling thread's tag: its status line is its own, and its lines on standard error
// begin with "TAG: ". Empty: untagged. Ending a tag takes its status line away.
void setConsoleTag(std::string tag);
const std::string& consoleTag();

enum class ConsoleStream { out, err };

// Lines held back instead of written, on the thread that holds them: a try whose lines
// the next try replaces, or one unit's block of the report, which must not interleave
// with another's. Standard error is held too only with `errorsToo`.
struct HeldLines {
    bool errorsToo = false;
    std::vector<std::pair<ConsoleStream, std::string>> lines;
};

// From now on this thread's lines go into `into`; null writes them again.
void holdLines(HeldLines* into);
HeldLines* heldLines();

// Writes the lines held, in their order, as one piece (no other thread's line comes
// between them), on the thread's current destination.
void writeHeldLines(const HeldLines& held);

// Platform layer (console_posix.cpp, console_win.cpp).
void writeConsole(ConsoleStream stream, std::string_view utf8);
bool isTerminal(ConsoleStream stream);
