// Work run where the stack holds CORE_STACK_SIZE, on the main thread and on created threads of
// several sizes, and work that runs such work again from where it runs: each level gets a stack
// with the room it needs, and the levels it was nested in keep their frames. The room a call is
// told it has on the stack its frame lies on, whichever thread it is, and what a thread keeps
// between its calls, released when a created thread ends and still there for a call made from
// an exit handler.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/call_record.h"
#include "python/thread_stacks.h"

namespace tyx::py {
namespace {

// The record that a call of the extension makes of itself, as far as its stack is concerned, made
// in the function whose frame stands for its entry point's.
struct Call {
    explicit Call(const void* entry_frame)
        : record(CallRecord{.budget_frame = budget_frame_for_call(entry_frame)}) {}

    RecordedCall record;
};

constexpr int LEVELS = 3;

// What each level of work keeps in its frame while the level it nests runs: a nested call that
// started on a stack in use would write over it.
constexpr std::size_t CANARY_BYTES = std::size_t{512} << 10;

// How far below the top of the stack a level's work may start, under the frames that switch to
// it and run it.
constexpr std::size_t FRAMES_ABOVE_WORK = std::size_t{16} << 10;

// Where one level of work ran, and whether its frame outlived the levels it nested.
struct Level {
    std::uintptr_t frame = 0;
    // How far the frame lies above the bottom of the mapping that holds it.
    std::size_t room = 0;
    bool canary_intact = false;
};

// The start of the mapping of /proc/self/maps that holds `address`; 0 when none does.
std::uintptr_t mapping_low(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        char dash = 0;
        fields >> std::hex >> low >> dash >> high;
        if (low <= address && address < high) return low;
    }
    return 0;
}

unsigned char canary_byte(std::size_t index, int level) {
    return static_cast<unsigned char>(index * 131 + static_cast<std::size_t>(level) * 17 + 1);
}

// Runs `levels[0]`'s work, which runs the next level's from its own frame, down to the last.
void nest(Level* levels, int count) {
    auto outcome = run_with_sufficient_stack([&] {
        volatile unsigned char canary[CANARY_BYTES];
        for (std::size_t i = 0; i < CANARY_BYTES; ++i)
            canary[i] = canary_byte(i, count);
        Level& level = levels[0];
        level.frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        level.room = level.frame - mapping_low(level.frame);
        if (count > 1) nest(levels + 1, count - 1);
        bool intact = true;
        for (std::size_t i = 0; i < CANARY_BYTES; ++i)
            intact = intact && canary[i] == canary_byte(i, count);
        level.canary_intact = intact;
        return count;
    });
    EXPECT_EQ(std::move(outcome).take(), count);
}

// A thread's nested work and its own stack's bounds.
struct NestedRun {
    std::uintptr_t own_low = 0;
    std::uintptr_t own_high = 0;
    std::array<Level, LEVELS> levels;
};

void run_nested(NestedRun& run) {
    Call call(__builtin_frame_address(0));
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    void* low = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(pthread_attr_getstack(&attributes, &low, &size), 0);
    pthread_attr_destroy(&attributes);
    run.own_low = reinterpret_cast<std::uintptr_t>(low);
    run.own_high = run.own_low + size;
    nest(run.levels.data(), LEVELS);
}

// Runs the nested work on the main thread, or on a thread created with `stack_size` bytes.
NestedRun run_nested_on(std::size_t stack_size) {
    NestedRun run;
    if (stack_size == 0) {
        run_nested(run);
        return run;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    EXPECT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
    pthread_t thread;
    auto start = [](void* argument) -> void* {
        run_nested(*static_cast<NestedRun*>(argument));
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attributes, start, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return run;
}

struct NestingCase {
    const char* name;
    // 0 for the main thread, which always switches: its stack grows under a limit.
    std::size_t thread_stack;
    // Whether each level runs in place on the thread's own stack.
    std::array<bool, LEVELS> in_place;
};

const NestingCase kNestingCases[] = {
    {"main thread", 0, {false, false, false}},
    {"thread too small for the work", std::size_t{256} << 10, {false, false, false}},
    {"thread that holds the outer work only",
     CORE_STACK_SIZE + (std::size_t{256} << 10),
     {true, false, false}},
    {"thread that holds all the work", 2 * CORE_STACK_SIZE, {true, true, true}},
};

TEST(CoreStack, NestedWorkGetsRoomOfItsOwnAndLeavesTheOuterFramesIntact) {
    for (const NestingCase& c : kNestingCases) {
        SCOPED_TRACE(c.name);
        const NestedRun run = run_nested_on(c.thread_stack);
        for (int i = 0; i < LEVELS; ++i) {
            SCOPED_TRACE("level " + std::to_string(i));
            const Level& level = run.levels[i];
            EXPECT_EQ(level.frame > run.own_low && level.frame <= run.own_high, c.in_place[i]);
            EXPECT_GE(level.room, CORE_STACK_SIZE - FRAMES_ABOVE_WORK);
            EXPECT_TRUE(level.canary_intact);
        }
    }
}

// The size of the process's address space, in KiB.
std::size_t mapped_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
    }
    return 0;
}

TEST(CoreStack, StacksMappedForNestedWorkAreUnmappedAfterIt) {
    run_nested_on(0);
    const std::size_t before = mapped_kib();
    for (int i = 0; i < 16; ++i)
        run_nested_on(0);
    EXPECT_LT(mapped_kib(), before + (CORE_STACK_SIZE >> 10));
}

TEST(CoreStack, AnExceptionOfNestedWorkReachesTheOuterOutcome) {
    Call call(__builtin_frame_address(0));
    auto outcome = run_with_sufficient_stack([] {
        return run_with_sufficient_stack([]() -> int { throw std::runtime_error("inner"); }).take();
    });
    try {
        std::move(outcome).take();
        ADD_FAILURE() << "the outer work ended without the inner work's exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "inner");
    }
}

// The bounds of the calling thread's own stack as its library describes it.
struct Bounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

Bounds own_stack() {
    Bounds bounds;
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

// More than any stack of these tests holds: what a check that takes an unknown for enough tells.
constexpr std::size_t MORE_THAN_ANY_STACK = std::size_t{1} << 30;

// How precisely the room a check tells is found, and how far it may fall short of the stack's
// own bounds: the check reads a frame a little below the one that asks.
constexpr std::size_t ROOM_SLACK = std::size_t{16} << 10;

// The room that CallerStackRoom tells is left below the frame that asks, and that frame.
struct Room {
    std::uintptr_t frame = 0;
    std::size_t bytes = 0;
};

// The most bytes for which a check made here holds, to within a page: checks of more bytes fail
// from some count on.
[[gnu::noinline]] Room room_left() {
    Room room;
    room.frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::size_t holds = 0;
    std::size_t fails = MORE_THAN_ANY_STACK;
    while (fails - holds > 4096) {
        const std::size_t middle = holds + (fails - holds) / 2;
        (CallerStackRoom(middle).left() ? holds : fails) = middle;
    }
    room.bytes = holds;
    return room;
}

// A call on a created thread's stack: the room it is told and the room the stack has below it.
struct ThreadRoom {
    Room told;
    Bounds stack;
};

[[gnu::noinline]] ThreadRoom thread_room() {
    Call call(__builtin_frame_address(0));
    return {room_left(), own_stack()};
}

void expect_room_of_own_stack(const ThreadRoom& found) {
    ASSERT_NE(found.stack.high, 0u);
    ASSERT_GT(found.told.frame, found.stack.low);
    ASSERT_LE(found.told.frame, found.stack.high);
    const std::size_t below = found.told.frame - found.stack.low;
    EXPECT_LE(found.told.bytes, below);
    EXPECT_GE(found.told.bytes + ROOM_SLACK, below);
}

// Where a created thread makes its call: in place, or in a child it forks before or after its
// own first call, whose one thread's id is the process's while its stack is the thread's.
enum class Fork { None, BeforeFirstCall, AfterFirstCall };

struct ThreadCase {
    const char* name;
    std::size_t stack_size;
    Fork fork;
};

const ThreadCase kThreadCases[] = {
    {"thread of 256 KiB", std::size_t{256} << 10, Fork::None},
    {"thread of 8 MiB", std::size_t{8} << 20, Fork::None},
    {"child forked from a thread of 256 KiB before its first call", std::size_t{256} << 10,
     Fork::BeforeFirstCall},
    {"child forked from a thread of 8 MiB before its first call", std::size_t{8} << 20,
     Fork::BeforeFirstCall},
    {"child forked from a thread of 256 KiB after its first call", std::size_t{256} << 10,
     Fork::AfterFirstCall},
};

// Makes the case's call and gives back what it found; a child sends it through a pipe.
ThreadRoom room_in(Fork fork) {
    if (fork == Fork::None) return thread_room();
    if (fork == Fork::AfterFirstCall) thread_room();
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        const ThreadRoom found = thread_room();
        const bool sent = write(pipe_ends[1], &found, sizeof found) == sizeof found;
        _exit(sent ? 0 : 1);
    }
    close(pipe_ends[1]);
    ThreadRoom found;
    if (read(pipe_ends[0], &found, sizeof found) != sizeof found) found = {};
    close(pipe_ends[0]);
    int status = -1;
    waitpid(child, &status, 0);
    if (status != 0) found = {};
    return found;
}

TEST(CallerStackRoom, ACreatedThreadIsToldTheRoomLeftOnItsOwnStackAlsoInAChildItForked) {
    for (const ThreadCase& c : kThreadCases) {
        SCOPED_TRACE(c.name);
        struct Run {
            Fork fork;
            ThreadRoom found;
        } run{c.fork, {}};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, c.stack_size), 0);
        pthread_t thread;
        auto start = [](void* argument) -> void* {
            auto& r = *static_cast<Run*>(argument);
            r.found = room_in(r.fork);
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, &attributes, start, &run), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        expect_room_of_own_stack(run.found);
    }
}

// A stack the test maps and runs code on through makecontext, as a program that makes stacks of
// its own does: nothing describes it to the thread library.
class ProgramStack {
  public:
    explicit ProgramStack(std::size_t size) : size_(size) {
        void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        mapping_ = mapping == MAP_FAILED ? nullptr : mapping;
    }
    ProgramStack(const ProgramStack&) = delete;
    ProgramStack& operator=(const ProgramStack&) = delete;
    ~ProgramStack() {
        if (mapping_ != nullptr) munmap(mapping_, size_);
    }

    std::uintptr_t low() const { return reinterpret_cast<std::uintptr_t>(mapping_); }

    // Runs `body` on the stack and returns when it is done.
    void run(const std::function<void()>& body) {
        ASSERT_NE(mapping_, nullptr);
        ucontext_t caller;
        ucontext_t callee;
        ASSERT_EQ(getcontext(&callee), 0);
        callee.uc_stack.ss_sp = mapping_;
        callee.uc_stack.ss_size = size_;
        callee.uc_link = &caller;
        starting_ = &body;
        makecontext(&callee, &start, 0);
        ASSERT_EQ(swapcontext(&caller, &callee), 0);
    }

  private:
    // makecontext passes only int arguments, so the body waits here for the stack's first
    // function.
    static void start() { (*std::exchange(starting_, nullptr))(); }

    static inline const std::function<void()>* starting_ = nullptr;
    void* mapping_;
    std::size_t size_;
};

// Big enough for the budget and the frames of the test around it several times over.
constexpr std::size_t PROGRAM_STACK_SIZE = 4 * STACK_ASSUMED_BELOW_ENTRY;

// A call on a stack the program made: the room it is told, and the frame of the function that
// records its call, from a little below which the budget counts.
struct BudgetRoom {
    Room told;
    std::uintptr_t entry = 0;
};

[[gnu::noinline]] BudgetRoom budget_room() {
    Call call(__builtin_frame_address(0));
    return {room_left(), reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))};
}

void expect_budget(const BudgetRoom& found) {
    ASSERT_NE(found.entry, 0u);
    const std::size_t used = found.entry - found.told.frame;
    EXPECT_LE(found.told.bytes + used, STACK_ASSUMED_BELOW_ENTRY);
    EXPECT_GE(found.told.bytes + used + ROOM_SLACK, STACK_ASSUMED_BELOW_ENTRY);
}

// Runs the call on a stack of the program's, on the thread that runs this.
BudgetRoom budget_on_program_stack() {
    ProgramStack stack(PROGRAM_STACK_SIZE);
    BudgetRoom found;
    stack.run([&] { found = budget_room(); });
    return found;
}

// Runs the call on a stack of the program's above the one that a call in progress runs on: it
// lies on another stack than that call's, and counts from its own entry.
BudgetRoom budget_on_program_stack_above_a_call() {
    ProgramStack first(PROGRAM_STACK_SIZE);
    ProgramStack second(PROGRAM_STACK_SIZE);
    ProgramStack& lower = first.low() < second.low() ? first : second;
    ProgramStack& upper = first.low() < second.low() ? second : first;
    BudgetRoom found;
    lower.run([&] {
        Call outer(__builtin_frame_address(0));
        upper.run([&] { found = budget_room(); });
    });
    return found;
}

BudgetRoom budget_on_program_stack_of_a_thread() {
    BudgetRoom found;
    pthread_t thread;
    auto start = [](void* argument) -> void* {
        *static_cast<BudgetRoom*>(argument) = budget_on_program_stack();
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, nullptr, start, &found), 0);
    pthread_join(thread, nullptr);
    return found;
}

struct BudgetCase {
    const char* name;
    BudgetRoom (*run)();
};

const BudgetCase kBudgetCases[] = {
    {"main thread", &budget_on_program_stack},
    {"created thread", &budget_on_program_stack_of_a_thread},
    {"main thread, within a call on a stack below", &budget_on_program_stack_above_a_call},
};

TEST(CallerStackRoom, ACallOnAStackTheProgramMadeIsToldTheBudgetBelowItsEntry) {
    for (const BudgetCase& c : kBudgetCases) {
        SCOPED_TRACE(c.name);
        expect_budget(c.run());
    }
}

// What one level of a recursion through calls takes of the stack, besides its frames.
constexpr std::size_t LEVEL_BYTES = std::size_t{4} << 10;

// Calls made each by the one before, on the same stack, each checking for LEVEL_BYTES as the
// binding's recursion does, down to the first that is refused or to `deepest_allowed`.
struct Recursion {
    std::uintptr_t deepest_allowed = 0;
    std::uintptr_t deepest_frame = 0;
    bool refused = false;
};

[[gnu::noinline]] void recurse(Recursion& recursion) {
    Call call(__builtin_frame_address(0));
    volatile unsigned char level[LEVEL_BYTES];
    level[0] = 1;
    // The level's bytes lie at the bottom of its frame.
    recursion.deepest_frame = reinterpret_cast<std::uintptr_t>(&level[0]);
    if (!CallerStackRoom(LEVEL_BYTES).left()) {
        recursion.refused = true;
        return;
    }
    if (recursion.deepest_frame > recursion.deepest_allowed) recurse(recursion);
}

TEST(CallerStackRoom, CallsMadeDeeperOnAStackTheProgramMadeShareTheOutermostCallsBudget) {
    ProgramStack stack(PROGRAM_STACK_SIZE);
    Recursion recursion;
    std::uintptr_t top = 0;
    BudgetRoom after;
    stack.run([&] {
        top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        // Twice the budget is still well within the stack: a recursion that reaches it was
        // never refused.
        recursion.deepest_allowed = top - 2 * STACK_ASSUMED_BELOW_ENTRY;
        recurse(recursion);
        after = budget_room();
    });
    EXPECT_TRUE(recursion.refused);
    EXPECT_LE(top - recursion.deepest_frame, STACK_ASSUMED_BELOW_ENTRY + ROOM_SLACK);
    // Once the recursion returned, the next call counts from its own entry again.
    expect_budget(after);
}

TEST(CoreStack, TheMainStacksTopIsTheEndOfItsMapping) {
    std::ifstream maps("/proc/self/maps");
    if (!maps) GTEST_SKIP() << "the mappings cannot be read";
    std::string line;
    std::uintptr_t end = 0;
    while (std::getline(maps, line)) {
        if (line.size() < 7 || line.compare(line.size() - 7, 7, "[stack]") != 0) continue;
        std::istringstream fields(line);
        std::uintptr_t low = 0;
        char dash = 0;
        fields >> std::hex >> low >> dash >> end;
    }
    ASSERT_NE(end, 0u);
    EXPECT_EQ(thread_stacks_internal::main_stack_top(), end);
}

// Runs work that switches stacks, as a call of a small thread does, and tells what it returned.
int switched_work() {
    Call call(__builtin_frame_address(0));
    auto outcome = run_with_sufficient_stack([] {
        volatile unsigned char used[std::size_t{64} << 10];
        used[0] = 7;
        return static_cast<int>(used[0]);
    });
    return std::move(outcome).take();
}

// A thread's key whose destructor makes a call in the second round of key destructors, after
// the extension's own key released what the thread kept.
struct LateCall {
    int round = 0;
    int result = 0;
};

pthread_key_t late_call_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        EXPECT_EQ(pthread_key_create(&made,
                                     [](void* state) {
                                         auto& late = *static_cast<LateCall*>(state);
                                         if (++late.round == 1) {
                                             pthread_setspecific(late_call_key(), &late);
                                         } else {
                                             late.result = switched_work();
                                         }
                                     }),
                  0);
        return made;
    }();
    return key;
}

// Runs a thread of 256 KiB, too small for the work, that makes a call and ends; `late` also makes
// one from a key's destructor after the thread's own state was released.
void run_thread_that_calls(LateCall* late) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    EXPECT_EQ(pthread_attr_setstacksize(&attributes, std::size_t{256} << 10), 0);
    pthread_t thread;
    auto start = [](void* argument) -> void* {
        EXPECT_EQ(switched_work(), 7);
        if (argument != nullptr) pthread_setspecific(late_call_key(), argument);
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attributes, start, late), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(ThreadState, ACreatedThreadReleasesItsCoreStackWhenItEnds) {
    run_thread_that_calls(nullptr);
    const std::size_t before = mapped_kib();
    for (int i = 0; i < 8; ++i)
        run_thread_that_calls(nullptr);
    EXPECT_LT(mapped_kib(), before + (CORE_STACK_SIZE >> 10));
}

TEST(ThreadState, ACallFromAKeysDestructorAfterTheThreadReleasedItsStateGetsItsResult) {
    LateCall warm_up;
    run_thread_that_calls(&warm_up);
    EXPECT_EQ(warm_up.result, 7);
    const std::size_t before = mapped_kib();
    std::vector<LateCall> late(8);
    for (LateCall& call : late)
        run_thread_that_calls(&call);
    for (const LateCall& call : late)
        EXPECT_EQ(call.result, 7);
    // What the late calls mapped again was released again.
    EXPECT_LT(mapped_kib(), before + (CORE_STACK_SIZE >> 10));
}

TEST(ThreadState, ACallFromAnExitHandlerOfTheMainThreadGetsItsResult) {
    // glibc runs the main thread's thread_local destructors before the exit handlers.
    EXPECT_EXIT(
        {
            switched_work();
            std::atexit([] {
                if (switched_work() != 7) std::_Exit(1);
            });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tyx::py
