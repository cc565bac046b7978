#include "common/console.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Read by the ending handlers, which end a status line the end cuts short.
std::atomic<bool> statusVisible{false};

void eraseStatus() {
    if (!statusVisible) return;
    // Carriage return, then erase to the end of the line.
    writeConsole(ConsoleStream::err, "\r\x1b[K");
    statusVisible = false;
}

void writeLine(ConsoleStream stream, std::string_view text) {
    eraseStatus();
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writeConsole(stream, line);
}

}  // namespace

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
    return statusVisible.load();
}

bool statusLineEnabled() {
    return isTerminal(ConsoleStream::err);
}

void showStatus(std::string_view text) {
    if (!statusLineEnabled()) return;
    std::string line = "\r\x1b[K";
    line.append(text);
    writeConsole(ConsoleStream::err, line);
    statusVisible = true;
}
