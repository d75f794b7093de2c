// The one record of each call of an entry point in progress on a thread. A thread's calls need not
// finish in the order they began: a greenlet or a coroutine of the program's own may suspend one
// call inside a callback and finish one entered later first. So a thread keeps its records in the
// order their calls were entered, and a call that returns while a later one is in progress leaves
// its record there, marked, until every later one has returned or the marked records are removed
// together: the innermost call is the most recently entered of those in progress, and no record
// of a call that returned is read. Nothing here knows of Python: the interpreter's facts are kept
// as the binding gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tyx::py {

// A thread's array of plain items, grown by doubling and given back to the allocator whenever it
// is empty, so that a thread that ends keeps nothing. Nothing to destroy: glibc destroys the main
// thread's thread_local objects before the exit handlers run, which may still make calls.
template <class Item>
struct ThreadArray {
    Item* items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;

    // False, with nothing appended, when memory has run out.
    bool push(const Item& item) noexcept {
        if (count == capacity) {
            const std::size_t larger = capacity == 0 ? 8 : 2 * capacity;
            void* grown = std::realloc(static_cast<void*>(items), larger * sizeof(Item));
            if (grown == nullptr) return false;
            items = static_cast<Item*>(grown);
            capacity = larger;
        }
        items[count++] = item;
        return true;
    }

    Item& last() { return items[count - 1]; }

    void pop() noexcept {
        if (--count > 0) return;
        std::free(items);
        *this = ThreadArray();
    }
};

// What one call was entered with.
struct CallRecord {
    // The call's place in the order the thread's calls were entered, from 1; 0 for no call.
    std::uint64_t serial = 0;
    // The frame from which a call off the thread's own stack counts the budget of a stack whose
    // bounds are unknown (see budget_frame_for_call); 0 for none.
    std::uintptr_t budget_frame = 0;
    // The interpreter's thread state that held the lock, and its id, which no later state shares
    // as it may share the address of one that was freed.
    const void* thread_state = nullptr;
    std::uint64_t thread_state_id = 0;
    bool entered_while_finalizing = false;
    // The C++ exceptions already in flight, which unwind frames outside the extension: an
    // embedding's destructor may run Python while its own exception unwinds.
    int exceptions_in_flight = 0;
};

// The record of the calling thread's innermost call, or one of zeros when no call is in progress;
// valid until a call of the thread begins or ends.
const CallRecord& innermost_call() noexcept;

// Whether a call in progress on the calling thread was entered with the thread state at
// `thread_state` whose id is `thread_state_id`; the innermost call is asked first.
bool entered_with(const void* thread_state, std::uint64_t thread_state_id) noexcept;

// The serial of the call most recently entered on the calling thread, returned or not.
std::uint64_t latest_call_serial() noexcept;

// Keeps a call's record among its thread's while it lives, in the frame of the call's entry point.
class RecordedCall {
  public:
    // Records the call, with the next serial; it goes unrecorded when memory has run out.
    explicit RecordedCall(CallRecord record) noexcept;
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;
    ~RecordedCall();

    bool recorded() const { return serial_ != 0; }
    std::uint64_t serial() const { return serial_; }

  private:
    std::uint64_t serial_ = 0;
};

}  // namespace tyx::py
