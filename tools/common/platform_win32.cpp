// The tool's system calls on Windows.
#include "common/platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

#include "icrw/icrw_ext.h"

namespace icrw::tool {

namespace {

constexpr int32_t kHighestPort = ICRW_PORT_MAX;
constexpr int kTemporaryNameTries = 16;
constexpr DWORD kChunk = 4096;

// Closes a handle at the end of a scope.
struct Handle {
    // CreateFileA returns this same value on failure, so its result can be stored unchecked and
    // the destructor then closes nothing.
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Inserts are ignored because no arguments are passed for them. The line end and full stop are cut
// so that the words fit inside a sentence; a code without a text becomes, say, "error 1234".
std::string system_words(DWORD code) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
    return words.empty() ? "error " + std::to_string(code) : words;
}

// A security descriptor whose access list grants the running user alone,
// and inherits nothing from the folder.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool got = size != 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!got) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        // ACCESS_ALLOWED_ACE already counts the first 4 bytes of the SID, so the sum is slightly
        // generous: a 28-byte SID gives 8 + 12 + 28 = 48 where 44 would do.
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl_.resize(acl_size);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        // The descriptor keeps a pointer to acl_, not a copy, and attributes_ points to the
        // descriptor, so the object must stay in place while they are in use.
        ok_ = InitializeAcl(acl, acl_size, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) &&
              InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
              SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    // A null pointer would make CreateFileA use the default descriptor, so ok() must be checked
    // before a file is created.
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }
    bool ok() const { return ok_; }

private:
    std::vector<BYTE> user_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

// CREATE_NEW fails on any name that is taken, a link included.
HANDLE create_private(const std::string& path, OwnerOnly& owner) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, 0, owner.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// NAME.partial, or where that is taken a name with a random part.
HANDLE create_temporary(const std::string& path, std::string& temporary, OwnerOnly& owner) {
    temporary = path + ".partial";
    HANDLE h = create_private(temporary, owner);
    std::random_device random;
    // Only a taken name is worth another try; any other error, such as a missing folder, ends the
    // loop at once. At most 17 names are tried, the plain one and 16 random ones.
    for (int i = 0; h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && i < kTemporaryNameTries; ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.partial", static_cast<unsigned>(random()));
        temporary = path + suffix;
        h = create_private(temporary, owner);
    }
    return h;
}

}  // namespace

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

// The COM names the system knows, each with the device it stands for.
std::vector<SerialDevice> serial_devices() {
    std::vector<SerialDevice> devices;
    char target[512];
    for (int32_t n = 1; n <= kHighestPort; ++n) {
        const std::string name = "COM" + std::to_string(n);
        // A result of 0 skips the port. The device text may hold several strings, each ended by a
        // null, and only the first is shown.
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0)
            devices.push_back({name, std::string("-> ") + target});
    }
    return devices;
}

InputKind input_kind(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return InputKind::missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return InputKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return InputKind::other;
    return InputKind::regular;
}

FileRead read_whole_file(const std::string& path, std::size_t limit, bool, std::vector<uint8_t>& bytes) {
    // Only FileRead::ok means that bytes holds the whole file; after unreadable or too_large it
    // may hold the part read so far.
    bytes.clear();
    const InputKind kind = input_kind(path);
    if (kind == InputKind::missing) return FileRead::missing;
    if (kind != InputKind::regular) return FileRead::not_regular;
    Handle file{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return FileRead::unreadable;
    // Judged by what was opened: a name swapped for a device since is refused.
    if (GetFileType(file.h) != FILE_TYPE_DISK) return FileRead::not_regular;
    std::vector<uint8_t> chunk(kChunk);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.h, chunk.data(), kChunk, &n, nullptr)) return FileRead::unreadable;
        if (n == 0) return FileRead::ok;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
        // The limit itself is allowed. With a limit of 4096, a file of 5000 bytes arrives as 4096
        // and 904 and is refused at the second chunk.
        if (bytes.size() > limit) return FileRead::too_large;
    }
}

std::string write_private_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    OwnerOnly owner;
    if (!owner.ok()) return "cannot make an access list for the running user alone";
    std::string temporary;
    Handle out{create_temporary(path, temporary, owner)};
    if (out.h == INVALID_HANDLE_VALUE) return system_words(GetLastError());
    DWORD failure = 0;
    for (std::size_t done = 0; failure == 0 && done < bytes.size();) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kChunk));
        // A write of no bytes counts as a failure, or the loop would never end.
        if (!WriteFile(out.h, bytes.data() + done, want, &n, nullptr) || n == 0)
            failure = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        done += n;
    }
    if (failure == 0 && !FlushFileBuffers(out.h)) failure = GetLastError();
    // The handle shares nothing, so the file can be neither renamed nor deleted until it is
    // closed. Resetting the field keeps the destructor from closing it a second time.
    CloseHandle(out.h);
    out.h = INVALID_HANDLE_VALUE;
    // Replacing the name replaces a link there; it never writes through it.
    if (failure == 0 &&
        !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = GetLastError();
    if (failure != 0) {
        DeleteFileA(temporary.c_str());
        return system_words(failure);
    }
    return "";
}

std::string open_hint(int32_t code, const std::string&) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return "another program holds the port; close it first";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "is the reader plugged in? icrw ports lists the COM ports";
        default: return "";
    }
}

std::string os_error_words(int32_t code) {
    switch (code) {
        case ERROR_ACCESS_DENIED: return "access denied";
        case ERROR_SHARING_VIOLATION: return "busy";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "no such port";
        default: return "";
    }
}

// In text mode the C runtime would turn CR LF into LF and take Ctrl-Z for the end, which damages
// binary input.
void binary_stdin() { _setmode(_fileno(stdin), _O_BINARY); }

void sleep_milliseconds(int32_t ms) { Sleep(static_cast<DWORD>(ms)); }

bool read_secret_line(std::string& line, const char* prompt) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool console = GetConsoleMode(in, &saved) != 0;
    if (console) {
        // Echo goes off before the prompt shows, so that nothing typed in answer to it appears.
        // Redirected input has no console mode and gets no prompt.
        SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
        std::cerr << prompt << std::flush;
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (console) {
        SetConsoleMode(in, saved);
        std::cerr << '\n';
    }
    // In binary mode a line that ends in CR LF keeps its CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return got;
}

}  // namespace icrw::tool
