// The card watch of the workbench (card_watch.h).
#include "ui/card_watch.h"

#include <array>

#include "icrw/icrw_ext.h"

namespace icrw::ui {

namespace {
constexpr std::size_t kSerialTextSize = 11;
}  // namespace

bool CardWatch::step(int32_t slice_ms) {
    bool present = false;
    {
        const std::lock_guard lock(mutex_);
        present = state_.present;
    }
    std::array<char, kSerialTextSize> serial{};
    const int32_t result =
        present ? icrw_wait_removal(slice_ms, serial.data()) : icrw_wait_card(slice_ms, serial.data());
    switch (result) {
        case ICRW_WAIT_TIMEOUT:
        case ICRW_WAIT_CANCELLED: return true;
        case 0: publish(!present, present ? "" : serial.data()); return true;
        case ICRW_WAIT_OTHER_CARD:
            // A swap: the card that left, then the one in its place.
            publish(false, "");
            publish(true, serial.data());
            return true;
        default: return false;
    }
}

void CardWatch::publish(bool present, const std::string& serial) {
    {
        const std::lock_guard lock(mutex_);
        ++state_.number;
        state_.present = present;
        state_.serial = serial;
    }
    changed_.notify_all();
}

CardWatch::State CardWatch::after(uint64_t number, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return stopping_ || state_.number > number; });
    return state_;
}

void CardWatch::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

}  // namespace icrw::ui
