// Work run where the stack holds CORE_STACK_SIZE, on the main thread and on created threads of
// several sizes, and work that runs such work again from where it runs: each level gets a stack
// with the room it needs, and the levels it was nested in keep their frames.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "python/core_stack.h"

namespace tyx::py {
namespace {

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
    prepare_thread_storage();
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
    prepare_thread_storage();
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

}  // namespace
}  // namespace tyx::py
