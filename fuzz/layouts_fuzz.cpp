// Fuzz target: the card layout decoders (directory, NDEF TLVs, records,
// URI and Text payloads, value blocks, access bits) over arbitrary bytes.
//
// Each input is copied into a heap block of exactly its length, so that
// AddressSanitizer reports a read past it. Beyond "no crash", what a
// decoder accepts must encode back: a directory to the same blocks, a
// TLV's message to an area that decodes to it again, a message's records
// to a message with the same records, a URI or a text to the same text, a
// value block or access bytes to the same bytes.
//
// Input: a selector byte choosing the decoder, then the bytes it decodes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "icrw/icrw_ext.h"

using namespace icrw::fuzz;

namespace {

using Bytes = std::vector<uint8_t>;
// Capacity of the message and area buffers in tlvs; the input area itself may be longer.
constexpr int32_t kArea = 720;
// Capacity of a decoded text with its NUL, so at most 4095 characters.
constexpr int32_t kText = 4096;

int32_t len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// Takes all that is left unless n is given. The copy into a vector matters: a std::string keeps a
// NUL after its content and may store short content inside itself, which would hide a read past
// the end.
Bytes rest(Input& in, std::size_t n = SIZE_MAX) {
    const std::string raw = in.bytes(n);
    return Bytes(raw.begin(), raw.end());
}

void directory(Input& in) {
    Bytes sector = rest(in, 64);
    // Short inputs are padded with zeros, so the decoder gets a whole sector each time.
    sector.resize(64);
    Bytes aids(30), blocks(32);
    int32_t info = 0, crc = 0;
    const int32_t r = icrw_mad_decode(sector.data(), 64, aids.data(), 30, &info, &crc);
    if (r != ICRW_LAYOUT_OK) return;
    check(icrw_mad_encode(aids.data(), 30, info, blocks.data(), 32) == ICRW_LAYOUT_OK, "a directory re-encodes");
    // The two encoded blocks are compared with bytes 16 to 47 of the sector; the 16 bytes on
    // either side take no part.
    check(std::memcmp(blocks.data(), sector.data() + 16, 32) == 0, "a directory re-encodes to its blocks");
}

void tlvs(Input& in) {
    const Bytes area = rest(in);
    Bytes message(kArea);
    // Starts at -1 so that a decoder which reports success without setting the length fails the
    // range check below.
    int32_t length = -1;
    if (icrw_ndef_tlv_decode(area.data(), len(area), message.data(), kArea, &length) != ICRW_LAYOUT_OK) return;
    check(length >= 0 && length <= len(area), "a message lies within its area");
    Bytes again(kArea), back(kArea);
    int32_t used = 0, back_length = -1;
    // A refusal is no failure here: a message of 720 bytes decoded from a longer area leaves no
    // room for its TLV header in kArea.
    if (icrw_ndef_tlv_encode(message.data(), length, again.data(), kArea, &used) != ICRW_LAYOUT_OK) return;
    // The lengths are compared before the bytes, so memcmp runs only over a length both decodes
    // agree on.
    check(icrw_ndef_tlv_decode(again.data(), used, back.data(), kArea, &back_length) == ICRW_LAYOUT_OK &&
              back_length == length && std::memcmp(back.data(), message.data(), length) == 0,
          "an encoded message decodes to itself");
}

// `type` and `id` start at 255 bytes, the capacity that decode_record passes on, and are cut to
// their real lengths by it. Decode into a fresh Fields each time: a used one has less room than
// the 255 announced.
struct Fields {
    int32_t tnf = 0;
    Bytes type = Bytes(255), id = Bytes(255), payload;
};

bool decode_record(const Bytes& m, int32_t index, Fields& f) {
    // A payload is part of its message, so the message's size is always room enough.
    f.payload.assign(m.size(), 0);
    int32_t tl = 0, il = 0, pl = 0;
    const int32_t r = icrw_ndef_record_decode(m.data(), len(m), index, &f.tnf, f.type.data(), 255, &tl, f.id.data(),
                                              255, &il, f.payload.data(), len(f.payload), &pl);
    if (r != ICRW_LAYOUT_OK) return false;
    f.type.resize(static_cast<std::size_t>(tl)), f.id.resize(static_cast<std::size_t>(il));
    f.payload.resize(static_cast<std::size_t>(pl));
    return true;
}

void records(Input& in) {
    const Bytes m = rest(in);
    int32_t count = -1;
    if (icrw_ndef_record_count(m.data(), len(m), &count) != ICRW_LAYOUT_OK) return;
    // Leaves 8 spare bytes for each record and 8 more, since an NDEF header takes at most 7 bytes
    // and may be rebuilt longer than it was. One record in a 3-byte message gets 3 + 8 + 8 = 19.
    Bytes rebuilt(m.size() + 8 * static_cast<std::size_t>(count) + 8);
    int32_t length = 0;
    std::vector<Fields> all(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        Fields& f = all[static_cast<std::size_t>(i)];
        check(decode_record(m, i, f), "every counted record decodes");
        // `length` goes in as the end of the message so far and comes back as the new end, so the
        // records must be appended in index order.
        check(icrw_ndef_record_append(rebuilt.data(), len(rebuilt), length, f.tnf, f.type.data(), len(f.type),
                                      f.id.data(), len(f.id), f.payload.data(), len(f.payload),
                                      &length) == ICRW_LAYOUT_OK,
              "every decoded record appends");
    }
    Fields past;
    // The index equal to the count is the first that must be refused; for an empty count that is
    // index 0.
    check(!decode_record(m, count, past), "no record past the count");
    // Without the cut, the unused spare bytes would be decoded as part of the message.
    rebuilt.resize(static_cast<std::size_t>(length));
    // A second pass after the last append, because only the last NDEF record carries the
    // message-end flag and appending may therefore change a record already written.
    for (int32_t i = 0; i < count; ++i) {
        Fields f;
        const Fields& was = all[static_cast<std::size_t>(i)];
        check(decode_record(rebuilt, i, f) && f.tnf == was.tnf && f.type == was.type && f.id == was.id &&
                  f.payload == was.payload,
              "a rebuilt message has the same records");
    }
}

void uri(Input& in) {
    const Bytes p = rest(in);
    std::vector<char> text(kText);
    if (icrw_ndef_uri_decode(p.data(), len(p), text.data(), kText) != ICRW_LAYOUT_OK) return;
    // If the buffer held no NUL, strlen would run past the heap block and AddressSanitizer would
    // report that first.
    check(std::strlen(text.data()) < static_cast<std::size_t>(kText), "a URI is NUL-terminated");
    Bytes again(kText);
    std::vector<char> back(kText);
    int32_t pl = 0;
    // Texts are compared, not payloads, because one URI has several encodings: its beginning may
    // be spelled out or stand as a prefix code. The && order matters too, as the encoder sets `pl`
    // for the decoder after it.
    check(icrw_ndef_uri_encode(text.data(), again.data(), kText, &pl) == ICRW_LAYOUT_OK &&
              icrw_ndef_uri_decode(again.data(), pl, back.data(), kText) == ICRW_LAYOUT_OK &&
              std::strcmp(back.data(), text.data()) == 0,
          "a decoded URI encodes back to itself");
}

void text(Input& in) {
    const Bytes p = rest(in);
    std::vector<char> language(64), utf8(kText), language2(64), utf8_2(kText);
    if (icrw_ndef_text_decode(p.data(), len(p), language.data(), 64, utf8.data(), kText) != ICRW_LAYOUT_OK) return;
    // Room for the largest decoded result: a status byte, 63 characters of language and 4095 of
    // text make 4159 of the 4160 bytes.
    Bytes again(kText + 64);
    int32_t pl = 0;
    check(icrw_ndef_text_encode(language.data(), utf8.data(), again.data(), len(again), &pl) == ICRW_LAYOUT_OK &&
              icrw_ndef_text_decode(again.data(), pl, language2.data(), 64, utf8_2.data(), kText) == ICRW_LAYOUT_OK &&
              std::strcmp(language.data(), language2.data()) == 0 && std::strcmp(utf8.data(), utf8_2.data()) == 0,
          "a decoded text encodes back to itself");
}

void value(Input& in) {
    Bytes block = rest(in, 16);
    block.resize(16);
    int32_t v = 0, address = 0;
    if (icrw_value_decode(block.data(), 16, &v, &address) != ICRW_LAYOUT_OK) return;
    Bytes again(16);
    // Comparing all 16 bytes means the decoder may accept only blocks that `v` and `address` fully
    // determine; one whose repeated copies disagree has to be refused.
    check(icrw_value_encode(v, address, again.data(), 16) == ICRW_LAYOUT_OK && again == block,
          "a value block re-encodes to its bytes");
}

void access(Input& in) {
    // The 3 bytes hold 4 conditions of 3 bits, each bit stored along with its complement.
    // Accepting a bit that contradicts its complement would show up as different bytes after
    // encoding.
    Bytes bytes = rest(in, 3);
    bytes.resize(3);
    Bytes conditions(4), again(3);
    if (icrw_access_decode(bytes.data(), 3, conditions.data(), 4) != ICRW_LAYOUT_OK) return;
    check(icrw_access_encode(conditions.data(), 4, again.data(), 3) == ICRW_LAYOUT_OK && again == bytes,
          "access bytes re-encode to themselves");
}

using Property = void (*)(Input&);
// The position is the selector value, so reordering or adding entries changes which decoder a
// saved input reaches.
constexpr Property kProperties[] = {directory, tlvs, records, uri, text, value, access};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    // A selector of 9 gives 9 % 7 = 2, records. An empty input reads selector 0 and runs directory
    // on 64 zero bytes.
    kProperties[in.byte() % (sizeof kProperties / sizeof kProperties[0])](in);
    return 0;
}
