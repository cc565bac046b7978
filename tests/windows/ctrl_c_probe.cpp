// The tool's console handler, with a run thread that loads and unloads a DLL whose
// DllMain is slow, over and over: the run thread holds the loader lock almost all the
// time. Prints "loading" once the loop has begun; only Ctrl-C ends it.
#include <windows.h>

#include <cstdio>

#include "app/console_events_win.hpp"

int main() {
    endOnConsoleEvents();
    HMODULE dll = LoadLibraryW(L"slow_attach.dll");
    if (dll == nullptr) {
        std::fprintf(stderr, "slow_attach.dll: error %lu\n", GetLastError());
        return 1;
    }
    FreeLibrary(dll);
    std::puts("loading");
    std::fflush(stdout);
    for (;;) {
        dll = LoadLibraryW(L"slow_attach.dll");
        if (dll != nullptr) FreeLibrary(dll);
    }
}
