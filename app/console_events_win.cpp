#include "app/console_events_win.hpp"

#include <windows.h>

#include "common/ending.hpp"
#include "link/serial.hpp"

namespace {

HANDLE runThread = nullptr;

// Ctrl-C, Ctrl-Break and the window's close button, on a thread of the system's. The run
// is stopped where it is, so that it cannot take the port closed under it for a failed
// one and say so; the ports are given back; the process ends.
//
// SuspendThread returns before the thread has stopped: GetThreadContext returns only
// once it has. The end is TerminateProcess, not the system's own handling: that is
// ExitProcess, which needs the loader lock, and the stopped thread may hold it (while a
// MIDI driver loads, while SetupAPI lists the ports, in FormatMessage).
BOOL WINAPI endByConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (runThread != nullptr && SuspendThread(runThread) != static_cast<DWORD>(-1)) {
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(runThread, &context);
    }
    releaseOpenPorts();
    writeEndingNote();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

void endOnConsoleEvents() {
    runThread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, GetCurrentThreadId());
    SetConsoleCtrlHandler(endByConsoleEvent, TRUE);
}
