// Files the library writes, opened the way each platform does it safely.
//
// Implemented in files_posix.cpp and files_win32.cpp.
#pragma once

#include <cstdio>

namespace icrw {

// Opens the trace file as fopen(path, "wb+") does: created or emptied, for
// writing and reading, binary. On POSIX a new file is created readable and
// writable by its owner only, since the trace records card data.
std::FILE* platform_open_trace_file(const char* path);

// In the child of a fork(): closes an inherited trace file without writing
// what its buffer holds, which the parent writes itself.
void platform_abandon_inherited_file(std::FILE* file);

}  // namespace icrw
