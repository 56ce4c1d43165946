// A reader behind the unit tests' scripted port: the simulator's reader and
// its frame session answer every frame the library writes, at the speed
// the reader is set to, so that the workbench's jobs and routes run
// against a card as they would against icrw-sim.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fixture.h"
#include "sim/card.h"
#include "sim/reader.h"
#include "sim/session.h"

namespace icrw::ui {

class SimReader {
public:
    explicit SimReader(sim::ReaderOptions options = {}, sim::Card card = sim::card_default())
        : reader_(card, options), session_(reader_, {}) {}

    // The answer to one frame, sent at `speed`.
    icrw::testing::Bytes answer(const icrw::testing::Bytes& frame, int32_t speed) {
        Collected line;
        session_.receive(frame, speed, line);
        return line.bytes;
    }

    const sim::Card& card() const { return reader_.card(); }

    // Field control, on the thread that the frames come from.
    void remove() { reader_.card_remove(); }
    void present() {
        const sim::Card card = reader_.card();
        reader_.card_insert(card);
    }

    // Makes `script` answer through a reader shared with the caller.
    static std::shared_ptr<SimReader> behind(icrw::testing::Script& script, sim::ReaderOptions options = {}) {
        auto reader = std::make_shared<SimReader>(options);
        script.responder = [reader](const icrw::testing::Bytes& frame, int32_t speed) {
            return reader->answer(frame, speed);
        };
        return reader;
    }

private:
    struct Collected : sim::Line {
        void send(std::span<const uint8_t> out) override { bytes.insert(bytes.end(), out.begin(), out.end()); }
        void set_speed(int32_t) override {}
        icrw::testing::Bytes bytes;
    };

    sim::Reader reader_;
    sim::Session session_;
};

// How many of the frames written carry `command`.
inline int frames_of(const icrw::testing::Script& script, uint8_t command) {
    int n = 0;
    for (const icrw::testing::Bytes& frame : script.written)
        if (frame.size() > 2 && frame[2] == command) ++n;
    return n;
}

}  // namespace icrw::ui
