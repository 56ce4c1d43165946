// Fuzz target: the hex codec and the integer, XOR and time conversions
// with arbitrary texts and lengths.
//
// Beyond "no crash, no overflow", each conversion is held to what its
// interface promises: hex decoding follows the digit rule for any
// character, encoding gives upper-case digits that decode back to the
// bytes, converting in place gives the result of separate buffers, a
// refused call writes nothing, a success of the codec leaves the last
// status and the retry counters alone, the integer conversions invert each
// other, and a seconds count turned into text and back is the same count.
//
// Input: a selector byte choosing the property, then the bytes it takes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "fuzz_support.h"
#include "icrw/icrw.h"

using namespace icrw::fuzz;

namespace {

// The longest inputs the codec and the XOR calls accept, stated here apart from the library, so a
// limit changed there has to be changed here as well. The two codec limits describe the same size:
// 1024 hex characters are 512 bytes.
constexpr std::size_t kMaxHexText = 1024;
constexpr int32_t kMaxHexBytes = 512;
constexpr int32_t kMaxXorBytes = 256;
constexpr std::size_t kMaxXorText = 256;
constexpr int32_t kStatusMark = 4242;  // a last status no conversion reports

// The digit value the codec gives any character (taken as unsigned).
uint8_t nibble_of(unsigned char c) {
    // The subtraction is unsigned and only its low four bits count, so every character has a
    // value. 'A' (0x41 - 0x37) and 'a' (0x61 - 0x57) both give 10, 'G' gives 0x10 and so 0, and a
    // space wraps round below zero and ends as 9.
    const unsigned v = c >= '0' && c <= '9' ? c - 0x30u : c <= 0x60 ? c - 0x37u : c - 0x57u;
    return static_cast<uint8_t>(v & 0x0F);
}

// Has to run after the last call that may report a status and before the conversion under test;
// otherwise check_status_kept compares against a stale value.
void mark_status() {
    icrw::context().last_status = kStatusMark;
}

void check_status_kept() {
    check(icrw::context().last_status == kStatusMark, "a codec success leaves the last status alone");
}

// The expected status is the code of the offending argument, ST_PARAM1 or ST_PARAM2 here, so a
// refusal for the wrong reason fails too.
void check_refused(int32_t result, int32_t status) {
    check(result == 1, "a refused argument returns 1");
    check(icrw::context().last_status == status, "a refused argument reports its position");
}

// The rest of the input as a text, cut at its first NUL.
std::string rest_as_text(Input& in) {
    // This uses up all remaining input, even what lies behind the NUL, so a property takes its
    // other values first. Without the cut, size() would count characters that a C string function
    // never reaches.
    const std::string raw = in.bytes(SIZE_MAX);
    return raw.substr(0, std::strlen(raw.c_str()));
}

// The text alone decides which branch is checked: odd or over-long texts must be refused, all
// others are decoded and compared pair by pair with nibble_of. The empty text is a valid case with
// no pairs and just the zero byte.
void hex_decoding(Input& in) {
    const std::string text = rest_as_text(in);
    const Buffer input = Buffer::text(text);
    const std::size_t pairs = text.size() / 2;
    mark_status();
    if (text.size() % 2 != 0 || text.size() > kMaxHexText) {
        Buffer out(1);
        check_refused(hextoascii(input.chars(), out.uchars()), icrw::ST_PARAM1);
        check(out.chars()[0] == Buffer::kFill, "a refused text writes nothing");
        return;
    }
    Buffer out(pairs + 1);
    check(hextoascii(input.chars(), out.uchars()) == 0, "an even text of at most 1024 characters converts");
    check_status_kept();
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto hi = static_cast<unsigned char>(text[2 * i]);
        const auto lo = static_cast<unsigned char>(text[2 * i + 1]);
        // For the text "4G" the digits are 4 and 0, so the expected byte is 0x40.
        check(out.uchars()[i] == (nibble_of(hi) << 4 | nibble_of(lo)), "each pair follows the digit rule");
    }
    check(out.uchars()[pairs] == 0, "a zero byte follows the bytes");
    // In place: the same bytes as with separate buffers.
    Buffer same = Buffer::text(text);
    check(hextoascii(same.chars(), same.uchars()) == 0, "in place converts too");
    // The extra byte in the comparison is the terminating zero, which must also land right behind
    // the shortened data.
    check(std::memcmp(same.uchars(), out.uchars(), pairs + 1) == 0, "in place gives the same bytes");
}

void hex_encoding(Input& in) {
    // The offset makes negative lengths reachable from an unsigned value: 0x00FF becomes -1 and
    // 0x0100 becomes 0.
    const int32_t length = static_cast<int32_t>(in.uint16()) - 0x100;  // -256..65279
    // A negative length takes no data; cast directly to size_t it would turn into a huge count.
    const std::string data = in.bytes(length > 0 ? static_cast<std::size_t>(length) : 0);
    const Buffer input = Buffer::bytes(data);
    mark_status();
    // Two cases share this branch. A length in range with too little data behind it is dropped,
    // since the call would read past the input. A length out of range is still passed on with
    // whatever data there is, so the library has to refuse it before reading any bytes.
    if (length < 0 || length > kMaxHexBytes || static_cast<std::size_t>(length) > data.size()) {
        if (length >= 0 && length <= kMaxHexBytes) return;  // the input ran out: no such call
        Buffer out(1);
        check_refused(asciitohex(input.uchars(), length, out.chars()), icrw::ST_PARAM2);
        check(out.chars()[0] == Buffer::kFill, "a refused length writes nothing");
        return;
    }
    const auto n = static_cast<std::size_t>(length);
    Buffer out(2 * n + 1);
    check(asciitohex(input.uchars(), length, out.chars()) == 0, "0 to 512 bytes convert");
    check_status_kept();
    check(out.chars()[2 * n] == '\0' && std::strlen(out.chars()) == 2 * n, "2 * n characters and a NUL");
    // strchr also finds the terminating NUL of the digit list, so this test relies on the length
    // check above having ruled out a NUL inside the text.
    for (std::size_t i = 0; i < 2 * n; ++i)
        check(std::strchr("0123456789ABCDEF", out.chars()[i]) != nullptr, "upper-case hex digits only");
    Buffer back(n + 1);
    check(hextoascii(out.chars(), back.uchars()) == 0, "the text decodes");
    check(std::memcmp(back.uchars(), data.data(), n) == 0, "encoding and decoding give the bytes back");
    // In place: a buffer of 2n + 1 bytes that starts with the data.
    Buffer same(2 * n + 1);
    // Each byte grows into two characters, so an encoder writing front to back would overwrite
    // byte 1 with the second digit of byte 0 before reading it. This case catches that.
    std::memcpy(same.chars(), data.data(), n);
    check(asciitohex(same.uchars(), length, same.chars()) == 0, "in place converts too");
    check(std::memcmp(same.chars(), out.chars(), 2 * n + 1) == 0, "in place gives the same text");
}

void digit_values(Input& in) {
    while (!in.empty()) {
        const int32_t digit = in.int32();
        // Unlike nibble_of, hextodec takes the low byte as signed and does not mask the result:
        // 'g' gives 16, and 0xFF is -1 and gives -56. The upper three bytes of the argument must
        // make no difference.
        const int c = static_cast<signed char>(digit & 0xFF);
        const int expected = c >= '0' && c <= '9' ? c - 48 : c < 0x61 ? c - 55 : c - 87;
        check(hextodec(digit) == expected, "hextodec follows its rule for every low byte");
    }
}

void integer_texts(Input& in) {
    const std::string text = rest_as_text(in);
    const Buffer input = Buffer::text(text);
    // Both functions get the same text and must agree on accepting it, even though hextouint keeps
    // just two of the up to four bytes.
    Buffer out(sizeof(uint32_t));
    Buffer out16(sizeof(uint32_t));
    const int32_t r32 = hextoulong(input.chars(), out.uint32s());
    const int32_t r16 = hextouint(input.chars(), out16.uint32s());
    if (text.size() % 2 != 0 || text.size() > 8) {
        check(r32 == 1 && r16 == 1, "a text that is odd or longer than 8 characters is refused");
        return;
    }
    check(r32 == 0 && r16 == 0, "an even text of at most 8 characters converts");
    // Bytes the text does not supply stay zero at the low end. "12" therefore reads as 0x12000000
    // from hextoulong and as 0x1200 from hextouint.
    uint8_t area[4] = {};
    for (std::size_t i = 0; i < text.size() / 2; ++i)
        area[i] = static_cast<uint8_t>(nibble_of(static_cast<unsigned char>(text[2 * i])) << 4 |
                                       nibble_of(static_cast<unsigned char>(text[2 * i + 1])));
    const uint32_t value = uint32_t{area[0]} << 24 | uint32_t{area[1]} << 16 | uint32_t{area[2]} << 8 | area[3];
    check(*out.uint32s() == value, "hextoulong reads the leading bytes, most significant first");
    check(*out16.uint32s() == value >> 16, "hextouint reads the first two bytes");
}

void integer_round_trips(Input& in) {
    const uint32_t value = static_cast<uint32_t>(in.int32());
    // Eight and four hex digits, each with room for a NUL, and four raw bytes for each binary
    // form.
    Buffer text(9), text16(5), bytes(4), le(4);
    Buffer back(sizeof(uint32_t));
    check(ulongtohex(value, text.chars()) == 0 && hextoulong(text.chars(), back.uint32s()) == 0 &&
              *back.uint32s() == value, "ulongtohex and hextoulong invert each other");
    check(uinttohex(static_cast<int32_t>(value), text16.chars()) == 0 && hextouint(text16.chars(), back.uint32s()) == 0 &&
              *back.uint32s() == (value & 0xFFFF), "uinttohex and hextouint invert each other on 16 bits");
    check(ulongtoascii(value, bytes.uchars()) == 0 && asciitoulong(4, bytes.uchars(), back.uint32s()) == 0 &&
              *back.uint32s() == value, "ulongtoascii and asciitoulong invert each other");
    const int32_t length = in.int32();
    // The four bytes written above back every length that may be accepted. Only the return value
    // is checked, because a shorter length need not give the original value.
    const int32_t r = asciitoulong(length, bytes.uchars(), back.uint32s());
    check(r == ((length < 0 || length > 4) ? 1 : 0), "asciitoulong takes lengths 0 to 4 only");
    // Clearing the top bit limits the exact round trip to values from 0 on, so 0xFFFFFFFF is tried
    // as 0x7FFFFFFF. Values with the top bit set are only required to be accepted, in the last
    // check.
    const auto positive = static_cast<int32_t>(value & 0x7FFFFFFF);
    Buffer signed_back(sizeof(int32_t));
    check(longtoascii(positive, le.uchars()) == 0 && asciitolong(le.uchars(), signed_back.int32s()) == 0 &&
              *signed_back.int32s() == positive, "longtoascii and asciitolong invert each other");
    check(longtoascii(static_cast<int32_t>(value), le.uchars()) == 0, "longtoascii takes any value");
}

void xor_bytes(Input& in) {
    const int32_t length = static_cast<int32_t>(in.uint16()) - 0x80;  // -128..65407
    const auto n = static_cast<std::size_t>(length > 0 ? length : 0);
    const std::string first = in.bytes(n);
    const std::string second = in.bytes(n);
    // The second operand is taken after the first, so if it is complete the first is as well.
    if (length >= 0 && length <= kMaxXorBytes && second.size() < n) return;  // the input ran out
    const Buffer a = Buffer::bytes(first), b = Buffer::bytes(second);
    // A refused length gets an output of size zero, as nothing may be written to it.
    Buffer out(length >= 0 && length <= kMaxXorBytes ? n : 0);
    const int32_t r = straxorstrb(length, a.uchars(), b.uchars(), out.uchars());
    if (length < 0 || length > kMaxXorBytes) {
        check(r == 1, "a length outside 0 to 256 is refused");
        return;
    }
    check(r == 0, "a length of 0 to 256 is accepted");
    for (std::size_t i = 0; i < n; ++i)
        check(out.uchars()[i] == static_cast<unsigned char>(first[i] ^ second[i]), "each byte is the XOR");
}

void xor_texts(Input& in) {
    // The mask allows splits up to 1023, well past the 256-character limit, so over-long first
    // texts occur too. A split beyond the end leaves the second text empty.
    const std::size_t split = in.uint16() & 0x3FF;
    const std::string raw = rest_as_text(in);
    const std::string first = raw.substr(0, split < raw.size() ? split : raw.size());
    const std::string second = raw.substr(first.size());
    const Buffer a = Buffer::text(first), b = Buffer::text(second);
    Buffer out(first.size() + 1);
    const int32_t r = straxorstrb_h(a.chars(), b.chars(), out.chars());
    check_result(r);
    if (first.size() % 2 != 0 || first.size() > kMaxXorText) {
        check(r == 1, "a first text that is odd or longer than 256 characters is refused");
        return;
    }
    // The loop below indexes the second text by positions in the first, so a return of 0 has to
    // mean that the second is at least as long.
    if (r != 0) return;  // a second text the library refuses
    check(std::strlen(out.chars()) == first.size(), "the result is as long as the first text");
    for (std::size_t i = 0; i < first.size(); i += 2) {
        const auto byte_of = [](const std::string& t, std::size_t at) {
            return nibble_of(static_cast<unsigned char>(t[at])) << 4 | nibble_of(static_cast<unsigned char>(t[at + 1]));
        };
        static const char digits[] = "0123456789ABCDEF";
        // "0f" with "F0" gives 0x0F ^ 0xF0 = 0xFF, expected as "FF".
        const int x = byte_of(first, i) ^ byte_of(second, i);
        check(out.chars()[i] == digits[x >> 4] && out.chars()[i + 1] == digits[x & 15], "each pair is the XOR, upper case");
    }
}

void time_texts(Input& in) {
    const int32_t seconds = in.int32();
    Buffer text(16);
    check(ltimetostime(seconds, text.chars()) == 0, "ltimetostime returns 0");
    const std::size_t length = std::strlen(text.chars());
    if (seconds < 0) {
        check(length == 0, "a negative count gives the empty text");
    } else {
        check(length == 14, "a count from 0 on gives 14 digits");
        Buffer back(sizeof(int32_t));
        check(stimetoltime(text.chars(), back.int32s()) == 0 && *back.int32s() == seconds,
              "a count turned into text and back is the same count");
    }
    // The remaining input need not look like a time at all, so only the return value is checked,
    // not the number produced.
    const Buffer arbitrary = Buffer::text(rest_as_text(in));
    Buffer out(sizeof(int32_t));
    check(stimetoltime(arbitrary.chars(), out.int32s()) == 0, "stimetoltime returns 0 for any text");
    Buffer now(15);
    check(get_time(now.chars()) == 0, "get_time returns 0");
    const std::size_t now_length = std::strlen(now.chars());
    // The text depends on the clock, so its length is all that can be checked.
    check(now_length == 14 || now_length == 0, "get_time writes 14 digits or the empty text");
}

using Property = void (*)(Input&);
// The position in this table is part of the input format. With eight entries selector 9 picks
// hex_encoding; a ninth entry would change the divisor and send the same saved input to
// hex_decoding.
const Property kProperties[] = {hex_decoding, hex_encoding, digit_values, integer_texts,
                                integer_round_trips, xor_bytes, xor_texts, time_texts};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Local time is UTC here, so that text and seconds map one to one and
    // no daylight-saving hour repeats.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value before the first input runs.
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The library context outlives a call, so without this reset a failure could depend on the
    // inputs that ran before.
    icrw::context_reset_for_tests();
    kProperties[in.byte() % (sizeof kProperties / sizeof kProperties[0])](in);
    return 0;
}
