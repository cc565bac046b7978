// The Windows entry point: the command line arrives as UTF-16 and reaches the tool as
// UTF-8, like every other text it handles.
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/startup.hpp"
#include "common/utf16_win.hpp"
#include "link/serial.hpp"

namespace {

HANDLE runThread = nullptr;

// Ctrl-C, Ctrl-Break and the window's close button. The run is stopped where it is, so
// that it cannot take the port closed under it for a failed one and say so; the port
// is closed; the system's own handling then ends the process.
BOOL WINAPI endByConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (runThread != nullptr) SuspendThread(runThread);
    releaseOpenPorts();
    return FALSE;
}

}  // namespace

int main() {
    runThread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId());
    SetConsoleCtrlHandler(endByConsoleEvent, TRUE);

    int argc = 0;
    LPWSTR* wideArgs = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; wideArgs != nullptr && i < argc; ++i) args.push_back(toUtf8(wideArgs[i]));
    LocalFree(wideArgs);

    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (!runTool(static_cast<int>(args.size()), argv.data())) return 0;
    idleForEver();
}
