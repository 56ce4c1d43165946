// The reader's side of the frame protocol, with faults and log (see
// session.h).
#include "sim/session.h"

#include <cstring>

#include "sim/hex.h"

namespace sim {

namespace {

// Takes the bytes of the host's line, assembles them into requests, has the Reader carry them out
// and sends the answers back. Bytes go through receive to the frame parser, whose events on_frame
// turns into silence, a request to resend, a repeated answer or a call of the Reader. Whatever is
// sent goes through answer, which builds the frame and adds noise or a damaged BCC. The fault
// counters, the last answer with its request, and the reader's speed carry over from one frame to
// the next.
constexpr uint8_t kRepeatLen = 1;
// The XOR that corrupts a BCC: any non-zero value changes it.
constexpr uint8_t kBccDamage = 0xFF;
using icrw::protocol::kDataOffset;

// Callers lower the counter first, so left is what remains after this fault: a counter of 1 drops
// to 0 and its note ends in "(last)".
std::string fault_note(const char* what, uint32_t left) {
    return std::string(", ") + what + (left == 0 ? " (last)" : "");
}

}  // namespace

Session::Session(Reader& reader, Faults faults, LogSink log)
    : reader_(reader), faults_(faults), log_(std::move(log)) {}

void Session::receive(std::span<const uint8_t> bytes, int32_t host_speed, Line& line) {
    for (const uint8_t byte : bytes) {
        // The reader's own speed can change within one chunk (after a
        // line-speed answer), so the comparison is made for every byte.
        if (host_speed != 0 && host_speed != reader_.speed()) {
            // Only the first byte of a dropped run resets the parser, so a frame begun before the
            // run cannot be completed by bytes after it.
            if (dropped_ == 0) frames_.reset();
            ++dropped_;
            dropped_speed_ = host_speed;
            continue;
        }
        // Flushed before the byte is fed, so the line about the dropped run stands in the log
        // ahead of the frame that follows it.
        flush_dropped();
        const FrameEvent event = frames_.feed(byte);
        if (event != FrameEvent::none) on_frame(event, line);
    }
    flush_dropped();
}

void Session::set_faults(const Faults& faults) {
    faults_ = faults;
    fault_base_ = requests_;
}

void Session::line_idle() {
    if (!frames_.partial()) return;
    log("--", frames_.frame(), "incomplete frame dropped after a quiet line");
    frames_.reset();
}

void Session::on_frame(FrameEvent event, Line& line) {
    const std::vector<uint8_t> frame(frames_.frame().begin(), frames_.frame().end());
    // Every frame is logged with its keys masked, whatever becomes of it.
    const std::vector<Reader::ByteRange> secrets = Reader::request_secrets(frames_.code(), frames_.data());
    if (event == FrameEvent::bad_end) {
        log("--", frame, "no end byte where LEN puts it: dropped", secrets, kDataOffset);
        return;
    }
    // Counts frames with a bad BCC and repeat requests too, but not those without an end byte,
    // which get no answer either.
    ++requests_;
    if (faulty() && faults_.ignore > 0) {
        --faults_.ignore;
        log("--", frame, "ignored" + fault_note("injected silence", faults_.ignore), secrets, kDataOffset);
        return;
    }
    const Answer resend{kRetryCode, {}};
    if (event == FrameEvent::bad_bcc) {
        log("rx", frame, "BCC does not match", secrets, kDataOffset);
        answer(kRetryCode, {}, resend, false, line, ", asking for the request again");
        return;
    }
    const uint8_t command = frames_.code();
    const std::vector<uint8_t> data(frames_.data().begin(), frames_.data().end());
    const bool repeat = command == kRetryCode && frame[1] == kRepeatLen;
    log("rx", frame, repeat ? std::string("repeat request") : Reader::describe_request(command, data), secrets,
        kDataOffset);
    // Comes before the Reader is called, so the refused request has changed nothing and the host
    // can send it again.
    if (faulty() && faults_.e0 > 0) {
        --faults_.e0;
        answer(kRetryCode, {}, resend, false, line, fault_note("injected resend request", faults_.e0));
        return;
    }
    if (repeat) {
        if (last_answer_.empty()) {
            answer(command, data, {status::kCommandError, {}}, false, line, ", no answer to repeat");
            return;
        }
        // The Reader is not called again, so a repeated debit is not taken twice. Status is byte
        // 2, data starts at byte 3, and the BCC and end byte are cut off: a stored frame of 5
        // bytes gives empty data.
        const std::vector<uint8_t> again = last_answer_;
        const Answer a{again[2], {again.begin() + 3, again.end() - 2}};
        // Passes the original command and request, not the repeat request, so that the log
        // describes and masks the answer by the right layout.
        answer(last_command_, last_request_, a, false, line, ", repeated");
        return;
    }
    const Outcome outcome = reader_.handle(command, data);
    last_command_ = command;
    last_request_ = data;
    if (const std::string note = reader_.take_note(); !note.empty()) log("--", {}, note);
    answer(command, data, outcome.answer, true, line, "");
    // Only requests the Reader handled count here, not repeats or resend requests. The card leaves
    // after the answer is sent, so that request still saw it.
    if (++answered_ == remove_after_) {
        reader_.card_remove();
        log("--", {}, "card removed after " + std::to_string(answered_) + " answered requests");
    }
    // The switch must follow the sending: the host expects this answer at the old speed.
    if (outcome.speed_after != 0) {
        reader_.set_speed(outcome.speed_after);
        line.set_speed(outcome.speed_after);
        log("--", {}, "reader now at " + std::to_string(outcome.speed_after) + " bps");
    }
}

void Session::answer(uint8_t command, std::span<const uint8_t> request, const Answer& a, bool store, Line& line,
                     const std::string& note) {
    std::vector<uint8_t> frame = frame_build(a.status, a.data);
    // Stored before noise and BCC damage are applied, so a repeat starts from the intact frame.
    if (store) last_answer_ = frame;
    std::string meaning = command == kRetryCode && a.status == kRetryCode
                              ? std::string("status E0")
                              : Reader::describe_answer(command, request, a);
    meaning += note;
    std::vector<uint8_t> out;
    // Unlike the other faults, noise is not counted down: it precedes each answer for as long as
    // faulty() holds.
    if (faulty() && faults_.noise > 0) {
        out.reserve(faults_.noise + frame.size());
        for (uint32_t i = 0; i < faults_.noise; ++i) {
            uint8_t b = noise_.next_byte();
            // Noise never holds the start byte: the host would take it for
            // the beginning of the answer.
            if (b == kStartByte) b = static_cast<uint8_t>(~b);
            out.push_back(b);
        }
        meaning += ", after " + std::to_string(faults_.noise) + " noise bytes";
    }
    if (faulty() && faults_.bad_bcc > 0) {
        --faults_.bad_bcc;
        // The BCC is the last byte but one; 3A, for example, goes out as C5.
        frame[frame.size() - 2] ^= kBccDamage;
        meaning += fault_note("injected bad BCC", faults_.bad_bcc);
    }
    // Noise shifts the data within the logged bytes: with 4 noise bytes the masked ranges start 4
    // further on.
    const std::size_t data_at = out.size() + kDataOffset;
    out.insert(out.end(), frame.begin(), frame.end());
    log("tx", out, meaning, Reader::answer_secrets(command, request, a.data.size()), data_at);
    line.send(out);
}

void Session::log(const char* direction, std::span<const uint8_t> bytes, const std::string& meaning,
                  const std::vector<Reader::ByteRange>& secrets, std::size_t data_at) {
    if (!log_) return;
    std::string text = direction;
    if (!bytes.empty()) text += " " + hex_text(bytes);
    // Each byte is three characters of the text: a space and two digits.
    for (const Reader::ByteRange& r : secrets)
        for (std::size_t i = data_at + r.offset; i < data_at + r.offset + r.count && i < bytes.size(); ++i)
            text.replace(std::strlen(direction) + 3 * i + 1, 2, "**");
    text += " | " + meaning;
    log_(text);
}

// Does nothing when no bytes were dropped, so receive can call it for every byte. Clearing the
// count gives one log line per run, or per chunk when a run spans several.
void Session::flush_dropped() {
    if (dropped_ == 0) return;
    log("--", {},
        std::to_string(dropped_) + " bytes at " + std::to_string(dropped_speed_) + " bps not understood (reader at " +
            std::to_string(reader_.speed()) + " bps)");
    dropped_ = 0;
}

}  // namespace sim
