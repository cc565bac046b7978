// The Windows entry point: the command line arrives as UTF-16 and reaches the tool as
// UTF-8, like every other text it handles.
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/console_events_win.hpp"
#include "app/startup.hpp"
#include "common/console.hpp"
#include "common/utf16_win.hpp"

namespace {

// Double-clicked, the tool gets a console window of its own, which closes as it ends: the
// person could not read why it ended. Run from a console (or with its input elsewhere),
// it ends as it always did.
void waitForAKeyInAWindowOfItsOwn() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) return;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
    printErrorLine("Press any key to close this window.");
    FlushConsoleInputBuffer(input);
    INPUT_RECORD record{};
    DWORD read = 0;
    while (ReadConsoleInputW(input, &record, 1, &read) && read == 1)
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
}

}  // namespace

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
    if (const auto status = runTool(static_cast<int>(args.size()), argv.data())) {
        if (stoppedForWantOfAppImage()) waitForAKeyInAWindowOfItsOwn();
        return *status;
    }
    idleForEver();
}
