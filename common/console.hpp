#pragma once

#include <string_view>

// Console output. Every line goes out whole and is flushed at once: people and the
// tests watch the tool's progress live. Text is UTF-8; on a Windows console it is
// written as Unicode so that non-ASCII lines show whatever the code page.

// One line on standard output; a line feed is appended.
void printLine(std::string_view text);

// One line on standard error; a line feed is appended.
void printErrorLine(std::string_view text);

// The dated line of a fatal failure ("2023/03/07 14:02:09 text", local time) on
// standard error, then the process ends with status 1.
[[noreturn]] void exitWithDatedError(std::string_view text);

// A transient status line on standard error, shown only when standard error is a
// terminal. It is replaced by the next call and erased before the next printed line.
void showStatus(std::string_view text);
bool statusLineEnabled();

// Whether a status line shows now. Async-signal-safe.
bool statusLineShowing();

// Platform layer (console_posix.cpp, console_win.cpp).
enum class ConsoleStream { out, err };
void writeConsole(ConsoleStream stream, std::string_view utf8);
bool isTerminal(ConsoleStream stream);
