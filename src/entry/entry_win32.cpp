// Library load and unload on Windows: the DLL entry point.
//
// The context is constant-initialised in the DLL's data, so its load-time
// values hold before DllMain runs and nothing needs doing at attach. A
// thread that detaches gives back its per-thread state. At detach of the
// process (FreeLibrary, or the end of the process) an open port is released
// without a request to the reader, an open trace file is flushed and
// closed, and the per-thread states and their TLS index are freed, so that
// a load/unload cycle leaves nothing behind.
#include <windows.h>

#include "core/context.h"
#include "platform/threads.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_THREAD_DETACH:
            icrw::thread_state_release();
            break;
        case DLL_PROCESS_DETACH:
            icrw::library_unload();
            break;
        default:
            break;
    }
    return TRUE;
}
