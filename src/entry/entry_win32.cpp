// Library load and unload on Windows: the DLL entry point.
//
// The context is constant-initialised in the DLL's data, so its load-time
// values hold before DllMain runs and nothing needs doing at attach. At
// detach (FreeLibrary, or the end of the process) an open port is released
// without a request to the reader and an open trace file is flushed and
// closed. Thread notifications are not wanted: the library keeps no
// per-thread state.
#include <windows.h>

#include "core/context.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls(instance);
            break;
        case DLL_PROCESS_DETACH:
            icrw::library_unload();
            break;
        default:
            break;
    }
    return TRUE;
}
