// The English explanations of the error query, and the two extensions
// that give them.
//
// One row per pair of error number and message (and one per number that
// has several messages, for the number alone), written from
// src/core/explanations.tsv by scripts/gen-explanations.py. The messages
// are the GBK texts of message_texts.h, so the last status is explained
// by comparing the query's own text with them, a port message by its
// template.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/context.h"
#include "core/report.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"

namespace icrw {

namespace {

struct Explanation {
    int32_t error_number;
    const char* message;  // GBK, a port message with its "%d"; null: the number alone
    const char* english;  // plain ASCII
};

constexpr Explanation kExplanations[] = {
#include "core/explanations.inc"
};

constexpr bool every_explanation_fits() {
    for (const Explanation& e : kExplanations)
        if (std::string_view(e.english).size() >= ICRW_EXPLANATION_SIZE) return false;
    return true;
}
static_assert(every_explanation_fits(), "ICRW_EXPLANATION_SIZE is the room every explanation fits in");

const char* explanation_of_message(int32_t error_number, const char* message) {
    for (const Explanation& e : kExplanations)
        if (e.error_number == error_number && e.message != nullptr && std::strcmp(e.message, message) == 0)
            return e.english;
    return nullptr;
}

// The number's own row, or the row of its only message.
const char* explanation_of_number(int32_t error_number) {
    const char* only = nullptr;
    int messages = 0;
    for (const Explanation& e : kExplanations) {
        if (e.error_number != error_number) continue;
        if (e.message == nullptr) return e.english;
        only = e.english;
        ++messages;
    }
    return messages == 1 ? only : nullptr;
}

// Writes english (or an empty text for none) into text, cut to fit;
// returns its whole length, -1 for none.
int32_t write_explanation(const char* english, char* text, int32_t text_size) {
    const std::size_t length = english != nullptr ? std::strlen(english) : 0;
    if (text != nullptr && text_size > 0) {
        const std::size_t n = std::min(length, static_cast<std::size_t>(text_size) - 1);
        if (n > 0) std::memcpy(text, english, n);
        text[n] = '\0';
    }
    return english != nullptr ? static_cast<int32_t>(length) : -1;
}

}  // namespace

}  // namespace icrw

extern "C" int32_t ICRW_CALL icrw_last_explanation(char* text, int32_t text_size) {
    const icrw::ContextLock lock;
    const icrw::QueryAnswer answer = icrw::query_answer();
    const char* english =
        answer.text != nullptr ? icrw::explanation_of_message(answer.error_number, answer.text) : nullptr;
    return icrw::write_explanation(english, text, text_size);
}

extern "C" int32_t ICRW_CALL icrw_error_explanation(int32_t error_number, char* text, int32_t text_size) {
    return icrw::write_explanation(icrw::explanation_of_number(error_number), text, text_size);
}
