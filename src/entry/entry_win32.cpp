// Library load and unload on Windows: the DLL entry point.
//
// The default session is constant-initialised in the DLL's data, so its
// load-time values hold before DllMain runs and nothing needs doing at
// attach. A thread that detaches gives back its per-thread state. At detach
// of the process every session's open port is released without a request
// to the reader and its open trace file flushed and closed. On FreeLibrary
// (reserved null) the unload waits its turn for each session's lock, as on
// POSIX, and frees the per-thread states and their TLS index, so that a
// load/unload cycle leaves nothing behind. When the process ends (reserved
// not null) its other threads have already been ended, perhaps inside a
// call holding a session's lock, which nobody will ever release: the unload
// then takes no lock and waits for nothing.
#include <windows.h>

#include "core/context.h"
#include "platform/threads.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_THREAD_DETACH:
            icrw::thread_state_release();
            break;
        case DLL_PROCESS_DETACH:
            icrw::library_unload(reserved == nullptr ? icrw::UnloadWait::for_calls : icrw::UnloadWait::never);
            break;
        default:
            break;
    }
    return TRUE;
}
