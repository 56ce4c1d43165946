// Win32 implementation of the library's files (see files.h).
#include "platform/files.h"

#include <cstdio>

namespace icrw {

// Windows has no owner-only mode bits to set at creation: the file takes
// the access of the folder it is created in.
std::FILE* platform_open_trace_file(const char* path) { return std::fopen(path, "wb+"); }

}  // namespace icrw
