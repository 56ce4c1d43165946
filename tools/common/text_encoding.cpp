// GBK and UTF-8 to the terminal's encoding with iconv(3).
//
// The library stores and returns its messages in GBK, as its callers on
// Windows expect. The tool works in UTF-8 and converts at the edge: a UTF-8
// terminal (the rule) gets UTF-8, a GB18030 console the bytes it reads, and
// an ASCII-only locale UTF-8 as well, since ASCII cannot hold the texts.
#include "common/text_encoding.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace icrw::tool {

namespace {

constexpr const char* kDefaultCharset = "UTF-8";
constexpr const char* kAsciiCharset = "ANSI_X3.4-1968";
// The longest sequence that one input byte can turn into ("\xNN" or UTF-8).
constexpr std::size_t kGrowth = 4;

bool is_utf8(const std::string& charset) {
    return charset == "UTF-8" || charset == "utf-8" || charset == "UTF8" || charset == "utf8";
}

std::string ascii_only(const std::string& in) {
    std::string out;
    for (unsigned char c : in) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Converts with an open descriptor; false when iconv gives up.
bool convert(iconv_t cd, const std::string& in, std::string& out) {
    std::string buffer(in.size() * kGrowth + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    while (src_left > 0) {
        if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1)) break;
        if (errno != EILSEQ && errno != EINVAL) return false;
        // An invalid or truncated sequence: show its first byte and go on.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(*src));
        const std::size_t n = std::strlen(escape);
        if (dst_left < n) return false;
        std::memcpy(dst, escape, n);
        dst += n;
        dst_left -= n;
        ++src;
        --src_left;
    }
    out.assign(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
    return true;
}

// Into a narrower character set, what it cannot hold is transliterated.
std::string convert_text(const std::string& text, const char* from, const std::string& to) {
    const std::string target = is_utf8(to) ? to : to + "//TRANSLIT";
    iconv_t cd = iconv_open(target.c_str(), from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return ascii_only(text);
    std::string out;
    const bool ok = convert(cd, text, out);
    iconv_close(cd);
    return ok ? out : ascii_only(text);
}

}  // namespace

std::string terminal_charset() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, kAsciiCharset) == 0)
        return kDefaultCharset;
    return codeset;
}

std::string gbk_to(const std::string& gbk, const std::string& charset) {
    return convert_text(gbk, "GBK", charset);
}

std::string utf8_to(const std::string& utf8, const std::string& charset) {
    return is_utf8(charset) ? utf8 : convert_text(utf8, "UTF-8", charset);
}

}  // namespace icrw::tool
