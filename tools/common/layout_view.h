// The card layouts for people: the application directory and NDEF records
// in words and JSON, for the command-line tool and the workbench alike.
// The decoding is the library's (protocol/mad.h, protocol/ndef.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "protocol/mad.h"
#include "protocol/ndef.h"

namespace icrw::tool {

// The directory: version, info and check bytes, the problem (null when
// valid), and each sector's identifier stored ("03E1"), in the directory's
// notation ("E103") and named where the directory's standard names it.
Json directory_json(const protocol::MadDecoded& mad);
std::string directory_text(const protocol::MadDecoded& mad);

// A record in one line and as JSON: URI and Text records decoded.
std::pair<std::string, Json> record_view(const protocol::Record& rec);

// The NDEF message of a card image whose directory is valid and whose NDEF
// sectors are all in `readable`: {"sectors", "message", "records"}, or
// {"problem": text} when it cannot be read from the image.
Json ndef_json(const std::array<uint8_t, protocol::kCardSize>& image, const protocol::MadDecoded& mad,
               const std::array<bool, protocol::kSectors>& readable);

}  // namespace icrw::tool
