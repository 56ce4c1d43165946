// The virtual card in the reader's field: its memory and how the reader
// reads structure out of it.
//
// Memory: the protocol's card layout (protocol/catalogue.h), 16 sectors of
// four 16-byte blocks with a trailer last in each. Block 0 is the
// manufacturer block, its first five bytes the serial number.
//
// Structure the reader finds in that memory (docs/simulator.md has the
// whole model):
//   - the application directory in blocks 1 and 2: a check byte over the
//     other 31 bytes, an info byte, then for sectors 1 to 15 the two-byte
//     identifier of the application owning the sector (0000 = free). The
//     GPB of sector 0 says a directory is present (bit 7).
//   - an application's file table in the first block of its first sector:
//     four entries of file identifier (2 bytes), first block and block count
//     within the application's data blocks (the non-trailer blocks of its
//     sectors in order, the file table block left out).
//   - value blocks in the protocol's form (protocol/value_block.h).
//   - access conditions in each trailer (access.h).
// The CPU card side of the card keeps only a balance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/catalogue.h"
#include "protocol/value_block.h"

namespace sim {

namespace protocol = icrw::protocol;

// The layout of the card is the protocol's: what a block read answers,
// what a trailer holds where, how a value block is made.
using protocol::is_trailer_block;
using protocol::kBlocks;
using protocol::kBlockSize;
using protocol::kBlocksPerSector;
using protocol::kGpbOffset;
using protocol::kKeyAOffset;
using protocol::kKeyBOffset;
using protocol::kKeySize;
using protocol::kSectors;
using protocol::sector_of;
using protocol::trailer_of;
using protocol::value_decode;
using protocol::value_encode;
using protocol::value_with;
constexpr std::size_t kSerialSize = protocol::answer_field_size(protocol::code::kOpenCard, "serial");
constexpr uint8_t kGpbDirectoryPresent = 0x80;
constexpr int kDirectoryBlocks[] = {1, 2};
constexpr std::size_t kFileEntrySize = 4;
constexpr std::size_t kFileEntries = kBlockSize / kFileEntrySize;

using Block = protocol::BlockBytes;
using Key = std::array<uint8_t, kKeySize>;

struct Card {
    std::array<Block, kBlocks> blocks{};
    int32_t pro_balance = 0;
};

// The card a fresh image holds: default keys, a directory with application
// 0001 in sectors 1 and 2 (file 01 of three blocks, file 02 a purse of 500
// with its backup), a purse of 1000 in sector 4 and a CPU card balance of
// 10000.
Card card_default();
// A blank card with this serial number: the manufacturer block, every
// trailer as delivered (keys all FF, access bits FF 07 80, GPB 69), no
// directory, every data block zero and a CPU card balance of 0.
Card card_blank(const std::array<uint8_t, kSerialSize>& serial);

std::array<uint8_t, kSerialSize> card_serial(const Card& card);
// Key A (mode 0) or key B (mode 1) of a sector, from its trailer.
Key card_key(const Card& card, int sector, int mode);

enum class Lookup { ok, gpb_invalid, directory_invalid, application_missing, file_missing };

uint8_t directory_check_byte(const Card& card);
Lookup directory_check(const Card& card);
bool directory_has(const Card& card, uint16_t application);

struct FileLocation {
    Lookup result = Lookup::ok;
    int table_block = 0;      // the application's file table
    std::vector<int> blocks;  // the file's blocks on the card, in order
};
FileLocation file_find(const Card& card, uint16_t application, uint16_t file);

// The card image file: one "block NN <32 hex digits>" line per block and a
// "pro-balance N" line; '#' starts a comment.
std::string image_format(const Card& card);
struct ImageParse {
    std::optional<Card> card;
    std::string error;  // why the text is not an image, with its line
};
ImageParse image_parse(std::string_view text);

// The raw image the field's tools exchange: the 64 blocks, 16 bytes each,
// in block order and nothing else (the CPU card's balance is not in it).
constexpr std::size_t kRawImageSize = kBlocks * kBlockSize;
std::string image_raw(const Card& card);
// nullopt unless text is exactly kRawImageSize bytes.
std::optional<Card> image_raw_parse(std::string_view bytes);

// Whether a file of this name holds the raw form (.bin, .mfd, .dump).
bool image_named_raw(std::string_view path);
// An image file's bytes as a card: the raw form for a file of exactly
// kRawImageSize bytes or one named raw, the text form otherwise; error
// says why when card is empty.
struct ImageLoad {
    std::optional<Card> card;
    bool raw = false;
    std::string error;
};
ImageLoad image_load(std::string_view bytes, bool named_raw);

}  // namespace sim
