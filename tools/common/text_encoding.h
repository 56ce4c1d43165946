// Turning the library's GBK messages into text the terminal can show.
#pragma once

#include <string>

namespace icrw::tool {

// The character set of the user's locale, "UTF-8" when the locale names
// none or only ASCII (the C locale): message texts are Chinese and ASCII
// cannot hold them.
std::string terminal_charset();

// Converts GBK bytes to `charset`. Characters the target cannot hold are
// transliterated where iconv can, else shown as '?'; invalid GBK bytes as
// "\xNN". Never fails.
std::string gbk_to(const std::string& gbk, const std::string& charset);

// Converts the tool's UTF-8 output to `charset` (unchanged for UTF-8).
std::string utf8_to(const std::string& utf8, const std::string& charset);

}  // namespace icrw::tool
