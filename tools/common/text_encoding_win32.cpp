// GBK and UTF-8 to the console's code page on Windows.
//
// The library's messages are GBK (code page 936). The tool works in UTF-8
// and converts at the edge to the console's output code page: a Chinese
// console (936) gets the bytes as they are, a UTF-8 console (65001) UTF-8,
// and any other the characters it can hold, '?' for the rest.
#include "common/text_encoding.h"

#include <windows.h>

#include <cstdio>

namespace icrw::tool {

namespace {

constexpr UINT kGbk = 936;

std::wstring to_wide(const std::string& in, UINT code_page, bool strict) {
    if (in.empty()) return {};
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int n = MultiByteToWideChar(code_page, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(code_page, flags, in.data(), static_cast<int>(in.size()), out.data(), n);
    return out;
}

std::string from_wide(const std::wstring& in, UINT code_page) {
    if (in.empty()) return {};
    const int n = WideCharToMultiByte(code_page, 0, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(code_page, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr, nullptr);
    return out;
}

UINT code_page_of(const std::string& charset) {
    if (charset == "UTF-8") return CP_UTF8;
    if (charset == "GBK" || charset == "GB18030") return kGbk;
    return static_cast<UINT>(std::atoi(charset.c_str()));
}

// One GBK character (one byte below 0x80, else two) or an escaped byte.
std::wstring gbk_piecewise(const std::string& gbk) {
    std::wstring out;
    for (std::size_t i = 0; i < gbk.size();) {
        const auto c = static_cast<unsigned char>(gbk[i]);
        const std::size_t n = c < 0x80 ? 1 : 2;
        const std::wstring w = i + n <= gbk.size() ? to_wide(gbk.substr(i, n), kGbk, true) : std::wstring();
        if (!w.empty()) {
            out += w;
            i += n;
            continue;
        }
        wchar_t escape[8];
        std::swprintf(escape, 8, L"\\x%02X", c);
        out += escape;
        ++i;
    }
    return out;
}

}  // namespace

std::string terminal_charset() {
    const UINT cp = GetConsoleOutputCP();
    if (cp == 0 || cp == CP_UTF8) return "UTF-8";
    if (cp == kGbk) return "GBK";
    return std::to_string(cp);
}

std::string gbk_to(const std::string& gbk, const std::string& charset) {
    std::wstring wide = to_wide(gbk, kGbk, true);
    if (wide.empty() && !gbk.empty()) wide = gbk_piecewise(gbk);
    return from_wide(wide, code_page_of(charset));
}

std::string utf8_to(const std::string& utf8, const std::string& charset) {
    if (charset == "UTF-8") return utf8;
    return from_wide(to_wide(utf8, CP_UTF8, false), code_page_of(charset));
}

}  // namespace icrw::tool
