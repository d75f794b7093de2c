// The binding's checks of the caller's stack, which raise Python's RecursionError when too little
// is left: a call checks as it starts, and the binding's own recursion over a nested value, which
// runs on the caller's stack with the interpreter lock held, checks at each level. The stacks and
// their bounds, which know nothing of Python, are thread_stacks.h's.
#pragma once

#include <cstddef>

#include "python/thread_stacks.h"

namespace tyx::py {

// What the calling thread's own stack must have left when a call starts: the binding binds its
// arguments and builds its results on that stack, with the interpreter lock held, before any
// of its recursive readers checks for itself.
#if defined(TYX_ADDRESS_SANITIZER)
inline constexpr std::size_t MIN_CALLER_STACK = std::size_t{256} << 10;
#else
inline constexpr std::size_t MIN_CALLER_STACK = std::size_t{64} << 10;
#endif

// What one level of the binding's own recursion over a nested value may take of the caller's
// stack: its frames, and the interpreter's calls made at that level (isinstance against an
// abstract class, a Mapping's items(), a Sequence's __getitem__), which return before the next
// level starts.
#if defined(TYX_ADDRESS_SANITIZER)
inline constexpr std::size_t LEVEL_STACK_RESERVE = std::size_t{64} << 10;
#else
inline constexpr std::size_t LEVEL_STACK_RESERVE = std::size_t{16} << 10;
#endif

// Whether the calling thread has MIN_CALLER_STACK of its stack left to start a call: false with
// RecursionError set when it has not. Asked by every call that may fail, once its record is made,
// with the interpreter lock held.
bool caller_has_stack_to_start();

// The error of a call whose thread has too little stack left: RecursionError, set.
void raise_stack_exhausted();

}  // namespace tyx::py
