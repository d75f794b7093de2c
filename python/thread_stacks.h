// The stacks a calling thread's work runs on: the thread's own, whose bounds tell how much room is
// left below a frame, and the core stack the extension maps for it. The core's work runs where
// the calling thread's own stack is known to hold all it may need, and on a stack of the
// extension's own otherwise, so that the outcome of a call never depends on the thread that makes
// it. Nothing here knows of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TYX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TYX_ADDRESS_SANITIZER 1
#endif
#endif

namespace tyx::py {

// The stack the core's work may need. The deepest input within every limit, 1024 render levels
// with a source map at the end of a chain of 64 included modules, needs 2.3 MiB of it in a
// release build and 14 MiB under the address sanitizer, whose frames are several times larger.
// A thread created with this much of its own stack left (threads of the usual 8 MiB) runs the
// work where it is. Any other thread, and the main thread, whose stack grows under a limit the
// process may lower at any moment, gets a stack of this size, committed only as deep as a call
// reaches, so the headroom costs address space only.
#if defined(TYX_ADDRESS_SANITIZER)
inline constexpr std::size_t CORE_STACK_SIZE = std::size_t{64} << 20;
#else
inline constexpr std::size_t CORE_STACK_SIZE = std::size_t{6} << 20;
#endif

// How much of the main thread's stack, from its top, a check counts on whatever RLIMIT_STACK the
// process sets, so that an ordinary call never asks for the limit: a check made deeper reads the
// current limit once per recursion. The top is the end of the stack's mapping, above the
// arguments, the environment and the auxiliary vector, since the kernel counts the limit from
// there. A limit lowered below this after the process's first call, which is the import, is not
// supported.
inline constexpr std::size_t MAIN_STACK_COUNTED_ON = std::size_t{1} << 20;

// How much of a stack whose bounds cannot be established a call counts on below the frame of the
// outermost of the calls in progress on it: a stack the program made itself (with makecontext, or
// a coroutine library's), or a thread that its library cannot describe. CPython, too, assumes a
// fixed size below the current frame there. Half as much again as what the binding needs to start
// a call (MIN_CALLER_STACK), so that an ordinary call and a value nested a few dozen levels get
// their results, and small enough that a recursion that calls back in is refused within the
// 128 KiB that coroutine libraries commonly give such stacks, with room left for what runs above
// the call. The sanitizers' frames are several times larger, and so is what they count on.
#if defined(TYX_ADDRESS_SANITIZER)
inline constexpr std::size_t STACK_ASSUMED_BELOW_ENTRY = std::size_t{1} << 20;
#else
inline constexpr std::size_t STACK_ASSUMED_BELOW_ENTRY = std::size_t{96} << 10;
#endif

// Where a call whose entry point's frame is `entry_frame` counts STACK_ASSUMED_BELOW_ENTRY from,
// for its record (see call_record.h); asked first in every call, outside any try block, so nothing
// it does throws. It reads the bounds of the thread's own stack on the thread's first call. A call
// whose frame lies off that stack, on one whose bounds are unknown, counts from its own frame,
// unless the innermost call in progress counts from a frame above it, which lies on the same stack
// as far as can be told; a call on the thread's own stack keeps the innermost call's frame, for the
// calls it makes in turn. A frame on another stack of unknown bounds mapped below that frame
// cannot be told from a deeper one on the same stack: it counts from there too, and is refused
// once it lies further below than the budget, which is the safe reading.
std::uintptr_t budget_frame_for_call(const void* entry_frame) noexcept;

// Whether the calling thread's stack has a given number of bytes left below the frame that asks,
// for a recursion run with the interpreter lock held: made once, asked at each level.
class CallerStackRoom {
  public:
    // Reads the bounds that the thread's first call read.
    explicit CallerStackRoom(std::size_t bytes);

    // True when the stack the asking frame lies on has `bytes` left below it: the thread's own
    // stack by its bounds, any other by STACK_ASSUMED_BELOW_ENTRY below the innermost call's
    // budget frame. False when nothing tells. Always inlined, so that __builtin_frame_address(0)
    // reads the frame of the function the call is written in, the level that asks, and a level's
    // check costs no call; moved out of line, into a helper, it would read a frame of its own.
    [[gnu::always_inline]] bool left() const {
        return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - certain_ <=
                   above_certain_ ||
               left_below_certain();
    }

  private:
    bool left_below_certain() const;

    std::size_t bytes_;
    // A frame from this address up to the top of the thread's own stack, `above_certain_` bytes
    // higher, has `bytes_` below it whatever the stack's limit; both 0 when no frame does.
    std::uintptr_t certain_ = 0;
    std::uintptr_t above_certain_ = 0;
    // For the main thread, the lowest address its current limit lets the stack reach, read the
    // first time a frame below `certain_` asks; 0 until then.
    mutable std::uintptr_t limit_low_ = 0;
};

namespace thread_stacks_internal {

// The top of the main thread's stack, where the kernel ends the stack's mapping: the first page
// boundary above the program's name, which it places there under a pointer-sized zero. 0 when
// the kernel did not give the name.
std::uintptr_t main_stack_top();

// Runs `entry(argument)` where the stack holds CORE_STACK_SIZE: in place when the calling frame
// lies on a created thread's own stack with that much left below it, on the thread's core stack
// otherwise, and on a stack mapped for the call alone when the core stack is already in use
// further up, by the work that makes this call. `entry` lets no exception escape. False, without
// running it, when no stack can be mapped.
bool try_call_with_sufficient_stack(void (*entry)(void*), void* argument);

}  // namespace thread_stacks_internal

// What work run by run_with_sufficient_stack ended with: its value or its exception.
template <class Value>
struct WorkOutcome {
    std::optional<Value> value;
    std::exception_ptr failure;

    // The value; the work's exception is thrown again here.
    Value take() && {
        if (failure) std::rethrow_exception(std::move(failure));
        return std::move(*value);
    }
};

// Runs `work` where the stack holds CORE_STACK_SIZE (see try_call_with_sufficient_stack) and
// returns how it ended; throws nothing itself, and a stack that cannot be mapped ends it with
// bad_alloc. An exception of the work never unwinds across a switch of stacks: it is caught where
// the work ran and kept in the outcome. `work` touches no Python object, as the core's work, or
// the binding's walks over a nested JSON value that run with the interpreter lock held, which
// take more stack than a small thread has under the sanitizers. The work may itself call this:
// a nested call never enters a stack that is in use.
template <class Work>
auto run_with_sufficient_stack(Work&& work) {
    using Outcome = WorkOutcome<decltype(work())>;
    Outcome outcome;
    struct Call {
        std::remove_reference_t<Work>& work;
        Outcome& outcome;

        static void run(void* self) noexcept {
            Call& call = *static_cast<Call*>(self);
            try {
                call.outcome.value.emplace(call.work());
            } catch (...) {
                call.outcome.failure = std::current_exception();
            }
        }
    } call{work, outcome};
    if (!thread_stacks_internal::try_call_with_sufficient_stack(&Call::run, &call)) {
        outcome.failure = std::make_exception_ptr(std::bad_alloc());
    }
    return outcome;
}

}  // namespace tyx::py
