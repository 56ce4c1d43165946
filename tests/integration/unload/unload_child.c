/*
 * A child process for the unload tests: it loads the library (linked, or
 * with dlopen when built with ICRW_CHILD_DLOPEN), opens the reader on the
 * simulator's pseudo-terminal, and ends the way the test asks:
 *
 *   unload_child [LIBRARY] PTY exit-open [TRACE]
 *       opens the trace at TRACE (if given) and the reader, then exit(0)
 *       without close_reader or enterdebug(.., 0): the unload must release
 *       both, and nothing may crash at exit
 *   unload_child LIBRARY PTY reload ROUNDS
 *       (dlopen only) ROUNDS times: dlopen, map, open_reader, dlclose with
 *       the port left open; every open must succeed, the library must be
 *       gone from the address space after each dlclose, and the process
 *       must hold no more descriptors at the end than at the start
 *
 * Exit status 0 when all went well; otherwise a message on standard error
 * and a non-zero status.
 */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(ICRW_CHILD_DLOPEN)
#include <dlfcn.h>
#else
#include "icrw/icrw_ext.h"
#endif

enum { kPort = 9 };

typedef int32_t (*MapPort)(int32_t, const char*);
typedef int32_t (*OpenReader)(int32_t, const char*);
typedef int32_t (*EnterDebug)(const char*, int32_t);
typedef int32_t (*GetTime)(char*);

struct Library {
    void* handle;
    MapPort map_port;
    OpenReader open_reader;
    EnterDebug enterdebug;
    GetTime get_time;
};

static int fail(const char* what) {
    fprintf(stderr, "unload_child: %s\n", what);
    return 1;
}

static int load(struct Library* lib, const char* path) {
#if defined(ICRW_CHILD_DLOPEN)
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == NULL) return fail(dlerror());
    lib->map_port = (MapPort)dlsym(lib->handle, "icrw_map_port");
    lib->open_reader = (OpenReader)dlsym(lib->handle, "open_reader");
    lib->enterdebug = (EnterDebug)dlsym(lib->handle, "enterdebug");
    lib->get_time = (GetTime)dlsym(lib->handle, "get_time");
#else
    (void)path;
    lib->handle = NULL;
    lib->map_port = icrw_map_port;
    lib->open_reader = open_reader;
    lib->enterdebug = enterdebug;
    lib->get_time = get_time;
#endif
    if (!lib->map_port || !lib->open_reader || !lib->enterdebug || !lib->get_time) return fail("missing export");
    return 0;
}

static int open_on(struct Library* lib, const char* pty) {
    char clock[32] = {0};
    if (lib->map_port(kPort, pty) != 0) return fail("icrw_map_port");
    lib->get_time(clock);
    if (lib->open_reader(kPort, clock) != 0) return fail("open_reader did not succeed");
    return 0;
}

#if defined(ICRW_CHILD_DLOPEN)
static int open_descriptors(void) {
    DIR* d = opendir("/proc/self/fd");
    int n = 0;
    if (d == NULL) return -1;
    while (readdir(d) != NULL) ++n;
    closedir(d);
    return n;
}

static int library_mapped(const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[1024];
    int found = 0;
    if (maps == NULL) return -1;
    while (fgets(line, sizeof line, maps))
        if (strstr(line, name)) found = 1;
    fclose(maps);
    return found;
}

static int reload(const char* path, const char* pty, int rounds) {
    const int before = open_descriptors();
    for (int i = 0; i < rounds; ++i) {
        struct Library lib;
        if (load(&lib, path) != 0 || open_on(&lib, pty) != 0) {
            fprintf(stderr, "unload_child: round %d\n", i);
            return 1;
        }
        if (dlclose(lib.handle) != 0) return fail(dlerror());
        if (library_mapped(path) != 0) {
            fprintf(stderr, "unload_child: still mapped after dlclose in round %d\n", i);
            return 1;
        }
    }
    const int after = open_descriptors();
    if (after != before) {
        fprintf(stderr, "unload_child: %d descriptors before, %d after\n", before, after);
        return 1;
    }
    return 0;
}
#endif

int main(int argc, char** argv) {
#if defined(ICRW_CHILD_DLOPEN)
    if (argc < 4) return fail("usage: unload_child LIBRARY PTY MODE [ARG]");
    const char* library = argv[1];
    argv += 1;
    argc -= 1;
#else
    if (argc < 3) return fail("usage: unload_child PTY MODE [ARG]");
    const char* library = NULL;
#endif
    const char* pty = argv[1];
    const char* mode = argv[2];
    const char* arg = argc > 3 ? argv[3] : NULL;
    if (strcmp(mode, "exit-open") == 0) {
        struct Library lib;
        if (load(&lib, library) != 0) return 1;
        if (arg != NULL && lib.enterdebug(arg, 1) != 0) return fail("enterdebug");
        if (open_on(&lib, pty) != 0) return 1;
        exit(0);
    }
#if defined(ICRW_CHILD_DLOPEN)
    if (strcmp(mode, "reload") == 0 && arg != NULL) return reload(library, pty, atoi(arg));
#endif
    return fail("unknown mode");
}
