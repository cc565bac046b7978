// The Windows entry point: the command line arrives as UTF-16 and reaches the tool as
// UTF-8, like every other text it handles.
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/console_events_win.hpp"
#include "app/startup.hpp"
#include "common/utf16_win.hpp"

int main() {
    endOnConsoleEvents();

    int argc = 0;
    LPWSTR* wideArgs = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; wideArgs != nullptr && i < argc; ++i) args.push_back(toUtf8(wideArgs[i]));
    LocalFree(wideArgs);

    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (const auto status = runTool(static_cast<int>(args.size()), argv.data())) return *status;
    idleForEver();
}
