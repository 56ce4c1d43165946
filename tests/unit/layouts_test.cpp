// The card layout codecs through their exports: the directory, NDEF TLVs
// and records, the URI and Text payloads, value blocks and access bits.
// Published vectors are written out here (the CRC-8 check value, the
// directory of a card whose sectors are all NDEF, the URI and Text records
// of the NDEF examples, the access bytes of the delivery configuration),
// so that an encoder and a decoder wrong in the same way cannot pass; the
// malformed inputs are tables of one fault each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "icrw/icrw_ext.h"
#include "scripted_port.h"

namespace icrw::testing {
namespace {

// Feeds card bytes written out as hex to the layout exports and compares the reason code and the
// outputs with literals. The helpers mad_decode, tlv_decode, record and append hand the exports
// buffers large enough for the cases here. All but the first then cut the vectors to the reported
// length, so that a test can compare whole values. Encoders are compared with literal bytes as
// well as decoded again, and the refusal tables pair one malformed input with one expected reason.
// The tests use no fixture and share only constants and helpers, so they may run in any order.
constexpr int32_t kSector = 64;
// Two bytes for each of sectors 1 to 15; sector 0 holds the directory itself and has no entry.
constexpr int32_t kAids = 30;
// A data block is 16 bytes, so 15 * 3 * 16 = 720. No message in the area can be longer, which is
// why it also sizes the message and payload buffers.
constexpr int32_t kArea = 720;  // 15 sectors of three data blocks

// data() of an empty vector may or may not be null. Passing nullptr makes the empty rows reach the
// export as a null pointer with length 0 on every standard library.
const unsigned char* in(const Bytes& b) { return b.empty() ? nullptr : b.data(); }
int32_t len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

Bytes repeat(const std::string& hex, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) {
        const Bytes b = bytes_of(hex);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The left operand is taken by value, so its copy grows and the caller's vector stays as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sector 0: manufacturer block of zeros, the directory blocks, a trailer
// with this GPB.
Bytes sector0(const Bytes& directory, uint8_t gpb) {
    // A 32-byte directory fills bytes 16 to 47, and the trailer begins at 48 with its GPB at 48 +
    // 9 = 57. The keys and access bytes stay zero. A longer directory would run into the trailer.
    Bytes s(kSector, 0);
    std::copy(directory.begin(), directory.end(), s.begin() + 16);
    s[48 + 9] = gpb;
    return s;
}

// 2 + 15 * 2 = 32 bytes: the check byte 14, the info byte 01, then 03E1 for sectors 1 to 15.
Bytes all_ndef_directory() { return bytes_of("14 01") + repeat("03E1", 15); }

// info and crc start at -1, which no byte can be, so an output the export left alone shows up in a
// comparison. reason has no initial value and must be set by whoever makes the struct.
struct MadOut {
    int32_t reason;
    Bytes aids = Bytes(kAids);
    int32_t info = -1, crc = -1;
};

MadOut mad_decode(const Bytes& sector) {
    MadOut out;
    out.reason = icrw_mad_decode(in(sector), len(sector), out.aids.data(), kAids, &out.info, &out.crc);
    return out;
}

TEST(Mad, CheckByteAndDirectoryMatchPublishedVectors) {
    // CRC-8 with polynomial 1D and preset C7 has the check value 99 over
    // "123456789": the directory's check byte of a directory whose bytes
    // 1..31 are those nine digits and zeros is not that value, so the check
    // is shown on the published directory instead, where all 15 sectors
    // are NDEF and the check byte is 14.
    const MadOut mad = mad_decode(sector0(all_ndef_directory(), 0xC1));
    EXPECT_EQ(mad.reason, ICRW_LAYOUT_OK);
    EXPECT_EQ(mad.info, 1);
    EXPECT_EQ(mad.crc, 0x14);
    EXPECT_EQ(hex_of(mad.aids), hex_of(repeat("03E1", 15)));

    // The encoder is given only the identifiers and the info byte, so the 14 in front must come
    // from its own calculation. It writes the two directory blocks without the manufacturer block,
    // hence 32 bytes and not 48.
    Bytes blocks(32);
    ASSERT_EQ(icrw_mad_encode(mad.aids.data(), kAids, 1, blocks.data(), 32), ICRW_LAYOUT_OK);
    EXPECT_EQ(hex_of(blocks), hex_of(all_ndef_directory()));
}

TEST(Mad, DecodeNamesTheFirstFaultAndStillFillsItsOutputs) {
    Bytes crc_broken = all_ndef_directory();
    // Byte 5 is the second byte of sector 2's identifier, E1 becoming E0. The check byte 14 stays
    // and no longer fits.
    crc_broken[5] ^= 0x01;
    // Hex 10 is 16, one above the last sector; hex 41 is a valid 1 with bit 6 set on top. The
    // leading 00 only holds the place of the check byte, which the loop below fills in, so that
    // the info byte is the one fault in these rows.
    Bytes info_high = bytes_of("00 10") + repeat("0000", 15), info_rfu = bytes_of("00 41") + repeat("0000", 15);
    for (Bytes* d : {&info_high, &info_rfu}) {  // a right check byte over a wrong info byte
        uint8_t crc = 0xC7;  // CRC-8 poly 1D preset C7, bit by bit, independent of the library
        // Starts at 1 because the check byte covers the 31 bytes after it and not itself.
        for (std::size_t i = 1; i < 32; ++i) {
            crc ^= (*d)[i];
            // The cast drops the bit shifted out at the top. For info byte 10 the first step is C7
            // ^ 10 = D7, whose top bit is set, so (D7 << 1) ^ 1D = 1B3, cut to B3.
            for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x1D : crc << 1);
        }
        (*d)[0] = crc;
    }
    const struct {
        const char* name;
        Bytes sector;
        int32_t reason;
    } rows[] = {
        {"GPB without the directory bit", sector0(all_ndef_directory(), 0x41), ICRW_LAYOUT_MAD_ABSENT},
        {"version 2 in the GPB", sector0(all_ndef_directory(), 0xC2), ICRW_LAYOUT_MAD_VERSION},
        {"one identifier bit flipped", sector0(crc_broken, 0xC1), ICRW_LAYOUT_MAD_CRC},
        {"info byte 16", sector0(info_high, 0xC1), ICRW_LAYOUT_MAD_INFO},
        {"info byte with reserved bit 6", sector0(info_rfu, 0xC1), ICRW_LAYOUT_MAD_INFO},
    };
    for (const auto& row : rows) {
        const MadOut mad = mad_decode(row.sector);
        EXPECT_EQ(mad.reason, row.reason) << row.name;
        // Sector byte 18 is the first identifier byte, after 16 manufacturer bytes, the check byte
        // and the info byte. It is 03 in the first three rows, where an output left unfilled would
        // still read 0, so a refusal does not keep the identifiers back.
        EXPECT_EQ(mad.aids[0], row.sector[18]) << row.name;
    }
    // The stored byte is still 14 here. A CRC changes with any single flipped bit, so the computed
    // value has to differ from it.
    EXPECT_NE(mad_decode(sector0(crc_broken, 0xC1)).crc, 0x14) << "the check byte reported is the one computed";
}

TEST(Mad, RefusesBuffersOfTheWrongSize) {
    Bytes sector = sector0(all_ndef_directory(), 0xC1), aids(kAids), blocks(32);
    int32_t info = 0, crc = 0;
    // An input of the wrong length or a null input is a bad argument, while an output with too
    // little room is too small. The identifiers are output here and input in the encoder, so the
    // same 29 bytes give TOO_SMALL here and BAD_ARGUMENT in the last check.
    EXPECT_EQ(icrw_mad_decode(sector.data(), 63, aids.data(), kAids, &info, &crc), ICRW_LAYOUT_BAD_ARGUMENT);
    EXPECT_EQ(icrw_mad_decode(nullptr, kSector, aids.data(), kAids, &info, &crc), ICRW_LAYOUT_BAD_ARGUMENT);
    EXPECT_EQ(icrw_mad_decode(sector.data(), kSector, aids.data(), kAids - 1, &info, &crc), ICRW_LAYOUT_TOO_SMALL);
    // The info byte names a sector from 0 to 15, and the encoder refuses 16 with the same reason
    // the decoder gives.
    EXPECT_EQ(icrw_mad_encode(aids.data(), kAids, 16, blocks.data(), 32), ICRW_LAYOUT_MAD_INFO);
    EXPECT_EQ(icrw_mad_encode(aids.data(), kAids, 1, blocks.data(), 31), ICRW_LAYOUT_TOO_SMALL);
    EXPECT_EQ(icrw_mad_encode(aids.data(), kAids - 1, 1, blocks.data(), 32), ICRW_LAYOUT_BAD_ARGUMENT);
}

TEST(Mad, TrailersCarryThePublicKeysAndTheirConditions) {
    const Bytes key_b = bytes_of("112233445566");
    const struct {
        int32_t which;
        const char* trailer;
        const char* conditions;  // blocks 0, 1, 2, trailer
    } rows[] = {
        {0, "A0A1A2A3A4A5787788C1112233445566", "04040403"},  // read A|B, write B; trailer written with B
        {1, "D3F7D3F7D3F77F078840112233445566", "00000003"},  // read and write A|B; trailer written with B
    };
    for (const auto& row : rows) {
        Bytes trailer(16), conditions(4);
        // Only key B is passed in; key A, the access bytes and the GPB of the expected trailer
        // must come from the export. which is 0 for the directory sector and 1 for an NDEF sector,
        // and 2 is refused below.
        ASSERT_EQ(icrw_layout_trailer(row.which, key_b.data(), trailer.data(), 16), ICRW_LAYOUT_OK);
        EXPECT_EQ(hex_of(trailer), row.trailer);
        // The access bytes sit at 6 to 8, behind key A. In 787788 the plain nibbles are C1 = 7, C2
        // = 8 and C3 = 8, one bit per block. Blocks 0 to 2 have only C1 set, which makes 4, and
        // the trailer has C2 and C3, which makes 3: 04040403.
        ASSERT_EQ(icrw_access_decode(trailer.data() + 6, 3, conditions.data(), 4), ICRW_LAYOUT_OK);
        EXPECT_EQ(hex_of(conditions), row.conditions);
    }
    Bytes trailer(16);
    EXPECT_EQ(icrw_layout_trailer(2, key_b.data(), trailer.data(), 16), ICRW_LAYOUT_BAD_ARGUMENT);
    EXPECT_EQ(icrw_layout_trailer(1, key_b.data(), trailer.data(), 15), ICRW_LAYOUT_TOO_SMALL);
}

TEST(Mad, NdefSectorsAreTheE103EntriesInOrder) {
    Bytes aids = repeat("0000", 15);
    // Sector s has its entry at 2 * (s - 1), as sector 0 has none: sector 5 uses bytes 8 and 9.
    // The sectors are set out of order to show that the result follows the directory.
    for (int s : {5, 1, 2}) aids[2 * (s - 1)] = 0x03, aids[2 * (s - 1) + 1] = 0xE1;
    aids[2 * 6] = 0xE1, aids[2 * 6 + 1] = 0x03;  // sector 7: 03E1, the bytes the other way round
    Bytes sectors(15);
    int32_t count = 0;
    ASSERT_EQ(icrw_ndef_sectors(aids.data(), kAids, sectors.data(), 15, &count), ICRW_LAYOUT_OK);
    sectors.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(hex_of(sectors), "010205");
    // Three sectors match and two fit, so the call is refused and the list is not cut short.
    EXPECT_EQ(icrw_ndef_sectors(aids.data(), kAids, sectors.data(), 2, &count), ICRW_LAYOUT_TOO_SMALL);
}

struct TlvOut {
    int32_t reason;
    Bytes message;
};

TlvOut tlv_decode(const Bytes& area) {
    TlvOut out{0, Bytes(kArea)};
    int32_t length = -1;
    out.reason = icrw_ndef_tlv_decode(in(area), len(area), out.message.data(), kArea, &length);
    // length is used only after success. It starts at -1, which as a size would be enormous, so a
    // refused area gives an empty message instead.
    out.message.resize(out.reason == ICRW_LAYOUT_OK ? static_cast<std::size_t>(length) : 0);
    return out;
}

TEST(NdefTlv, DecodesMessagesPastOtherTlvs) {
    // A TLV is a type byte, a length and that many value bytes, except 00 and FE, which stand
    // alone. A length byte of FF means that two more bytes hold the length, high byte first: 03 FF
    // 0002 D000 carries the two bytes D000. A decoder that read a length after 00 would lose its
    // place in the second row.
    const struct {
        const char* name;
        const char* area;
        const char* message;
    } rows[] = {
        {"empty message of a fresh area", "0300FE0000", ""},
        {"NULL TLVs before it", "0000 0303 D00000 FE", "D00000"},
        {"a proprietary TLV skipped by its length", "FD02AABB 0301D0 FE", "D0"},
        {"another type skipped by its length", "0101FF 0301D0", "D0"},
        {"three-byte length", "03FF0002D000", "D000"},
        {"no terminator at the end of the area", "0302D000", "D000"},
    };
    for (const auto& row : rows) {
        const TlvOut out = tlv_decode(bytes_of(row.area));
        EXPECT_EQ(out.reason, ICRW_LAYOUT_OK) << row.name;
        EXPECT_EQ(hex_of(out.message), row.message) << row.name;
    }
}

TEST(NdefTlv, RefusesMalformedAreas) {
    // The order of the checks matters in two rows. 03FFFFFF would also run past the area but must
    // be reported for its reserved length, and in FE0300 the terminator ends the search although a
    // message TLV follows it.
    const struct {
        const char* name;
        const char* area;
        int32_t reason;
    } rows[] = {
        {"type without a length", "03", ICRW_LAYOUT_TLV_TRUNCATED},
        {"message longer than the area", "030501020304", ICRW_LAYOUT_TLV_TRUNCATED},
        {"three-byte length cut short", "03FF00", ICRW_LAYOUT_TLV_TRUNCATED},
        {"proprietary TLV past the end", "FD10AA", ICRW_LAYOUT_TLV_TRUNCATED},
        {"reserved length FFFF", "03FFFFFF", ICRW_LAYOUT_TLV_LENGTH},
        {"terminator first", "FE0300", ICRW_LAYOUT_TLV_NO_MESSAGE},
        {"NULL bytes only", "000000", ICRW_LAYOUT_TLV_NO_MESSAGE},
        {"empty area", "", ICRW_LAYOUT_TLV_NO_MESSAGE},
    };
    for (const auto& row : rows) EXPECT_EQ(tlv_decode(bytes_of(row.area)).reason, row.reason) << row.name;
    Bytes message(4);
    int32_t length = 0;
    const Bytes area = bytes_of("0303D00000FE");
    // The message has three bytes and the capacity passed is 2. The vector is larger than that, so
    // the refusal depends on the number given.
    EXPECT_EQ(icrw_ndef_tlv_decode(area.data(), len(area), message.data(), 2, &length), ICRW_LAYOUT_TOO_SMALL);
}

TEST(NdefTlv, EveryMessageLengthUpToAFullCardRoundTrips) {
    // The fixed seed gives the same bytes on each run, so a length that fails can be run again.
    std::mt19937 random(35);
    // The three-byte length form makes a header of 4 bytes, so 716 message bytes fill all 720. No
    // byte is left for a terminator then, and the encoder has to accept that.
    for (int32_t n = 0; n <= kArea - 4; ++n) {
        Bytes message(static_cast<std::size_t>(n));
        for (auto& b : message) b = static_cast<uint8_t>(random());
        Bytes area(kArea);
        int32_t used = -1;
        ASSERT_EQ(icrw_ndef_tlv_encode(in(message), n, area.data(), kArea, &used), ICRW_LAYOUT_OK) << n;
        // The encoder reports whole sectors, 3 * 16 = 48 bytes each, and at least one even for an
        // empty message.
        ASSERT_TRUE(used % 48 == 0 && used > 0 && used <= kArea) << n;
        // 254 is the longest length one byte can hold, because FF announces the three-byte form.
        EXPECT_EQ(area[1], n > 254 ? 0xFF : n) << "the length's form at " << n;
        // The decoder gets only the bytes reported as used, so too small a count would cut the
        // message and fail the comparison.
        area.resize(static_cast<std::size_t>(used));
        EXPECT_EQ(tlv_decode(area).message, message) << n;
    }
    Bytes message(kArea - 3), area(kArea);
    int32_t used = 0;
    // One byte too many in each form: 4 + 717 = 721 for the area of 720, and 2 + 47 = 49 for a
    // single sector of 48.
    EXPECT_EQ(icrw_ndef_tlv_encode(message.data(), kArea - 3, area.data(), kArea, &used), ICRW_LAYOUT_TOO_LONG);
    EXPECT_EQ(icrw_ndef_tlv_encode(message.data(), 47, area.data(), 48, &used), ICRW_LAYOUT_TOO_LONG);
    const Bytes empty;
    ASSERT_EQ(icrw_ndef_tlv_encode(nullptr, 0, area.data(), kArea, &used), ICRW_LAYOUT_OK);
    EXPECT_EQ(used, 48);
    EXPECT_EQ(hex_of(Bytes(area.begin(), area.begin() + 4)), "0300FE00");
}

struct RecordOut {
    int32_t reason, tnf = -1;
    Bytes type, id, payload;
};

// Type and id get 255 bytes because the record header stores each of their lengths in one byte.
// The three lengths start at 0, so outputs whose length the export does not set come back empty.
RecordOut record(const Bytes& message, int32_t index) {
    RecordOut r{};
    r.type.resize(255), r.id.resize(255), r.payload.resize(kArea);
    int32_t tl = 0, il = 0, pl = 0;
    r.reason = icrw_ndef_record_decode(in(message), len(message), index, &r.tnf, r.type.data(), 255, &tl,
                                       r.id.data(), 255, &il, r.payload.data(), kArea, &pl);
    r.type.resize(static_cast<std::size_t>(tl)), r.id.resize(static_cast<std::size_t>(il));
    r.payload.resize(static_cast<std::size_t>(pl));
    return r;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A message of one record made through the exports.
Bytes append(Bytes message, int32_t tnf, const std::string& type, const Bytes& id, const Bytes& payload,
             int32_t* reason = nullptr) {
    const Bytes t = text_bytes(type);
    // Adds 1024 bytes of room behind the message. The call gets the enlarged size as capacity and,
    // less the 1024, the length already in use. The largest record built here needs 7 + 13 + 2 +
    // 300 = 322 bytes.
    message.resize(message.size() + 1024);
    int32_t length = 0;
    const int32_t r = icrw_ndef_record_append(message.data(), len(message), len(message) - 1024, tnf, in(t), len(t),
                                              in(id), len(id), in(payload), len(payload), &length);
    if (reason) *reason = r;
    // A refused append returns an empty message. The caller's own message is untouched, since this
    // one is a copy.
    message.resize(r == ICRW_LAYOUT_OK ? static_cast<std::size_t>(length) : 0);
    return message;
}

TEST(NdefRecord, UriAndTextRecordsMatchThePublishedExamples) {
    Bytes payload(64);
    int32_t pl = 0;
    ASSERT_EQ(icrw_ndef_uri_encode("http://www.nfc.com", payload.data(), 64, &pl), ICRW_LAYOUT_OK);
    payload.resize(static_cast<std::size_t>(pl));
    EXPECT_EQ(hex_of(append({}, 1, "U", {}, payload)), "D1010855016E66632E636F6D");

    Bytes text(64);
    ASSERT_EQ(icrw_ndef_text_encode("en", "Hello, world!", text.data(), 64, &pl), ICRW_LAYOUT_OK);
    text.resize(static_cast<std::size_t>(pl));
    // The payload's first byte, 02, is the length of "en". With the 13 characters of the text that
    // makes 1 + 2 + 13 = 16, the 10 in the header.
    EXPECT_EQ(hex_of(append({}, 1, "T", {}, text)), "D101105402656E48656C6C6F2C20776F726C6421");

    // Decodes the literal and not the encoder's result, so the decoder is tested on its own.
    const RecordOut r = record(bytes_of("D1010855016E66632E636F6D"), 0);
    ASSERT_EQ(r.reason, ICRW_LAYOUT_OK);
    EXPECT_EQ(r.tnf, 1);
    EXPECT_EQ(hex_of(r.type), "55");
    char uri[32];
    ASSERT_EQ(icrw_ndef_uri_decode(r.payload.data(), len(r.payload), uri, sizeof uri), ICRW_LAYOUT_OK);
    EXPECT_STREQ(uri, "http://www.nfc.com");
}

TEST(NdefRecord, AppendSetsTheFlagsEachRecordNeeds) {
    const Bytes long_payload(300, 0xAB);
    Bytes m = append({}, 2, "text/plain", {}, bytes_of("41"));
    // Each append has to clear the last-record flag of the record before it and set it on the new
    // one. A payload of 300 bytes does not fit a one-byte length and forces the long form.
    m = append(m, 4, "example.com:t", text_bytes("id"), long_payload);
    m = append(m, 5, "", {}, bytes_of("42"));
    int32_t count = 0;
    ASSERT_EQ(icrw_ndef_record_count(m.data(), len(m), &count), ICRW_LAYOUT_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(m[0], 0x92) << "first: MB, short, media";
    // The first record is 3 header bytes, the 10 characters of "text/plain" and 1 payload byte, so
    // the second begins at 14.
    const std::size_t second = 3 + 10 + 1;
    EXPECT_EQ(m[second], 0x0C) << "second: no MB, no ME, long form, id, external";
    // The four length bytes follow the flags and the type length, high byte first: 012C is 300.
    EXPECT_EQ(hex_of(Bytes(m.begin() + second + 2, m.begin() + second + 6)), "0000012C");
    // The last record is 55 00 01 42, four bytes, so its flags are the fourth byte from the end.
    EXPECT_EQ(m[m.size() - 4], 0x55) << "last: ME, short, unknown";
    const RecordOut r = record(m, 1);
    EXPECT_EQ(r.tnf, 4);
    EXPECT_EQ(r.id, text_bytes("id"));
    EXPECT_EQ(r.payload, long_payload);
    // Indexes count from 0, so three records allow 0 to 2.
    EXPECT_EQ(record(m, 3).reason, ICRW_LAYOUT_RECORD_INDEX);
    EXPECT_EQ(record(m, -1).reason, ICRW_LAYOUT_RECORD_INDEX);

    int32_t reason = 0;
    // Type name formats 6 and 7 fit the three-bit field but cannot be appended, while 8 does not
    // fit and is a bad argument. The row with 9101 shows that the existing message is checked
    // before anything is added.
    const struct {
        const char* name;
        Bytes message;
        int32_t tnf;
        std::string type;
        Bytes payload;
        int32_t reason;
    } refused[] = {
        {"unchanged outside a chunk", {}, 6, "", {}, ICRW_LAYOUT_RECORD_TNF},
        {"reserved type name format", {}, 7, "", {}, ICRW_LAYOUT_RECORD_TNF},
        {"empty record with a payload", {}, 0, "", bytes_of("00"), ICRW_LAYOUT_RECORD_TNF},
        {"unknown record with a type", {}, 5, "x", {}, ICRW_LAYOUT_RECORD_TNF},
        {"appended to a malformed message", bytes_of("9101"), 1, "U", {}, ICRW_LAYOUT_RECORD_TRUNCATED},
        {"type name format out of range", {}, 8, "", {}, ICRW_LAYOUT_BAD_ARGUMENT},
    };
    for (const auto& row : refused) {
        append(row.message, row.tnf, row.type, {}, row.payload, &reason);
        EXPECT_EQ(reason, row.reason) << row.name;
    }
    Bytes small(4);
    int32_t length = 0;
    const Bytes type = text_bytes("U");
    // The record would take 3 header bytes, 1 type byte and 4 payload bytes, 8 in all, against a
    // capacity of 4.
    EXPECT_EQ(icrw_ndef_record_append(small.data(), 4, 0, 1, type.data(), 1, nullptr, 0, small.data(), 4, &length),
              ICRW_LAYOUT_TOO_SMALL);
}

TEST(NdefRecord, ChunkedRecordDecodesAsOne) {
    // media "text/plain" in three chunks: "abc", "de", "f"
    const Bytes m = bytes_of("B2 0A 03 746578742F706C61696E 616263  36 00 02 6465  56 00 01 66");
    int32_t count = 0;
    ASSERT_EQ(icrw_ndef_record_count(m.data(), len(m), &count), ICRW_LAYOUT_OK);
    EXPECT_EQ(count, 1);
    const RecordOut r = record(m, 0);
    EXPECT_EQ(r.tnf, 2);
    EXPECT_EQ(r.type, text_bytes("text/plain"));
    EXPECT_EQ(r.payload, text_bytes("abcdef"));
    Bytes payload(5), type(16), id(1);
    int32_t tnf, tl, il, pl;
    EXPECT_EQ(icrw_ndef_record_decode(m.data(), len(m), 0, &tnf, type.data(), 16, &tl, id.data(), 1, &il,
                                      payload.data(), 5, &pl),
              ICRW_LAYOUT_TOO_SMALL)
        << "the joined payload is six bytes";
}

TEST(NdefRecord, RefusesMalformedMessages) {
    // Each row breaks one rule. In the C101FFFFFFFF row the length is the largest 32-bit value, so
    // adding it to a 32-bit offset would wrap round and could seem to fit.
    const struct {
        const char* name;
        const char* message;
        int32_t reason;
    } rows[] = {
        {"payload cut short", "D1010855016E", ICRW_LAYOUT_RECORD_TRUNCATED},
        {"header alone", "D1", ICRW_LAYOUT_RECORD_TRUNCATED},
        {"four-byte length past the end, no overflow", "C101FFFFFFFF55", ICRW_LAYOUT_RECORD_TRUNCATED},
        {"id length past the end", "D901010555", ICRW_LAYOUT_RECORD_TRUNCATED},
        {"first record without MB", "5101015500", ICRW_LAYOUT_RECORD_BEGIN},
        {"second record with MB", "910101550091010155005101015500", ICRW_LAYOUT_RECORD_BEGIN},
        {"last record without ME", "9101015500", ICRW_LAYOUT_RECORD_END},
        {"bytes after ME", "D10101550000", ICRW_LAYOUT_RECORD_END},
        {"record after ME", "D1010155001101015500", ICRW_LAYOUT_RECORD_END},
        {"reserved type name format", "D70000", ICRW_LAYOUT_RECORD_TNF},
        {"empty record with a type", "D0010055", ICRW_LAYOUT_RECORD_TNF},
        {"unknown record with a type", "D5010055", ICRW_LAYOUT_RECORD_TNF},
        {"unchanged record alone", "D60000", ICRW_LAYOUT_RECORD_CHUNK},
        {"chunk never finished", "B201016141", ICRW_LAYOUT_RECORD_CHUNK},
        {"first chunk with ME", "F201016141", ICRW_LAYOUT_RECORD_CHUNK},
        {"following chunk with a type", "B201016141 5601016242", ICRW_LAYOUT_RECORD_CHUNK},
        {"following chunk not unchanged", "B201016141 52000142", ICRW_LAYOUT_RECORD_CHUNK},
        {"following chunk with an id", "B201016141 5E000101AA42", ICRW_LAYOUT_RECORD_CHUNK},
        {"empty record chunked", "B00000 560000", ICRW_LAYOUT_RECORD_CHUNK},
    };
    for (const auto& row : rows) {
        const Bytes m = bytes_of(row.message);
        int32_t count = -1;
        EXPECT_EQ(icrw_ndef_record_count(m.data(), len(m), &count), row.reason) << row.name;
        // Record 0 is well formed in several rows, such as the one with bytes after ME, yet
        // decoding it gives the fault found further on. The whole message is checked before a
        // record is returned.
        EXPECT_EQ(record(m, 0).reason, row.reason) << row.name;
    }
    int32_t count = -1;
    EXPECT_EQ(icrw_ndef_record_count(nullptr, 0, &count), ICRW_LAYOUT_OK);
    EXPECT_EQ(count, 0) << "an empty message has no records";
}

TEST(NdefUri, TakesTheLongestPrefixAndRefusesReservedCodes) {
    // Several prefixes fit some of these texts. "urn:epc:id:7" begins with "urn:" (13), "urn:epc:"
    // (22) and "urn:epc:id:" (1E), and the longest must win, leaving only "7". A text without a
    // known prefix gets code 00 and is stored whole.
    const struct {
        const char* uri;
        const char* payload;
    } rows[] = {
        {"https://www.example.com", "02" "6578616D706C652E636F6D"},
        {"http://x", "03" "78"},
        {"tel:+1", "05" "2B31"},
        {"urn:epc:id:7", "1E" "37"},
        {"urn:epc:x", "22" "78"},
        {"urn:nfc:x", "23" "78"},
        {"urn:x", "13" "78"},
        {"gopher:x", "00" "676F706865723A78"},
    };
    for (const auto& row : rows) {
        Bytes payload(64);
        int32_t pl = 0;
        ASSERT_EQ(icrw_ndef_uri_encode(row.uri, payload.data(), 64, &pl), ICRW_LAYOUT_OK);
        payload.resize(static_cast<std::size_t>(pl));
        EXPECT_EQ(hex_of(payload), row.payload) << row.uri;
        char back[64];
        ASSERT_EQ(icrw_ndef_uri_decode(payload.data(), pl, back, sizeof back), ICRW_LAYOUT_OK);
        EXPECT_STREQ(back, row.uri);
    }
    // 24 is the first code after 23, the last prefix used above. A NUL is refused because the
    // result is a C string and would end there.
    const struct {
        const char* name;
        const char* payload;
        int32_t reason;
    } refused[] = {
        {"reserved prefix code", "2478", ICRW_LAYOUT_URI_PREFIX},
        {"no prefix byte", "", ICRW_LAYOUT_RECORD_TRUNCATED},
        {"a NUL inside", "037800", ICRW_LAYOUT_TEXT_ENCODING},
        {"malformed UTF-8", "03C0AF", ICRW_LAYOUT_TEXT_ENCODING},
    };
    for (const auto& row : refused) {
        const Bytes p = bytes_of(row.payload);
        char uri[64];
        EXPECT_EQ(icrw_ndef_uri_decode(in(p), len(p), uri, sizeof uri), row.reason) << row.name;
    }
    const Bytes p = bytes_of("0178");
    char uri[12];
    EXPECT_EQ(icrw_ndef_uri_decode(p.data(), 2, uri, 12), ICRW_LAYOUT_TOO_SMALL) << "12 characters and a NUL";
    Bytes payload(3);
    int32_t pl = 0;
    // The payload is the code 03 and "xyz", four bytes for a buffer of three.
    EXPECT_EQ(icrw_ndef_uri_encode("http://xyz", payload.data(), 3, &pl), ICRW_LAYOUT_TOO_SMALL);
}

TEST(NdefText, DecodesUtf8AndUtf16AndRefusesMalformedPayloads) {
    // In the status byte bit 7 selects UTF-16, bit 6 is reserved and the low six bits are the
    // language length, so 85 is UTF-16 with the five characters of "zh-CN". Without a byte order
    // mark the units are read high byte first, and a mark does not appear in the text. D83D DE00
    // joins to 10000 + (3D << 10) + 200 = 1F600, four bytes in UTF-8.
    const struct {
        const char* name;
        const char* payload;
        const char* language;
        const char* text;
    } rows[] = {
        {"UTF-8", "02656E4869", "en", "Hi"},
        {"UTF-16 without a byte order mark", "82656E00480069", "en", "Hi"},
        {"UTF-16 little-endian", "82656EFFFE48006900", "en", "Hi"},
        {"UTF-16 surrogate pair", "82656ED83DDE00", "en", "\xF0\x9F\x98\x80"},
        {"UTF-16 CJK", "857A682D434EFEFF4E2D6587", "zh-CN", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"no language", "004869", "", "Hi"},
    };
    for (const auto& row : rows) {
        const Bytes p = bytes_of(row.payload);
        char language[64], text[64];
        ASSERT_EQ(icrw_ndef_text_decode(p.data(), len(p), language, 64, text, 64), ICRW_LAYOUT_OK) << row.name;
        EXPECT_STREQ(language, row.language) << row.name;
        EXPECT_STREQ(text, row.text) << row.name;
    }
    // A length of 05 with two bytes left is a fault of the status byte, not a truncated record.
    // C080 is an overlong form of NUL, and EDA080 encodes D800, half of a surrogate pair, so both
    // are refused although their bit patterns look like UTF-8.
    const struct {
        const char* name;
        const char* payload;
        int32_t reason;
    } refused[] = {
        {"no status byte", "", ICRW_LAYOUT_RECORD_TRUNCATED},
        {"reserved status bit", "42656E4869", ICRW_LAYOUT_TEXT_STATUS},
        {"language past the payload", "05656E", ICRW_LAYOUT_TEXT_STATUS},
        {"UTF-16 of odd length", "82656E004800", ICRW_LAYOUT_TEXT_ENCODING},
        {"UTF-16 lone high surrogate", "82656ED83D0048", ICRW_LAYOUT_TEXT_ENCODING},
        {"UTF-16 lone low surrogate", "82656EDE00", ICRW_LAYOUT_TEXT_ENCODING},
        {"UTF-16 NUL", "82656E0000", ICRW_LAYOUT_TEXT_ENCODING},
        {"overlong UTF-8", "02656EC080", ICRW_LAYOUT_TEXT_ENCODING},
        {"UTF-8 surrogate", "02656EEDA080", ICRW_LAYOUT_TEXT_ENCODING},
        {"UTF-8 cut short", "02656EE4B8", ICRW_LAYOUT_TEXT_ENCODING},
    };
    for (const auto& row : refused) {
        const Bytes p = bytes_of(row.payload);
        char language[64], text[64];
        EXPECT_EQ(icrw_ndef_text_decode(in(p), len(p), language, 64, text, 64), row.reason) << row.name;
    }
    Bytes payload(128);
    int32_t pl = 0;
    // Six bits hold a language length of at most 63, so 64 characters cannot be stored.
    EXPECT_EQ(icrw_ndef_text_encode(std::string(64, 'a').c_str(), "x", payload.data(), 128, &pl),
              ICRW_LAYOUT_BAD_ARGUMENT);
    EXPECT_EQ(icrw_ndef_text_encode("en", "\xC0\x80", payload.data(), 128, &pl), ICRW_LAYOUT_TEXT_ENCODING);
}

TEST(ValueBlock, EncodesPublishedFormAndNamesEachBrokenCopy) {
    // The value is stored three times, low byte first, with the middle copy inverted; the address
    // byte follows four times, the second and fourth inverted. For 1 at address 0 that is
    // 01000000, FEFFFFFF, 01000000 and 00FF00FF.
    const struct {
        int32_t value, address;
        const char* block;
    } rows[] = {
        {1, 0, "01000000FEFFFFFF0100000000FF00FF"},
        {-1, 5, "FFFFFFFF00000000FFFFFFFF05FA05FA"},
        {INT32_MIN, 255, "00000080FFFFFF7F00000080FF00FF00"},
    };
    for (const auto& row : rows) {
        Bytes block(16);
        ASSERT_EQ(icrw_value_encode(row.value, row.address, block.data(), 16), ICRW_LAYOUT_OK);
        EXPECT_EQ(hex_of(block), row.block);
        int32_t value = 0, address = 0;
        ASSERT_EQ(icrw_value_decode(block.data(), 16, &value, &address), ICRW_LAYOUT_OK);
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(address, row.address);
    }
    const struct {
        std::size_t byte;
        int32_t reason;
    } broken[] = {{0, ICRW_LAYOUT_VALUE_COPIES}, {5, ICRW_LAYOUT_VALUE_COPIES}, {11, ICRW_LAYOUT_VALUE_COPIES},
                  {12, ICRW_LAYOUT_VALUE_ADDRESS}, {13, ICRW_LAYOUT_VALUE_ADDRESS}, {15, ICRW_LAYOUT_VALUE_ADDRESS}};
    for (const auto& row : broken) {
        Bytes block = bytes_of(rows[0].block);
        block[row.byte] ^= 0x10;
        int32_t value = 0, address = 0;
        EXPECT_EQ(icrw_value_decode(block.data(), 16, &value, &address), row.reason) << "byte " << row.byte;
    }
    Bytes block(16);
    // The address is a single byte, so the encoder takes 0 to 255 and refuses the neighbours on
    // both sides.
    EXPECT_EQ(icrw_value_encode(1, 256, block.data(), 16), ICRW_LAYOUT_BAD_ARGUMENT);
    EXPECT_EQ(icrw_value_encode(1, -1, block.data(), 16), ICRW_LAYOUT_BAD_ARGUMENT);
    EXPECT_EQ(icrw_value_encode(1, 0, block.data(), 15), ICRW_LAYOUT_TOO_SMALL);
}

TEST(AccessBits, PublishedConfigurationsBothWays) {
    const struct {
        const char* bytes;
        const char* conditions;
    } rows[] = {
        {"FF0780", "00000001"},  // delivery configuration
        {"8F0787", "02020201"},  // data read-only, trailer as delivered
        {"787788", "04040403"},
        {"7F0788", "00000003"},
        {"00F0FF", "07070707"},
    };
    // Both directions start from the literals, so neither uses the other's result. In 8F0787 the
    // plain nibbles are C1 = 0, C2 = 7 and C3 = 8: blocks 0 to 2 have only C2, which is 2, and the
    // trailer only C3, which is 1, giving 02020201.
    for (const auto& row : rows) {
        Bytes conditions(4), bytes(3);
        const Bytes b = bytes_of(row.bytes), c = bytes_of(row.conditions);
        ASSERT_EQ(icrw_access_decode(b.data(), 3, conditions.data(), 4), ICRW_LAYOUT_OK) << row.bytes;
        EXPECT_EQ(hex_of(conditions), row.conditions);
        ASSERT_EQ(icrw_access_encode(c.data(), 4, bytes.data(), 3), ICRW_LAYOUT_OK);
        EXPECT_EQ(hex_of(bytes), row.bytes);
    }
    Bytes conditions(4), bytes(3);
    // Each of the three nibbles is stored plain and inverted, and each input breaks a different
    // pair: FF0781 has C2 = 1 against an inverted F, FE0780 has C1 = 0 against E, and FF0F80 has
    // C3 = 8 against F.
    for (const char* bad : {"FF0781", "FE0780", "FF0F80"}) {
        const Bytes b = bytes_of(bad);
        EXPECT_EQ(icrw_access_decode(b.data(), 3, conditions.data(), 4), ICRW_LAYOUT_ACCESS_INVERTED) << bad;
    }
    // A condition is three bits, 0 to 7, so 8 is refused even in the last place.
    const Bytes c = bytes_of("00000008");
    EXPECT_EQ(icrw_access_encode(c.data(), 4, bytes.data(), 3), ICRW_LAYOUT_ACCESS_CONDITION);
    EXPECT_EQ(icrw_access_encode(c.data(), 3, bytes.data(), 3), ICRW_LAYOUT_BAD_ARGUMENT);
}

TEST(LayoutReason, EveryReasonHasItsOwnTextCutToFit) {
    char text[128], previous[128] = "";
    // The loop steps through the reasons as consecutive numbers up to ACCESS_CONDITION. A reason
    // added behind that one is tested only when this bound moves with it.
    for (int32_t r = ICRW_LAYOUT_OK; r <= ICRW_LAYOUT_ACCESS_CONDITION; ++r) {
        ASSERT_EQ(icrw_layout_reason(r, text, sizeof text), 0);
        EXPECT_STRNE(text, "unknown reason") << r;
        // previous starts empty, so the first pass also demands that the text for OK is not empty.
        EXPECT_STRNE(text, previous) << r;
        std::strcpy(previous, text);
    }
    // A size of 4 leaves three characters and the terminator, so the text is cut and the call
    // still succeeds. With size 0 not even the terminator fits, and the call fails.
    ASSERT_EQ(icrw_layout_reason(ICRW_LAYOUT_MAD_CRC, text, 4), 0);
    EXPECT_STREQ(text, "the");
    EXPECT_EQ(icrw_layout_reason(0, text, 0), 1);
}

}  // namespace
}  // namespace icrw::testing
