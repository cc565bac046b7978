#include "common/console.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// The workers of a run side by side write from their threads: each line is written
// whole, and the status line is erased once.
std::recursive_mutex consoleLock;
thread_local HeldLines* held = nullptr;
thread_local std::string tag;

// The status lines, one per tag, in the order they came; the cursor stays at the end of
// the last one shown. The count is also read by the ending handlers, which end a status
// line the end cuts short.
std::vector<std::pair<std::string, std::string>> statusLines;
std::atomic<size_t> statusRowsShown{0};

void eraseStatus() {
    if (statusRowsShown == 0) return;
    // Carriage return, up to the first line, then erase to the end of the line, or of
    // the screen below it.
    std::string erase = "\r";
    if (statusRowsShown > 1) erase += "\x1b[" + std::to_string(statusRowsShown - 1) + "A";
    erase += statusRowsShown > 1 ? "\x1b[J" : "\x1b[K";
    writeConsole(ConsoleStream::err, erase);
    statusRowsShown = 0;
}

void drawStatus() {
    // One line shown is simply written over.
    if (statusRowsShown > 1 || statusLines.empty()) eraseStatus();
    if (statusLines.empty()) return;
    std::string rows;
    for (const auto& [owner, text] : statusLines) {
        rows += rows.empty() ? "\r\x1b[K" : "\n\x1b[K";
        rows += owner.empty() ? text : owner + ": " + text;
    }
    writeConsole(ConsoleStream::err, rows);
    statusRowsShown = statusLines.size();
}

void writeLine(ConsoleStream stream, std::string_view text) {
    if (held && (stream == ConsoleStream::out || held->errorsToo)) {
        held->lines.emplace_back(stream, std::string(text));
        return;
    }
    const std::lock_guard lock(consoleLock);
    // The units' lines stay below what is printed; a single run's line is erased, and
    // its next update shows it again.
    const bool redraw =
        statusRowsShown > 0 && (statusLines.size() > 1 || !statusLines.front().first.empty());
    eraseStatus();
    std::string line;
    if (stream == ConsoleStream::err && !tag.empty()) line = tag + ": ";
    line.append(text);
    line.push_back('\n');
    writeConsole(stream, line);
    if (redraw) drawStatus();
}

}  // namespace

void holdLines(HeldLines* into) {
    held = into;
}

HeldLines* heldLines() {
    return held;
}

void writeHeldLines(const HeldLines& lines) {
    const std::lock_guard lock(consoleLock);
    for (const auto& [stream, text] : lines.lines) writeLine(stream, text);
}

void printLine(std::string_view text) {
    writeLine(ConsoleStream::out, text);
}

void printErrorLine(std::string_view text) {
    writeLine(ConsoleStream::err, text);
}

void exitWithDatedError(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = stamp;
    line += ' ';
    line += text;
    printErrorLine(line);
    std::exit(1);
}

bool statusLineShowing() {
    return statusRowsShown.load() > 0;
}

bool statusLineEnabled() {
    return isTerminal(ConsoleStream::err);
}

void showStatus(std::string_view text) {
    if (!statusLineEnabled()) return;
    const std::lock_guard lock(consoleLock);
    const auto own = std::find_if(statusLines.begin(), statusLines.end(),
                                  [](const auto& line) { return line.first == tag; });
    if (own == statusLines.end())
        statusLines.emplace_back(tag, std::string(text));
    else
        own->second = std::string(text);
    drawStatus();
}

void setConsoleTag(std::string newTag) {
    const std::lock_guard lock(consoleLock);
    const bool shown = statusRowsShown > 0;
    std::erase_if(statusLines, [](const auto& line) { return line.first == tag; });
    tag = std::move(newTag);
    if (shown) drawStatus();
    if (statusLines.empty()) eraseStatus();
}

const std::string& consoleTag() {
    return tag;
}
