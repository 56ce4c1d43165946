// The calling thread's record in its platform room: made with its load-time
// values on the thread's first use, which the room's zero fill (a `made`
// flag of false) tells apart.
#include "core/thread_record.h"

#include <new>
#include <type_traits>

#include "platform/threads.h"

namespace icrw {

namespace {
struct Slot {
    bool made;
    ThreadRecord record;
};
static_assert(sizeof(Slot) <= kThreadRoomSize && alignof(Slot) <= 8, "core's record outgrew the thread room");
// The room is released without a destructor call.
static_assert(std::is_trivially_destructible_v<Slot>);
}  // namespace

ThreadRecord& thread_record() {
    unsigned char* room = thread_state().room;
    // A zero-filled room holds a Slot whose flag is false (an implicit-
    // lifetime type in bytes of storage).
    auto* slot = std::launder(reinterpret_cast<Slot*>(room));
    if (!slot->made) slot = new (room) Slot{true, ThreadRecord{}};
    return slot->record;
}

}  // namespace icrw
