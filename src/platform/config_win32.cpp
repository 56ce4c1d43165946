// The machine's configuration on Windows (see config_source.h): icrw.ini
// in the folder of the module the library is in, found through the
// module's own path, so that each application's copy of the DLL has its
// own, and a folder only administrators may write (Program Files) keeps it
// theirs.
#include <windows.h>

#include "platform/config_source.h"

namespace icrw {

namespace {

constexpr DWORD kMaxConfigBytes = 64 * 1024;
constexpr DWORD kMaxPath = 32768;

}  // namespace

std::optional<std::string> platform_environment(const char* name) {
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::string value(size, '\0');
    const DWORD got = GetEnvironmentVariableA(name, value.data(), size);
    if (got == 0 || got >= size) return std::nullopt;
    value.resize(got);
    return value;
}

std::string platform_config_path() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&platform_config_path), &module))
        return {};
    std::string path(kMaxPath, '\0');
    const DWORD n = GetModuleFileNameA(module, path.data(), kMaxPath);
    if (n == 0 || n >= kMaxPath) return {};
    path.resize(n);
    const std::size_t slash = path.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "icrw.ini";
}

std::optional<std::string> platform_read_config(const std::string& path, std::string& why) {
    why.clear();
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            why = "cannot be opened (error " + std::to_string(code) + ")";
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    std::string text;
    const char* refused = GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) ? "not a regular file"
                          : size.QuadPart > kMaxConfigBytes                           ? "larger than 64 KiB"
                                                                                      : nullptr;
    if (refused == nullptr) {
        text.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        if (!text.empty() && !ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr))
            refused = "cannot be read";
        text.resize(got);
    }
    CloseHandle(h);
    if (refused != nullptr) {
        why = refused;
        return std::nullopt;
    }
    return text;
}

}  // namespace icrw
