// The table of status words and their meanings.
#include "protocol/status_words.h"

#include <cstdio>
#include <string>

namespace icrw::protocol {

namespace {

struct ExactWord {
    uint16_t sw;
    const char* meaning;
};

constexpr ExactWord kExactWords[] = {
    {sw::kOk, "success"},
    {0x6200, "warning: the card's memory is unchanged"},
    {0x6281, "warning: part of the returned data may be corrupted"},
    {sw::kEndOfData, "warning: end of file reached before Le bytes"},
    {0x6283, "warning: the selected file is invalidated"},
    {sw::kVerificationFailed, "warning: verification failed"},
    {0x6400, "error: the card's memory is unchanged"},
    {0x6581, "error: memory failure"},
    {sw::kWrongLength, "wrong length (Lc or Le)"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {sw::kIncompatibleStructure, "command incompatible with the file structure"},
    {sw::kSecurityNotSatisfied, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {sw::kReferencedDataInvalidated, "referenced data invalidated"},
    {sw::kConditionsNotSatisfied, "conditions of use not satisfied (e.g. no application selected)"},
    {sw::kNoCurrentFile, "command not allowed: no current file"},
    {sw::kNoNonVolatileKeys, "secure messaging data objects missing; PC/SC: no non-volatile key memory"},
    {sw::kKeyNumberInvalid, "incorrect secure messaging data objects; PC/SC: key number not valid"},
    {sw::kKeyLengthWrong, "PC/SC storage card: wrong key length"},
    {sw::kWrongData, "incorrect parameters in the data field"},
    {sw::kFunctionNotSupported, "function not supported"},
    {sw::kFileNotFound, "file or application not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {sw::kIncorrectP1P2, "incorrect parameters P1 P2"},
    {0x6A88, "referenced data not found"},
    {sw::kWrongP1P2, "wrong parameters P1 P2"},
    {sw::kInsNotSupported, "instruction (INS) not supported"},
    {sw::kClaNotSupported, "class (CLA) not supported"},
    {0x6F00, "no precise diagnosis"},
    {sw::kOutcomeUnknown, "icrw: the debit or credit may have been done: read the value again"},
    {sw::kInsufficientBalance, "insufficient balance"},
    {0x9403, "key index not supported"},
};

constexpr bool every_meaning_fits() {
    for (const ExactWord& w : kExactWords)
        if (std::char_traits<char>::length(w.meaning) >= kStatusWordMeaningSize) return false;
    return true;
}
static_assert(every_meaning_fits(), "a meaning is cut by StatusWordMeaning");

struct WordFamily {
    uint8_t sw1;
    const char* format;  // printf format taking SW2 as a number
};

constexpr uint8_t kMoreData = 0x61;

constexpr WordFamily kFamilies[] = {
    {kMoreData, "success: %u more bytes to fetch with GET RESPONSE"},
    {0x6C, "wrong length (Le): the card has %u bytes"},
};

// The meaning of a first byte whose exact word is not in the table.
struct FirstByte {
    uint8_t sw1;
    const char* meaning;
};

constexpr FirstByte kFirstBytes[] = {
    {0x62, "warning"},
    {0x63, "warning"},
    {0x64, "execution error"},
    {0x65, "execution error"},
    {0x67, "wrong length"},
    {0x68, "function in CLA not supported"},
    {0x69, "command not allowed"},
    {0x6A, "wrong parameters"},
};

StatusWordMeaning format_number(const char* format, unsigned n) {
    StatusWordMeaning text{};
    std::snprintf(text.data(), text.size(), format, n);
    return text;
}

StatusWordMeaning text_of(const char* meaning) {
    StatusWordMeaning text{};
    std::snprintf(text.data(), text.size(), "%s", meaning);
    return text;
}

}  // namespace

StatusWordMeaning status_word_meaning(uint8_t sw1, uint8_t sw2) {
    const uint16_t word = static_cast<uint16_t>(sw1 << 8 | sw2);
    for (const ExactWord& w : kExactWords)
        if (w.sw == word) return text_of(w.meaning);
    for (const WordFamily& f : kFamilies)
        if (f.sw1 == sw1) return format_number(f.format, sw2);
    // 63 Cx: a verification that failed with x tries left.
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) return format_number("verification failed: %u tries left", sw2 & 0x0Fu);
    for (const FirstByte& b : kFirstBytes)
        if (b.sw1 == sw1) return text_of(b.meaning);
    return text_of("status word not known");
}

bool status_word_success(uint8_t sw1, uint8_t sw2) {
    return (sw1 == 0x90 && sw2 == 0x00) || sw1 == kMoreData;
}

}  // namespace icrw::protocol
