// The card memory model: layout, value blocks, application directory, file
// tables and the image text (see card.h).
#include "sim/card.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "protocol/bytes.h"
#include "sim/hex.h"

namespace sim {

namespace {

// Builds cards, finds files in their memory and turns them into images and back. card_blank writes
// block 0 and the trailers, and card_default adds a directory, a file table and purses on top.
// file_find goes from the directory check to the sectors an application owns, then to its file
// table and the block numbers of the file. image_load picks the raw or the text parser for the
// bytes it gets. All state is in the Card passed in, and whoever changes a directory byte must
// compute the check byte again afterwards.
constexpr std::array<uint8_t, kSerialSize> kDefaultSerial = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// Transport configuration of a fresh card: keys all FF, access bits FF 07 80.
constexpr uint8_t kDefaultAccess[protocol::kAccessBytes] = {0xFF, 0x07, 0x80};
// Bit 7 is clear in 69, so a blank card reports gpb_invalid; C1 below has it set, which is what
// lets directory_check go on.
constexpr uint8_t kDefaultGpb = 0x69;
constexpr uint8_t kDirectoryGpb = 0xC1;
constexpr uint8_t kDirectoryInfo = 0x01;
// The directory check byte: CRC-8, polynomial x^8+x^4+x^3+x^2+1, preset C7.
constexpr uint8_t kCrcPolynomial = 0x1D;
constexpr uint8_t kCrcPreset = 0xC7;
constexpr int32_t kDefaultFilePurse = 500;
constexpr int32_t kDefaultSectorPurse = 1000;
constexpr int kDefaultPurseSector = 4;
constexpr int32_t kDefaultProBalance = 10000;
// Bounds the text before any of it is parsed; an image from image_format is under 3 KB, which
// leaves ample room for comments.
constexpr std::size_t kMaxImageSize = 64 * 1024;

// Takes in one byte, highest bit first; the result is the crc to pass with the next byte. Preset
// C7 followed by byte 01 gives 7B.
uint8_t crc8(uint8_t crc, uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ kCrcPolynomial : crc << 1);
    return crc;
}

// Byte i (0..31) of the directory, which spans blocks 1 and 2.
uint8_t& directory_byte(Card& card, std::size_t i) {
    // Bytes 0 to 15 are in block 1 and 16 to 31 in block 2, so byte 17 is the second byte of block
    // 2.
    return card.blocks[static_cast<std::size_t>(kDirectoryBlocks[i / kBlockSize])][i % kBlockSize];
}
const uint8_t& directory_byte(const Card& card, std::size_t i) {
    return card.blocks[static_cast<std::size_t>(kDirectoryBlocks[i / kBlockSize])][i % kBlockSize];
}

// Sectors 1..15 have their owner at directory bytes 2s and 2s+1, which
// never straddle the two blocks.
uint16_t directory_owner(const Card& card, int sector) {
    // Sector 7 has bytes 14 and 15, the last of block 1, and sector 8 has 16 and 17, the first of
    // block 2.
    const auto i = static_cast<std::size_t>(2 * sector);
    return protocol::be16(&directory_byte(card, i));
}

void directory_set_owner(Card& card, int sector, uint16_t application) {
    const auto i = static_cast<std::size_t>(2 * sector);
    const auto bytes = protocol::be16_bytes(application);
    // Copying through one pointer is sound only because both bytes are in the same block. The
    // check byte is not updated here.
    std::copy(bytes.begin(), bytes.end(), &directory_byte(card, i));
}

// The sectors come out in ascending order, and file_find depends on it: the first one holds the
// file table and the rest number the data blocks. Asking for 0000 would list the free sectors, so
// callers rule it out first.
std::vector<int> application_sectors(const Card& card, uint16_t application) {
    std::vector<int> sectors;
    for (int s = 1; s < kSectors; ++s)
        if (directory_owner(card, s) == application) sectors.push_back(s);
    return sectors;
}

Block trailer_default(uint8_t gpb) {
    Block t{};
    for (std::size_t i = 0; i < kKeySize; ++i) t[kKeyAOffset + i] = t[kKeyBOffset + i] = 0xFF;
    std::copy(std::begin(kDefaultAccess), std::end(kDefaultAccess), t.begin() + protocol::kAccessOffset);
    t[kGpbOffset] = gpb;
    return t;
}

Block manufacturer_block(const std::array<uint8_t, kSerialSize>& serial) {
    static constexpr char kMaker[] = "icrw-sim!!";  // ten bytes after serial and check
    Block b{};
    uint8_t check = 0;
    // Stores each serial byte and folds it into the check in one step, so the check is the XOR of
    // the five serial bytes.
    for (std::size_t i = 0; i < kSerialSize; ++i) check ^= b[i] = serial[i];
    b[kSerialSize] = check;
    for (std::size_t i = 0; i + kSerialSize + 1 < kBlockSize; ++i)
        b[kSerialSize + 1 + i] = static_cast<uint8_t>(kMaker[i]);
    return b;
}

// A carriage return is dropped at the end only, which lets image text with CRLF line ends parse
// like any other.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Takes the word off the front of s, so repeated calls walk along the line. It returns an empty
// word when nothing is left.
std::string_view next_word(std::string_view& s) {
    s = trim(s);
    std::size_t n = 0;
    while (n < s.size() && s[n] != ' ' && s[n] != '\t') ++n;
    const std::string_view word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
}

template <typename T>
bool parse_decimal(std::string_view s, T& value) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole word must be used up, so "12x" fails, and so does a number too large for T.
    // from_chars also takes no leading plus sign.
    return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

Card card_blank(const std::array<uint8_t, kSerialSize>& serial) {
    Card card;
    card.blocks[0] = manufacturer_block(serial);
    for (int s = 0; s < kSectors; ++s) card.blocks[static_cast<std::size_t>(trailer_of(s))] = trailer_default(kDefaultGpb);
    return card;
}

Card card_default() {
    Card card = card_blank(kDefaultSerial);
    card.blocks[static_cast<std::size_t>(trailer_of(0))][kGpbOffset] = kDirectoryGpb;
    directory_byte(card, 1) = kDirectoryInfo;
    directory_set_owner(card, 1, 0x0001);
    directory_set_owner(card, 2, 0x0001);
    // Comes after the info byte and both owners are set, since the check covers bytes 1 to 31; any
    // later change to them would make the directory invalid.
    directory_byte(card, 0) = directory_check_byte(card);
    // File table of application 0001 in block 4; its data blocks are 5, 6,
    // 8, 9 and 10: file 01 takes 5, 6 and 8, file 02 (a purse) 9 and 10.
    constexpr uint8_t kTable[] = {0x00, 0x01, 0, 3, 0x00, 0x02, 3, 2};
    for (std::size_t i = 0; i < sizeof kTable; ++i) card.blocks[4][i] = kTable[i];
    // A value block carries its own block number as its address, so the purse and its backup are
    // encoded separately, with 9 and 10.
    card.blocks[9] = value_encode(kDefaultFilePurse, 9);
    card.blocks[10] = value_encode(kDefaultFilePurse, 10);
    // Sector 4 starts at block 16, so the purse is block 17 and its backup block 18. The directory
    // does not list them under an application.
    const int purse = kDefaultPurseSector * kBlocksPerSector + 1;
    card.blocks[static_cast<std::size_t>(purse)] = value_encode(kDefaultSectorPurse, static_cast<uint8_t>(purse));
    card.blocks[static_cast<std::size_t>(purse + 1)] =
        value_encode(kDefaultSectorPurse, static_cast<uint8_t>(purse + 1));
    card.pro_balance = kDefaultProBalance;
    return card;
}

std::array<uint8_t, kSerialSize> card_serial(const Card& card) {
    std::array<uint8_t, kSerialSize> serial{};
    for (std::size_t i = 0; i < kSerialSize; ++i) serial[i] = card.blocks[0][i];
    return serial;
}

Key card_key(const Card& card, int sector, int mode) {
    const Block& t = card.blocks[static_cast<std::size_t>(trailer_of(sector))];
    // Any mode other than 0 gives key B; the sector's access conditions are not consulted.
    const std::size_t offset = mode == 0 ? kKeyAOffset : kKeyBOffset;
    Key key{};
    for (std::size_t i = 0; i < kKeySize; ++i) key[i] = t[offset + i];
    return key;
}

uint8_t directory_check_byte(const Card& card) {
    uint8_t crc = kCrcPreset;
    // Starts at 1 because byte 0 is where the result is stored.
    for (std::size_t i = 1; i < 2 * kBlockSize; ++i) crc = crc8(crc, directory_byte(card, i));
    return crc;
}

Lookup directory_check(const Card& card) {
    // The GPB is asked first: without the directory bit, blocks 1 and 2 need not hold a directory
    // at all, and their check byte would mean nothing.
    if ((card.blocks[static_cast<std::size_t>(trailer_of(0))][kGpbOffset] & kGpbDirectoryPresent) == 0)
        return Lookup::gpb_invalid;
    if (directory_byte(card, 0) != directory_check_byte(card)) return Lookup::directory_invalid;
    return Lookup::ok;
}

bool directory_has(const Card& card, uint16_t application) {
    // 0000 marks a free sector, so it is never an application even though sectors may carry it.
    // The directory's check byte is not tested here.
    return application != 0 && !application_sectors(card, application).empty();
}

FileLocation file_find(const Card& card, uint16_t application, uint16_t file) {
    FileLocation where;
    where.result = directory_check(card);
    if (where.result != Lookup::ok) return where;
    // An application of 0000 is given no sectors, so free sectors cannot pass for its own.
    const std::vector<int> sectors = application == 0 ? std::vector<int>{} : application_sectors(card, application);
    if (sectors.empty()) {
        where.result = Lookup::application_missing;
        return where;
    }
    where.table_block = sectors.front() * kBlocksPerSector;
    // File entries count positions in this list, not card blocks. For application 0001 of the
    // default card it is 5, 6, 8, 9, 10, so file 0002 with first 3 and count 2 is blocks 9 and 10.
    std::vector<int> data_blocks;
    for (const int s : sectors)
        for (int b = s * kBlocksPerSector; b < trailer_of(s); ++b)
            if (b != where.table_block) data_blocks.push_back(b);
    const Block& table = card.blocks[static_cast<std::size_t>(where.table_block)];
    for (std::size_t e = 0; e < kFileEntries; ++e) {
        const uint8_t* entry = &table[e * kFileEntrySize];
        const uint16_t id = protocol::be16(entry);
        const std::size_t first = entry[2];
        const std::size_t count = entry[3];
        // A count of 0 marks an unused entry. Skipping it keeps a zeroed entry from matching file
        // 0000.
        if (count == 0 || id != file) continue;
        // An entry reaching past the application's blocks is a broken table.
        if (first + count > data_blocks.size()) break;
        where.blocks.assign(data_blocks.begin() + static_cast<std::ptrdiff_t>(first),
                            data_blocks.begin() + static_cast<std::ptrdiff_t>(first + count));
        return where;
    }
    where.result = Lookup::file_missing;
    return where;
}

std::string image_format(const Card& card) {
    std::string text =
        "# icrw-sim card image: the 64 blocks of the memory card, 16 bytes each\n"
        "# (trailers: key A, access bits, GPB, key B), and the CPU card's balance.\n";
    for (int b = 0; b < kBlocks; ++b) {
        char head[16];
        std::snprintf(head, sizeof head, "block %02d ", b);
        text += head;
        text += hex_text(card.blocks[static_cast<std::size_t>(b)], '\0');
        text += '\n';
    }
    text += "pro-balance " + std::to_string(card.pro_balance) + "\n";
    return text;
}

std::string image_raw(const Card& card) {
    std::string bytes;
    bytes.reserve(kRawImageSize);
    for (const Block& b : card.blocks) bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return bytes;
}

std::optional<Card> image_raw_parse(std::string_view bytes) {
    // The size is the only check, as every byte value is allowed in a block.
    if (bytes.size() != kRawImageSize) return std::nullopt;
    Card card;
    // The raw form has no CPU card balance, so the default is filled in and a changed balance does
    // not survive a trip through it.
    card.pro_balance = kDefaultProBalance;
    for (std::size_t i = 0; i < kRawImageSize; ++i)
        card.blocks[i / kBlockSize][i % kBlockSize] = static_cast<uint8_t>(bytes[i]);
    return card;
}

ImageParse image_parse(std::string_view text) {
    ImageParse out;
    if (text.size() > kMaxImageSize) {
        out.error = "larger than " + std::to_string(kMaxImageSize) + " bytes";
        return out;
    }
    Card card;
    card.pro_balance = kDefaultProBalance;
    std::array<bool, kBlocks> seen{};
    int line_number = 0;
    // Every caller returns at once with this result, whose card is still empty; it is set only
    // after the whole text has passed.
    auto fail = [&](const std::string& why) {
        out.error = "line " + std::to_string(line_number) + ": " + why;
        return out;
    };
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in an editor.
        ++line_number;
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // At the last line, which may have no newline, the rest of the text is removed; otherwise
        // the newline goes as well. Each round thus shortens the text and the loop ends.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        const std::string_view keyword = next_word(line);
        if (keyword.empty()) continue;
        if (keyword == "block") {
            // The keyword has been taken off the line by now, so the next two words are the block
            // number and its data.
            int number = -1;
            if (!parse_decimal(next_word(line), number) || number < 0 || number >= kBlocks)
                return fail("block number must be 0 to 63");
            const auto bytes = hex_parse(next_word(line));
            if (!bytes || bytes->size() != kBlockSize) return fail("block data must be 32 hex digits");
            // A repeated block is refused rather than overwritten, as a later line would otherwise
            // silently replace an earlier one.
            if (seen[static_cast<std::size_t>(number)]) return fail("block " + std::to_string(number) + " given twice");
            seen[static_cast<std::size_t>(number)] = true;
            for (std::size_t i = 0; i < kBlockSize; ++i) card.blocks[static_cast<std::size_t>(number)][i] = (*bytes)[i];
        } else if (keyword == "pro-balance") {
            if (!parse_decimal(next_word(line), card.pro_balance) || card.pro_balance < 0)
                return fail("pro-balance must be 0 to 2147483647");
        } else {
            return fail("unknown keyword '" + std::string(keyword) + "'");
        }
        if (!trim(line).empty()) return fail("unexpected text after the value");
    }
    // Blocks may come in any order, but all 64 must be there. A missing pro-balance line is
    // accepted and leaves the default.
    for (int b = 0; b < kBlocks; ++b)
        if (!seen[static_cast<std::size_t>(b)]) {
            out.error = "block " + std::to_string(b) + " missing";
            return out;
        }
    out.card = card;
    return out;
}

bool image_named_raw(std::string_view path) {
    // The comparison is case-sensitive, and the path must be longer than the ending, so ".bin"
    // alone does not count.
    for (const std::string_view ext : {".bin", ".mfd", ".dump"})
        if (path.size() > ext.size() && path.substr(path.size() - ext.size()) == ext) return true;
    return false;
}

ImageLoad image_load(std::string_view bytes, bool named_raw) {
    ImageLoad load;
    // The size alone cannot mistake a complete text image for a raw one: 64 blocks need 2048 hex
    // digits, and a raw image has 1024 bytes. A file named raw with another size is an error and
    // is not tried as text.
    if (bytes.size() == kRawImageSize || named_raw) {
        load.raw = true;
        load.card = image_raw_parse(bytes);
        if (!load.card)
            load.error = "a raw image must be " + std::to_string(kRawImageSize) + " bytes, not " +
                         std::to_string(bytes.size());
        return load;
    }
    ImageParse parsed = image_parse(bytes);
    load.card = std::move(parsed.card);
    load.error = std::move(parsed.error);
    return load;
}

}  // namespace sim
