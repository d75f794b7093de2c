#include "python/thread_stacks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "python/call_record.h"

// The switch to a mapped stack is a few instructions of assembly where it is written for the
// architecture, and glibc's contexts elsewhere; a build may choose the contexts everywhere, so
// that the switch other architectures take is tested here too.
#if !defined(__x86_64__) && !defined(__aarch64__) && !defined(TYX_PORTABLE_STACK_SWITCH)
#define TYX_PORTABLE_STACK_SWITCH 1
#endif

#if defined(TYX_PORTABLE_STACK_SWITCH)
#include <ucontext.h>
#endif

#if defined(TYX_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif

// Where the main thread's stack began, below the program's arguments: glibc's, exported by its
// dynamic linker.
extern "C" void* __libc_stack_end;

namespace tyx::py {
namespace {

// The top of a mapped stack, where an ordinary call does all its work, committed when the stack
// is mapped: one request commits its pages for a fraction of what faulting them in one by one
// costs.
constexpr std::size_t COMMITTED_TOP = std::size_t{32} << 10;

// How many pages Linux keeps free, by default, between a stack that grows on demand and the
// mapping below it.
constexpr std::uintptr_t STACK_GUARD_GAP_PAGES = 256;

// One stack of CORE_STACK_SIZE: an anonymous mapping committed only as deep as it is used, with
// an inaccessible guard page below it, so that an overflow faults instead of writing over other
// memory. Trivially destructible, so that a thread's state can hold one (see CallingThread): it is
// unmapped only by unmap().
class StackMapping {
  public:
    bool mapped() const { return mapping_ != nullptr; }

    // False when the address space has no room for it.
    bool map() {
        long page = sysconf(_SC_PAGESIZE);
        std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
        void* mapping = mmap(nullptr, guard + CORE_STACK_SIZE, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) return false;
        if (mprotect(mapping, guard, PROT_NONE) != 0) {
            munmap(mapping, guard + CORE_STACK_SIZE);
            return false;
        }
        mapping_ = static_cast<char*>(mapping);
        guard_ = guard;
#if defined(MADV_POPULATE_WRITE)
        // A kernel that cannot commit ahead leaves the pages to be faulted in as they are reached.
        (void)madvise(bottom() + CORE_STACK_SIZE - COMMITTED_TOP, COMMITTED_TOP,
                      MADV_POPULATE_WRITE);
#endif
        return true;
    }

    void unmap() {
        if (mapping_ != nullptr) munmap(mapping_, guard_ + CORE_STACK_SIZE);
        mapping_ = nullptr;
    }

    // The lowest usable address.
    char* bottom() const {
        return mapping_ + guard_;
    }

  private:
    char* mapping_ = nullptr;
    std::size_t guard_ = 0;
};

#if defined(TYX_PORTABLE_STACK_SWITCH)
struct Contexts;
#endif

// A stack's lowest and highest addresses; both 0 when they are unknown.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

// Whether a frame lies within a stack's bounds; never when they are unknown.
bool holds(StackBounds bounds, std::uintptr_t frame) {
    return frame > bounds.low && frame <= bounds.high;
}

// The calling thread's stack as its library describes it: for a created thread, from what it
// keeps of the thread, also in a child that the thread forked; for the main thread, from the
// mappings, which it reads through stdio.
StackBounds read_stack_bounds() {
    StackBounds bounds;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        bounds.low = reinterpret_cast<std::uintptr_t>(low);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attributes);
    return bounds;
}

// Where the mapping of /proc/self/maps that holds an address ends, and where the mapping below it
// ends; both 0 when it is not found.
struct Mapping {
    std::uintptr_t below_end = 0;
    std::uintptr_t end = 0;
};

int hex_digit(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Reads the file with plain system calls into a buffer of its own, since it runs where nothing
// may throw or allocate. Each line starts "low-high " in hexadecimal; the rest is skipped.
Mapping read_mapping_holding(std::uintptr_t address) {
    Mapping found;
    const int file = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (file < 0) return found;
    char buffer[1024];
    std::uintptr_t range[2] = {0, 0};
    int field = 0;  // 0 and 1 for the range's ends, 2 for the rest of the line
    std::uintptr_t previous_end = 0;
    for (;;) {
        const ssize_t count = read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                if (range[0] <= address && address < range[1]) {
                    found = {previous_end, range[1]};
                    close(file);
                    return found;
                }
                previous_end = range[1];
                range[0] = range[1] = 0;
                field = 0;
            } else if (field == 2) {
                continue;
            } else if (c == '-' || c == ' ') {
                ++field;
            } else {
                range[field] = range[field] * 16 + static_cast<std::uintptr_t>(hex_digit(c));
            }
        }
    }
    close(file);
    return found;
}

std::uintptr_t page_size() {
    return static_cast<std::uintptr_t>(getpagesize());
}

// How far below its top the main thread's stack may grow under the limit of now: the kernel counts
// the limit from the end of the stack's mapping, in whole pages. RLIM_INFINITY when there is no
// limit, and 0 when it cannot be read.
std::uintptr_t main_stack_reach() {
    rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return RLIM_INFINITY;
    return limit.rlim_cur & ~(page_size() - 1);
}

// All the main thread's stack may ever grow over. From the mappings: from the gap the kernel keeps
// above the mapping below it to the end of its own mapping, the one that holds the program's
// name, from which the kernel counts the limit. Without them: from as far as the limit of now
// reaches, or MAIN_STACK_COUNTED_ON when there is none, up to the top that the kernel's placement
// of the name tells, but only for a first call whose frame lies on the main stack, with nothing but
// mapped memory up to its top: the kernel keeps a gap below the main stack, so a frame on another
// stack that the guess would hold, as a created thread's in a child it forked, has one above it.
// Unknown otherwise.
StackBounds read_main_stack_bounds(std::uintptr_t frame) {
    const std::uintptr_t name = getauxval(AT_EXECFN);
    if (name == 0) return StackBounds();
    const Mapping mapping = read_mapping_holding(name);
    if (mapping.end != 0) {
        const std::uintptr_t gap = STACK_GUARD_GAP_PAGES * page_size();
        return {std::min(mapping.below_end + gap, mapping.end), mapping.end};
    }
    const std::uintptr_t top = thread_stacks_internal::main_stack_top();
    std::uintptr_t reach = main_stack_reach();
    const std::uintptr_t frame_page = frame & ~(page_size() - 1);
    // msync tells ENOMEM for a range that is not mapped throughout, and does nothing else with
    // MS_ASYNC.
    if (reach == 0 || frame_page >= top ||
        msync(reinterpret_cast<void*>(frame_page), top - frame_page, MS_ASYNC) != 0) {
        return StackBounds();
    }
    if (reach == RLIM_INFINITY) reach = MAIN_STACK_COUNTED_ON;
    return {top > reach ? top - reach : 0, top};
}

// What one calling thread keeps between its calls. It has no destructor, so that it stays usable
// by a call made after the thread's thread_local destructors ran, as from an exit handler of the
// main thread; a created thread's core stack is unmapped by a pthread key's destructor (see
// release_thread), which glibc runs when the thread ends and never for the main thread at exit.
struct CallingThread {
    StackMapping core_stack;
    // Whether work runs on the core stack now: a call made by that work gets a stack of its own.
    bool core_stack_in_use = false;
    // The bounds of the thread's own stack, read on its first call; unknown when they cannot be
    // established. For the main thread, all the stack may ever grow over (see
    // read_main_stack_bounds).
    bool bounds_read = false;
    StackBounds bounds;
    // The lowest address a frame of the thread reaches whatever its stack's limit: the bottom of
    // a created thread's stack; for the main thread, the bottom of the top MAIN_STACK_COUNTED_ON
    // of its mapping, or of the stack its limit allowed on the first call if that is less.
    std::uintptr_t certain_low = 0;
    // The main thread's stack grows on demand under RLIMIT_STACK, which the process may lower at
    // any time, so the room below a frame holds only as long as the limit does; a created
    // thread's stack is a mapping of fixed size.
    bool grows_under_limit = false;
#if defined(TYX_PORTABLE_STACK_SWITCH)
    // The switch being started, for the first function on the stack switched to, which
    // makecontext can pass only int arguments.
    Contexts* starting = nullptr;
#endif
};

static_assert(std::is_trivially_destructible_v<CallingThread>);

constinit thread_local CallingThread calling_thread;

// The destructor of the key that a thread with a core stack sets: glibc calls it when a created
// thread ends, after the thread's thread_local destructors, with the key cleared. A call that
// comes after it on the same thread, from another key's destructor, maps a core stack and sets
// the key again, and glibc then calls this once more.
void release_thread(void* state) {
    static_cast<CallingThread*>(state)->core_stack.unmap();
}

// The key, made once for the process; the extension is never unloaded, so its destructor stays.
struct ReleaseKey {
    pthread_key_t key;
    bool made;
};

const ReleaseKey& release_key() {
    static const ReleaseKey key = [] {
        ReleaseKey made{};
        made.made = pthread_key_create(&made.key, &release_thread) == 0;
        return made;
    }();
    return key;
}

// Maps the thread's core stack and sets the key that unmaps it; false, with nothing mapped, when
// either cannot be done.
bool map_core_stack(CallingThread& thread) {
    const ReleaseKey& key = release_key();
    if (!key.made || !thread.core_stack.map()) return false;
    if (pthread_setspecific(key.key, &thread) != 0) {
        thread.core_stack.unmap();
        return false;
    }
    return true;
}

// The lowest address the main thread's stack may reach under the limit of now, or the lowest it
// counts on when the limit cannot be read: the kernel counts the limit from the end of the stack's
// mapping, in whole pages, and the stack never grows into the gap above the mapping below. One
// system call and a few bytes of stack, so that a check made next to the limit stays within it.
std::uintptr_t main_stack_low(const CallingThread& thread) {
    const std::uintptr_t reach = main_stack_reach();
    if (reach == 0) return thread.certain_low;
    if (reach >= thread.bounds.high - thread.bounds.low) return thread.bounds.low;
    return thread.bounds.high - reach;
}

std::uintptr_t frame_address() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// Whether a frame lies on the stack the thread's bounds describe.
bool on_own_stack(const CallingThread& thread, std::uintptr_t frame) {
    return holds(thread.bounds, frame);
}

// Reads the bounds of the thread's own stack on its first call, whose entry frame is `frame`,
// asking its library first: glibc describes a created thread's stack from what it keeps of the
// thread, also in a child that the thread forked, whose one thread has the process's id, and also
// when the mappings cannot be read. It describes the main thread's stack only from the mappings, as
// the one that holds where that stack began, so only a thread with the process's id whose stack it
// describes so, or not at all, runs on the main stack, whose bounds read_main_stack_bounds finds or
// guesses.
void read_bounds(CallingThread& thread, std::uintptr_t frame) {
    thread.bounds_read = true;
    const StackBounds described = read_stack_bounds();
    const auto main_stack_began = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    if (getpid() == gettid() && (described.high == 0 || holds(described, main_stack_began))) {
        const StackBounds main = read_main_stack_bounds(frame);
        if (main.high != 0) {
            thread.bounds = main;
            thread.grows_under_limit = true;
            thread.certain_low =
                std::max(main_stack_low(thread), main.high - MAIN_STACK_COUNTED_ON);
            return;
        }
    }
    thread.bounds = described;
    thread.certain_low = described.low;
}

// The work one switch runs, and what the sanitizer needs to follow it from stack to stack.
struct Switch {
    void (*entry)(void*);
    void* argument;
#if defined(TYX_ADDRESS_SANITIZER)
    void* caller_fake_stack = nullptr;
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};

// The first function on the stack switched to.
void start_work(void* address) {
    auto* context = static_cast<Switch*>(address);
#if defined(TYX_ADDRESS_SANITIZER)
    __sanitizer_finish_switch_fiber(nullptr, &context->caller_bottom, &context->caller_size);
#endif
    context->entry(context->argument);
#if defined(TYX_ADDRESS_SANITIZER)
    // The stack's frames are all finished: the sanitizer may drop what it kept of them.
    __sanitizer_start_switch_fiber(nullptr, context->caller_bottom, context->caller_size);
#endif
}

#if !defined(TYX_PORTABLE_STACK_SWITCH)

// Calls `entry(argument)` with the stack pointer at `top` and returns on the caller's stack. Only
// the stack pointer changes, so the switch costs a few instructions and no system call (glibc's
// swapcontext saves and restores the signal mask with one each way). The frame pointer chain and
// the unwind information lead from the stack switched to back to the caller's.
extern "C" void tyx_call_on_stack(void* argument, void (*entry)(void*), void* top);

#if defined(__x86_64__)
asm(R"(
    .pushsection .text
    .globl tyx_call_on_stack
    .hidden tyx_call_on_stack
    .type tyx_call_on_stack, @function
    .p2align 4
tyx_call_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdx, %rsp
    callq *%rsi
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    retq
    .cfi_endproc
    .size tyx_call_on_stack, .-tyx_call_on_stack
    .popsection
)");
#else
asm(R"(
    .pushsection .text
    .globl tyx_call_on_stack
    .hidden tyx_call_on_stack
    .type tyx_call_on_stack, %function
    .p2align 2
tyx_call_on_stack:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    mov sp, x2
    blr x1
    mov sp, x29
    .cfi_def_cfa sp, 16
    ldp x29, x30, [sp], #16
    .cfi_def_cfa_offset 0
    .cfi_restore x29
    .cfi_restore x30
    ret
    .cfi_endproc
    .size tyx_call_on_stack, .-tyx_call_on_stack
    .popsection
)");
#endif

// Runs the switch's work at the top of the stack of CORE_STACK_SIZE that starts at `bottom`; false
// when the switch cannot be made.
bool switch_to(Switch& context, char* bottom) {
#if defined(TYX_ADDRESS_SANITIZER)
    __sanitizer_start_switch_fiber(&context.caller_fake_stack, bottom, CORE_STACK_SIZE);
#endif
    tyx_call_on_stack(&context, &start_work, bottom + CORE_STACK_SIZE);
#if defined(TYX_ADDRESS_SANITIZER)
    __sanitizer_finish_switch_fiber(context.caller_fake_stack, nullptr, nullptr);
#endif
    return true;
}

#else

// The switch through glibc's contexts. getcontext fails only where the platform has none, and
// the call then fails as when no stack can be mapped.
struct Contexts {
    Switch* context;
    ucontext_t caller;
    ucontext_t work;
};

void start_context() {
    Contexts& contexts = *calling_thread.starting;
    start_work(contexts.context);
    setcontext(&contexts.caller);
}

// getcontext and swapcontext return twice, so they stand in a function of their own, whose only
// state is in `contexts`.
[[gnu::noinline]] bool switch_contexts(Contexts& contexts, char* bottom) {
    if (getcontext(&contexts.work) != 0) return false;
    contexts.work.uc_stack.ss_sp = bottom;
    contexts.work.uc_stack.ss_size = CORE_STACK_SIZE;
    contexts.work.uc_link = &contexts.caller;
    makecontext(&contexts.work, &start_context, 0);
    calling_thread.starting = &contexts;
#if defined(TYX_ADDRESS_SANITIZER)
    __sanitizer_start_switch_fiber(&contexts.context->caller_fake_stack, bottom, CORE_STACK_SIZE);
#endif
    swapcontext(&contexts.caller, &contexts.work);
#if defined(TYX_ADDRESS_SANITIZER)
    __sanitizer_finish_switch_fiber(contexts.context->caller_fake_stack, nullptr, nullptr);
#endif
    return true;
}

bool switch_to(Switch& context, char* bottom) {
    Contexts contexts{&context, {}, {}};
    return switch_contexts(contexts, bottom);
}

#endif

// Runs the switch's work on a stack mapped for it alone; false when none can be mapped.
bool switch_to_stack_of_its_own(Switch& context) {
    StackMapping stack;
    if (!stack.map()) return false;
    const bool ran = switch_to(context, stack.bottom());
    stack.unmap();
    return ran;
}

}  // namespace

std::uintptr_t budget_frame_for_call(const void* entry_frame) noexcept {
    CallingThread& thread = calling_thread;
    const auto frame = reinterpret_cast<std::uintptr_t>(entry_frame);
    if (!thread.bounds_read) read_bounds(thread, frame);
    const std::uintptr_t innermost = innermost_call().budget_frame;
    // A frame below the innermost call's may lie deeper on the same stack, and counts from there;
    // one above it cannot, and lies on another stack.
    if (!on_own_stack(thread, frame) && (innermost == 0 || frame > innermost)) return frame;
    return innermost;
}

CallerStackRoom::CallerStackRoom(std::size_t bytes) : bytes_(bytes) {
    const CallingThread& thread = calling_thread;
    if (thread.bounds.high == 0 || thread.bounds.high - thread.certain_low < bytes) return;
    certain_ = thread.certain_low + bytes;
    above_certain_ = thread.bounds.high - certain_;
}

bool CallerStackRoom::left_below_certain() const {
    const CallingThread& thread = calling_thread;
    const std::uintptr_t frame = frame_address();
    if (on_own_stack(thread, frame)) {
        if (!thread.grows_under_limit) return false;
        // The frame lies below what the main thread counts on: the limit of now decides.
        if (limit_low_ == 0) limit_low_ = main_stack_low(thread);
        return frame >= limit_low_ + bytes_;
    }
    // Off the thread's own stack only the budget below the innermost call's budget frame tells;
    // with none, nothing does.
    const std::uintptr_t budget_frame = innermost_call().budget_frame;
    return budget_frame != 0 && frame <= budget_frame && bytes_ <= STACK_ASSUMED_BELOW_ENTRY &&
           budget_frame - frame <= STACK_ASSUMED_BELOW_ENTRY - bytes_;
}

namespace thread_stacks_internal {

std::uintptr_t main_stack_top() {
    const std::uintptr_t name = getauxval(AT_EXECFN);
    if (name == 0) return 0;
    const std::uintptr_t end =
        name + std::strlen(reinterpret_cast<const char*>(name)) + 1 + sizeof(void*);
    return (end + page_size() - 1) & ~(page_size() - 1);
}

bool try_call_with_sufficient_stack(void (*entry)(void*), void* argument) {
    CallingThread& thread = calling_thread;
    const std::uintptr_t frame = frame_address();
    if (!thread.grows_under_limit && on_own_stack(thread, frame) &&
        frame - thread.bounds.low >= CORE_STACK_SIZE) {
        entry(argument);
        return true;
    }
    Switch context{entry, argument};
    if (thread.core_stack_in_use) {
        // The work on the core stack made this call, from a frame on the core stack or on one
        // mapped for a call it made in turn: less than CORE_STACK_SIZE is left below it, since
        // the work started at the top of a stack of that size, and switching to the core stack's
        // top again would run over the frames of the work in progress. This call gets a stack
        // of its own.
        return switch_to_stack_of_its_own(context);
    }
    // Without a key to unmap it when the thread ends, the thread keeps no core stack.
    if (!thread.core_stack.mapped() && !map_core_stack(thread)) {
        return switch_to_stack_of_its_own(context);
    }
    thread.core_stack_in_use = true;
    const bool ran = switch_to(context, thread.core_stack.bottom());
    thread.core_stack_in_use = false;
    return ran;
}

}  // namespace thread_stacks_internal
}  // namespace tyx::py
