// A DLL that takes its time to load, as a MIDI driver's can: its DllMain runs under the
// loader lock for 300 ms.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        Sleep(300);
    }
    return TRUE;
}
