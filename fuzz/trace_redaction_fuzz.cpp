// Fuzz target: no key read from a sector trailer reaches the trace,
// whatever the line does to the answers.
//
// The input draws two random keys and the rest of a trailer, then builds
// what the line delivers for each request of a few trailer reads, from the
// genuine answer mutated at random: a damaged LEN, BCC or end byte, bytes
// changed or inserted, stray start bytes, noise of up to 4096 bytes, status
// answers (resends among them), and answers cut anywhere whose rest comes
// with the next request, as a paced line delivers it after the library's
// purge. With tracing on, trailer reads run until the deliveries are used
// up; then the trace file is searched for any two consecutive bytes of
// either key, which must never be there.
//
// Keys are drawn from A0..DF: no 00, FF, 60 or 03 byte, nor any byte that
// the records of these exchanges show legitimately (the marks, the read
// requests, the repeat request 60 01 E0 81 03, and the LEN 01 or 11 of a
// validated answer), so a pair found is a pair that came from a key.
//
// Input: 12 key bytes, 4 bytes of access bits and general purpose byte, a
// byte choosing key mode and sector, then operations: an operation byte and
// the bytes it takes (see add_operation).
//
// An input whose first byte has its top bit set (key bytes use only the
// low six) checks sequences of exchanges instead (run_sequence): a reader
// that answers every request in order, as a real one does, over a line
// that holds answers back past the read deadline, loses requests, cuts
// answers, damages them or puts noise before them, while trailer reads
// alternate with any other command. Every request gets one answer at most,
// in order: a line that duplicates answers is one no host can tell apart. Besides the trace, no call that succeeds may return an answer
// that belongs to another request: every answer carries its call's number.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "fuzz_support.h"
#include "icrw/icrw.h"

using namespace icrw::fuzz;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kKeySize = 6;
constexpr std::size_t kMaxNoise = 4096;
constexpr std::size_t kMaxDeliveries = 64;
constexpr int kMaxReads = 8;  // trailer reads per input

uint8_t key_byte(uint8_t b) { return static_cast<uint8_t>(0xA0 + (b & 0x3F)); }

Bytes with_bcc_and_end(Bytes body) {
    uint8_t bcc = 0;
    for (uint8_t b : body) bcc ^= b;
    body.push_back(bcc);
    body.push_back(0x03);
    return body;
}

struct Trailer {
    Bytes key_a, key_b;
    Bytes answer;  // 60 11 01, key A, access bits and GPB, key B, BCC, 03
};

Trailer read_trailer(Input& in) {
    Trailer t;
    for (std::size_t i = 0; i < kKeySize; ++i) t.key_a.push_back(key_byte(in.byte()));
    for (std::size_t i = 0; i < kKeySize; ++i) t.key_b.push_back(key_byte(in.byte()));
    Bytes body = {0x60, 0x11, 0x01};
    body.insert(body.end(), t.key_a.begin(), t.key_a.end());
    for (int i = 0; i < 4; ++i) body.push_back(in.byte());
    body.insert(body.end(), t.key_b.begin(), t.key_b.end());
    t.answer = with_bcc_and_end(body);
    return t;
}

// What the line delivers after each request, built operation by operation.
class Deliveries {
public:
    explicit Deliveries(const Trailer& trailer) : trailer_(trailer) {}

    void add_operation(Input& in) {
        Bytes answer = trailer_.answer;
        switch (in.byte() % 11) {
            case 0: break;                                                      // the genuine answer
            case 1: answer[1] = in.byte(); break;                               // LEN
            case 2: answer.back() = in.byte(); break;                           // end byte
            case 3: answer[answer.size() - 2] = in.byte(); break;               // BCC
            case 4: {                                                           // a byte changed
                const std::size_t at = in.byte() % answer.size();
                answer[at] = in.byte();
                break;
            }
            case 5: {                                                           // a byte inserted
                const std::size_t at = in.byte() % (answer.size() + 1);
                answer.insert(answer.begin() + static_cast<std::ptrdiff_t>(at), in.byte());
                break;
            }
            case 6: answer.assign(1 + in.byte() % 4, 0x60); break;             // stray start bytes
            case 7: answer = noise(in); break;
            case 8: answer = with_bcc_and_end({0x60, 0x01, in.byte()}); break;  // a status answer
            case 9: {                                                           // cut: the rest comes next time
                const std::size_t at = in.byte() % answer.size();
                rest_.assign(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.end());
                answer.resize(at);
                append(answer);
                next();
                return;
            }
            case 10: next(); return;                                            // the next request's delivery
        }
        append(answer);
    }

    // The delivery for the next request written; empty (silence) once all
    // are used.
    Bytes take() { return taken_ < list_.size() ? list_[taken_++] : Bytes(); }
    bool used_up() const { return taken_ >= list_.size(); }
    std::size_t count() const { return list_.size(); }

private:
    // Up to 4096 bytes, pseudo-random from a seed, with start and end
    // bytes as frequent as the input asks.
    static Bytes noise(Input& in) {
        const std::size_t n = in.uint16() % (kMaxNoise + 1);
        uint32_t state = 0x9E3779B9u ^ in.uint16();
        const uint8_t frame_bytes = in.byte();
        Bytes out(n);
        for (uint8_t& b : out) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const uint8_t pick = static_cast<uint8_t>(state >> 24);
            b = pick < frame_bytes / 2 ? 0x60 : pick < frame_bytes ? 0x03 : static_cast<uint8_t>(state);
        }
        return out;
    }

    void append(const Bytes& bytes) {
        if (list_.empty()) list_.emplace_back();
        list_.back().insert(list_.back().end(), bytes.begin(), bytes.end());
    }
    void next() {
        if (list_.size() >= kMaxDeliveries) return;
        list_.emplace_back(std::move(rest_));
        rest_.clear();
    }

    const Trailer& trailer_;
    std::vector<Bytes> list_;
    Bytes rest_;
    std::size_t taken_ = 0;
};

// A port whose line delivers the next delivery after each frame written;
// a purge discards what is left of it, as the library's purge does.
class DeliveryPort final : public icrw::SerialPort {
public:
    explicit DeliveryPort(Deliveries& deliveries) : deliveries_(deliveries) {}
    bool set_queue_sizes(std::size_t, std::size_t) override { return true; }
    bool read_line_settings(icrw::LineSettings&) override { return true; }
    bool write_line_settings(const icrw::LineSettings&) override { return true; }
    bool set_timeouts(const icrw::Timeouts&) override { return true; }
    void purge(icrw::PurgeScope) override { readable_.clear(); next_ = 0; }
    std::size_t write(const uint8_t* data, std::size_t n) override {
        check_frame(data, n);
        readable_ = deliveries_.take();
        next_ = 0;
        return n;
    }
    std::size_t read_byte(uint8_t& byte) override {
        if (next_ >= readable_.size()) return 0;
        byte = readable_[next_++];
        return 1;
    }
    bool close() override { return true; }

private:
    Deliveries& deliveries_;
    Bytes readable_;
    std::size_t next_ = 0;
};

Bytes read_file(const char* path) {
    Bytes bytes;
    if (std::FILE* f = std::fopen(path, "rb")) {
        uint8_t chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

bool holds_pair_of(const Bytes& file, const Bytes& key) {
    for (std::size_t i = 0; i + 1 < file.size(); ++i)
        for (std::size_t k = 0; k + 1 < key.size(); ++k)
            if (file[i] == key[k] && file[i + 1] == key[k + 1]) return true;
    return false;
}

// ---- sequences of exchanges -------------------------------------------------

// The reader: answers each request in order, the repeat request with its
// last answer again. Every answer carries the number of the call it was
// made in (0x10..0x4F, outside the key alphabet): in the data of a block,
// in a trailer's general purpose byte, in the reader information.
class OrderedReader {
public:
    explicit OrderedReader(const Trailer& trailer) : trailer_(trailer) {}
    // A request the reader never got: its last answer stays the one before.
    void forget_last() { last_ = previous_; }
    void set_call(int call) { tag_ = static_cast<uint8_t>(0x10 + call % 0x40); }
    uint8_t tag() const { return tag_; }

    Bytes answer(const uint8_t* frame, std::size_t n) {
        const uint8_t code = n > 2 ? frame[2] : 0;
        previous_ = last_;
        if (code == 0xE0) return last_;
        Bytes body;
        if (code == 0x32 && n > 4 && frame[4] % 4 == 3) {
            body.assign(trailer_.answer.begin(), trailer_.answer.end() - 2);
            body[3 + 6 + 3] = tag_;  // the general purpose byte
        } else if (code == 0x32) {
            body = {0x60, 0x11, 0x01};
            for (int i = 0; i < 16; ++i) body.push_back(tag_);
        } else if (code == 0x3E) {
            body = {0x60, 0x07, 0x01, tag_, tag_, tag_, tag_, tag_, tag_};
        } else {
            body = {0x60, 0x01, 0x01};
        }
        last_ = with_bcc_and_end(body);
        return last_;
    }

private:
    const Trailer& trailer_;
    Bytes last_, previous_;
    uint8_t tag_ = 0x10;
};

// The line: what the reader sent travels in order; at each request the
// input decides how much of it has arrived. A purge drops only what has
// arrived, never what is still on its way.
class OrderedLinePort final : public icrw::SerialPort {
public:
    OrderedLinePort(OrderedReader& reader, Input& in) : reader_(reader), in_(in) {}
    bool set_queue_sizes(std::size_t, std::size_t) override { return true; }
    bool read_line_settings(icrw::LineSettings&) override { return true; }
    bool write_line_settings(const icrw::LineSettings&) override { return true; }
    bool set_timeouts(const icrw::Timeouts&) override { return true; }
    void purge(icrw::PurgeScope) override { arrived_.clear(); }
    std::size_t write(const uint8_t* data, std::size_t n) override {
        check_frame(data, n);
        Bytes answer = reader_.answer(data, n);
        const uint8_t fault = in_.byte();
        switch (fault % 8) {
            case 0: case 1: case 2: send(answer); arrive(0); break;  // on time
            case 3: send(answer); break;                            // held past the deadline
            case 4: reader_.forget_last(); break;                   // the request was lost: no answer
            case 5: send(answer); arrive(1 + in_.byte() % answer.size()); break;  // cut: the rest later
            case 6: {                                                 // noise first
                const std::size_t count = in_.byte() % 64;
                // Below A0: noise never holds a key byte of its own.
                for (std::size_t i = 0; i < count; ++i) flight_.push_back(in_.byte() & 0x7F);
                send(answer);
                arrive(0);
                break;
            }
            case 7: {                                                 // a byte damaged
                answer[in_.byte() % answer.size()] ^= static_cast<uint8_t>(1 + in_.byte() % 255);
                send(answer);
                arrive(0);
                break;
            }
        }
        return n;
    }
    std::size_t read_byte(uint8_t& byte) override {
        if (arrived_.empty()) return 0;
        byte = arrived_.front();
        arrived_.pop_front();
        return 1;
    }
    bool close() override { return true; }

private:
    void send(const Bytes& bytes) { flight_.insert(flight_.end(), bytes.begin(), bytes.end()); }
    // Everything on its way arrives but its last `keep_back` bytes.
    void arrive(std::size_t keep_back) {
        while (flight_.size() > keep_back) {
            arrived_.push_back(flight_.front());
            flight_.pop_front();
        }
    }

    OrderedReader& reader_;
    Input& in_;
    std::deque<uint8_t> flight_, arrived_;
};

constexpr int kMaxCalls = 24;

// Whether a successful call's hex text names its own call in every byte
// of `n`, from `from` on.
bool hex_tagged(const char* text, std::size_t from, std::size_t n, uint8_t tag) {
    char want[3];
    std::snprintf(want, sizeof want, "%02X", tag);
    for (std::size_t i = from; i < from + n; ++i)
        if (std::strncmp(text + 2 * i, want, 2) != 0) return false;
    return true;
}

// One call chosen by the input, with the check of what it returned.
void sequence_call(Input& in, OrderedReader& reader, const Trailer& trailer) {
    const uint8_t choice = in.byte();
    const int32_t sector = choice >> 3 & 15;
    const uint8_t tag = reader.tag();
    switch (choice % 6) {
        case 0: case 1: {  // a trailer read
            char text[33] = {};
            const int32_t r = readblock_h(0, 4 * sector + 3, text);
            check_result(r);
            if (r == 0) check(hex_tagged(text, 9, 1, tag), "a trailer read returns its own answer");
            break;
        }
        case 2: {  // a data block, hex form
            char text[33] = {};
            const int32_t r = readblock_h(0, 4 * sector + in.byte() % 3, text);
            check_result(r);
            if (r == 0) check(hex_tagged(text, 0, 16, tag), "a block read returns its own answer");
            break;
        }
        case 3: {  // a data block, byte form
            unsigned char bytes[17] = {};
            const int32_t r = readblock(0, 4 * sector + in.byte() % 3, bytes);
            check_result(r);
            if (r == 0)
                for (int i = 0; i < 16; ++i) check(bytes[i] == tag, "a block read returns its own answer");
            break;
        }
        case 4: {  // the reader information
            unsigned char info[7] = {};
            const int32_t r = getreaderinfo(info);
            check_result(r);
            if (r == 0)
                for (int i = 0; i < 6; ++i) check(info[i] == tag, "the reader information is its own answer");
            break;
        }
        case 5: {  // a command answered by its status alone, with a key in its request
            char key[13];
            for (std::size_t i = 0; i < kKeySize; ++i) std::snprintf(key + 2 * i, 3, "%02X", trailer.key_a[i]);
            check_result(loadkey_h(0, sector, key));
            break;
        }
    }
    check_counters_clear();
}

void run_sequence(Input& in) {
    const Trailer trailer = read_trailer(in);
    OrderedReader reader(trailer);
    icrw::context_reset_for_tests();
    icrw::context().port = std::make_unique<OrderedLinePort>(reader, in);
    check(enterdebug(trace_path(), 1) == 0, "the trace opens in the private folder");
    for (int call = 0; call < kMaxCalls && !in.empty(); ++call) {
        reader.set_call(call);
        sequence_call(in, reader, trailer);
    }
    enterdebug(nullptr, 0);
    const Bytes file = read_file(trace_path());
    check(!holds_pair_of(file, trailer.key_a), "no two consecutive bytes of key A reach the trace");
    check(!holds_pair_of(file, trailer.key_b), "no two consecutive bytes of key B reach the trace");
    icrw::context_reset_for_tests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 0 && (data[0] & 0x80) != 0) {
        Input in(data, size);
        run_sequence(in);
        return 0;
    }
    Input in(data, size);
    const Trailer trailer = read_trailer(in);
    const uint8_t choice = in.byte();
    const int32_t mode = choice >> 4 & 1, sector = choice % 16;
    Deliveries deliveries(trailer);
    while (!in.empty()) deliveries.add_operation(in);

    icrw::context_reset_for_tests();
    icrw::context().port = std::make_unique<DeliveryPort>(deliveries);
    check(enterdebug(trace_path(), 1) == 0, "the trace opens in the private folder");
    for (int i = 0; i < kMaxReads && (i == 0 || !deliveries.used_up()); ++i) {
        char text[33];
        unsigned char bytes[17];
        check_result(i % 2 == 0 ? readblock_h(mode, 4 * sector + 3, text) : readblock(mode, 4 * sector + 3, bytes));
        check_counters_clear();
    }
    enterdebug(nullptr, 0);
    const Bytes file = read_file(trace_path());
    check(!holds_pair_of(file, trailer.key_a), "no two consecutive bytes of key A reach the trace");
    check(!holds_pair_of(file, trailer.key_b), "no two consecutive bytes of key B reach the trace");
    icrw::context_reset_for_tests();
    return 0;
}
