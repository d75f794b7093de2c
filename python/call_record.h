// The one record of each call of an entry point in progress on a thread, and the rule by which a
// thread's calls are told apart when they finish in another order than they began. Nothing here
// knows of Python: the interpreter's facts are kept as the binding gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tyx::py {

// One of a thread's arrays of plain items, which grows by doubling and is given back to the
// allocator whenever it is empty, so that a thread that ends keeps nothing. Nothing to destroy:
// glibc destroys the main thread's thread_local objects before the exit handlers run, which may
// still make calls.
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
    // The call's place among the thread's calls in the order they were entered, from 1; 0 in the
    // record that stands for no call.
    std::uint64_t serial = 0;
    // The frame from which a call off the thread's own stack counts the budget of a stack whose
    // bounds are unknown (see budget_frame_for_call); 0 for none.
    std::uintptr_t budget_frame = 0;
    // The interpreter's thread state that held the lock, compared by address only.
    const void* thread_state = nullptr;
    // Whether the interpreter was finalizing.
    bool entered_while_finalizing = false;
    // The C++ exceptions already in flight, which unwind frames outside the extension: an
    // embedding's destructor may run Python while its own exception unwinds.
    int exceptions_in_flight = 0;
};

// A thread's calls need not finish in the order they began: a greenlet or a coroutine of the
// program's own may suspend one call inside a callback and finish one entered later first. So
// the thread keeps the records of its calls in the order they were entered, and a call that
// returns while a later one is still in progress leaves its record there, marked, until every
// later one has returned. The innermost call is the most recently entered of those still in
// progress, and only records of calls in progress are ever read.

// The record of the calling thread's innermost call, or a record of zeros when none is in
// progress. Valid until the thread's next call begins or ends.
const CallRecord& innermost_call() noexcept;

// The serial of the call most recently entered on the calling thread, whether it has returned or
// not; it only grows.
std::uint64_t latest_call_serial() noexcept;

// Keeps a call's record among its thread's for as long as the object lives, in the frame of the
// call's entry point.
class RecordedCall {
  public:
    // Records the call, given its record without a serial; the call goes unrecorded when the
    // memory for its record has run out (see recorded()).
    explicit RecordedCall(CallRecord record) noexcept;
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;
    ~RecordedCall();

    bool recorded() const { return serial_ != 0; }
    // The call's serial; 0 when it went unrecorded.
    std::uint64_t serial() const { return serial_; }

  private:
    std::size_t index_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace tyx::py
