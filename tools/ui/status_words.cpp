// The status words of card commands (the interindustry set of the contact
// and contactless card standards, and the purse's own 94 01).
#include "ui/status_words.h"

#include <cstdio>

namespace icrw::ui {

namespace {

// Turns the two status bytes into text by trying ever broader lookups, where the first match wins:
// the exact 16-bit word, a family picked by SW1 that prints SW2 as a number, the 63 Cx retry
// counter, the class named by SW1 alone, and last a fixed text. The success test is separate and
// reads neither table, so a new row changes the wording but not whether a script goes on.
struct ExactWord {
    uint16_t sw;
    const char* meaning;
};

constexpr ExactWord kExactWords[] = {
    {0x9000, "success"},
    {0x6200, "warning: the card's memory is unchanged"},
    {0x6281, "warning: part of the returned data may be corrupted"},
    {0x6282, "warning: end of file reached before Le bytes"},
    {0x6283, "warning: the selected file is invalidated"},
    {0x6300, "warning: verification failed"},
    {0x6400, "error: the card's memory is unchanged"},
    {0x6581, "error: memory failure"},
    {0x6700, "wrong length (Lc or Le)"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {0x6981, "command incompatible with the file structure"},
    {0x6982, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {0x6984, "referenced data invalidated"},
    {0x6985, "conditions of use not satisfied (e.g. no application selected)"},
    {0x6986, "command not allowed: no current file"},
    {0x6A80, "incorrect parameters in the data field"},
    {0x6A81, "function not supported"},
    {0x6A82, "file or application not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {0x6A86, "incorrect parameters P1 P2"},
    {0x6A88, "referenced data not found"},
    {0x6B00, "wrong parameters P1 P2"},
    {0x6D00, "instruction (INS) not supported"},
    {0x6E00, "class (CLA) not supported"},
    {0x6F00, "no precise diagnosis"},
    {0x9401, "insufficient balance"},
    {0x9403, "key index not supported"},
};

struct WordFamily {
    uint8_t sw1;
    const char* format;   // printf format taking SW2 as a number
};

// Each format needs exactly one %u, because format_number passes a single unsigned argument.
constexpr WordFamily kFamilies[] = {
    {0x61, "success: %u more bytes to fetch with GET RESPONSE"},
    {0x6C, "wrong length (Le): the card has %u bytes"},
};

// A result longer than 95 characters is cut short, since snprintf keeps within the buffer and ends
// the text with a null.
std::string format_number(const char* format, unsigned n) {
    char text[96];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

}  // namespace

std::string status_word_explain(uint8_t sw1, uint8_t sw2) {
    // SW1 becomes the high byte: 6A and 82 give 0x6A82.
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    for (const ExactWord& w : kExactWords)
        if (w.sw == sw) return w.meaning;
    // For example, 61 10 misses the exact table and yields "success: 16 more bytes to fetch with
    // GET RESPONSE".
    for (const WordFamily& f : kFamilies)
        if (f.sw1 == sw1) return format_number(f.format, sw2);
    // 63 Cx: a verification that failed with x tries left.
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0)
        return format_number("verification failed: %u tries left", sw2 & 0x0Fu);
    // Only words that nothing above matched get here: 63 00 is exact and 63 C2 reports 2 tries,
    // but 63 10 ends as "warning".
    switch (sw1) {
        case 0x62: case 0x63: return "warning";
        case 0x64: case 0x65: return "execution error";
        case 0x67: return "wrong length";
        case 0x68: return "function in CLA not supported";
        case 0x69: return "command not allowed";
        case 0x6A: return "wrong parameters";
        default: break;
    }
    return "status word not known";
}

bool status_word_success(uint8_t sw1, uint8_t sw2) {
    constexpr uint8_t kMoreData = 0x61;
    // 90 counts only with 00 behind it, while 61 counts with any SW2.
    return (sw1 == 0x90 && sw2 == 0x00) || sw1 == kMoreData;
}

}  // namespace icrw::ui
