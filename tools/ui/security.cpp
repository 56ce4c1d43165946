// Token, Host, Origin and cookie checks of the workbench server.
#include "ui/security.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace icrw::ui {

namespace {

// The address in an HTML attribute and text.
std::string html_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Returns the path, or an empty string when the page could not be created or written in full.
std::string write_launcher_page(const std::string& path, const std::string& address) {
    const std::string a = html_escaped(address);
    const std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0; url=" +
                             a + "\">\n<title>icrw workbench</title>\n<a href=\"" + a + "\">icrw workbench</a>\n";
    // O_EXCL makes an existing file or link at the path a failure instead of overwriting it, and
    // 0600 keeps the page to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    // A short write counts as a failure, and the partial file is then removed.
    const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

std::string random_hex(std::size_t bytes) {
    // random_device reads the system's generator (/dev/urandom, or the
    // platform's cryptographic source) on the platforms we build for.
    std::random_device device;
    std::string text;
    text.reserve(2 * bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        char hex[3];
        // Two digits per byte, zero-padded: 10 gives "0a", so 16 bytes always make 32 characters.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(device() & 0xFFu));
        text += hex;
    }
    return text;
}

bool host_allowed(const std::string& host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    // The whole text must match, port included: for port 8080 "localhost:8080" passes and
    // "localhost" does not.
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool origin_allowed(const std::string& origin, int port) {
    // An empty origin passes, so this check alone does not stop a request that names none.
    if (origin.empty()) return true;
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

// The first pair of that name wins; a missing cookie and an empty value both give "". In "a=1;
// t=x=y", "t" gives "x=y", as only the first '=' splits.
std::string cookie_value(const std::string& header, const std::string& name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
        // Without a further ';' find gives npos, and min turns it into the header's end.
        const std::size_t end = std::min(header.find(';', pos), header.size());
        const std::string pair = header.substr(pos, end - pos);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        pos = end;
    }
    return {};
}

bool token_equal(const std::string& given, const std::string& token) {
    // An empty token matches nothing, not even an empty given.
    if (given.size() != token.size() || token.empty()) return false;
    // Gathers the differing bits of every position with no early exit, so the time taken does not
    // show where the first mismatch is.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

}  // namespace icrw::ui
