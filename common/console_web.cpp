#include "common/console.hpp"
#include "web/glue.hpp"

// Standard output is the page's report panel, standard error its message line.

void writeConsole(ConsoleStream stream, std::string_view utf8) {
    webConsoleWrite(stream == ConsoleStream::out ? 1 : 2, utf8.data(), utf8.size());
}

bool isTerminal(ConsoleStream) {
    return false;  // the transfer's progress goes to the page's bar instead of a status line
}
