// The short English that the tools print beside the library's messages.
//
// The library's messages are Chinese (GBK) and one error number can carry
// several of them (error 1 has six), so an explanation is found by the
// error number and the message together. The rows come from
// tools/common/explanations.tsv, the one table that the Python module and
// the error references are written from too (scripts/gen-explanations.py).
#pragma once

#include <cstdint>
#include <string>

namespace icrw::tool {

// The explanation of a message (UTF-8) that getwyicerror gave with
// `error_number`; a port message matches with any number in place of its
// "%d". Empty for a pair the library does not give.
std::string explain(int32_t error_number, const std::string& message);

// "MESSAGE (error N: EXPLANATION)", or "MESSAGE (error N)" without one.
std::string explained(int32_t error_number, const std::string& message);

}  // namespace icrw::tool
