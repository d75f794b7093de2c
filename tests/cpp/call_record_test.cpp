// The records of a thread's calls in progress: the innermost is the most recently entered call
// that has not returned, whatever order the calls finish in, a call that returned is never the
// innermost again, and calls that returned out of order are not kept.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "python/call_record.h"

namespace tyx::py {
namespace {

constexpr int CALLS = 3;

// Calls A, B and C entered in that order and made to return in the order a case gives; each is
// told apart by its budget frame, 1, 2 or 3.
struct InterleavedCalls {
    std::array<std::optional<RecordedCall>, CALLS> calls;

    InterleavedCalls() {
        for (int i = 0; i < CALLS; ++i)
            calls[i].emplace(CallRecord{.budget_frame = static_cast<std::uintptr_t>(i + 1)});
    }

    // Returns call `name` and tells which call is innermost then: A, B or C, or - for none.
    char finish(char name) {
        calls[name - 'A'].reset();
        const std::uintptr_t innermost = innermost_call().budget_frame;
        return innermost == 0 ? '-' : static_cast<char>('A' + innermost - 1);
    }
};

struct OrderCase {
    const char* returns;
    // The innermost call after each return.
    const char* innermost;
};

const OrderCase kOrderCases[] = {
    {"CBA", "BA-"},  // nested
    {"ABC", "CC-"},  // the first entered returns first
    {"BCA", "CA-"},  // the middle one first, then the last: the first is innermost again
    {"ACB", "CB-"}, {"BAC", "CC-"}, {"CAB", "BB-"},
};

TEST(CallRecord, TheInnermostCallIsTheLatestEnteredOfThoseInProgress) {
    for (const OrderCase& c : kOrderCases) {
        SCOPED_TRACE(c.returns);
        InterleavedCalls calls;
        EXPECT_EQ(innermost_call().budget_frame, 3U);
        std::string innermost;
        for (const char* name = c.returns; *name != '\0'; ++name)
            innermost += calls.finish(*name);
        EXPECT_EQ(innermost, c.innermost);
    }
}

TEST(CallRecord, EachCallHasTheNextSerialAndNoCallHasSerialZero) {
    EXPECT_EQ(innermost_call().serial, 0U);
    const std::uint64_t before = latest_call_serial();
    std::optional<RecordedCall> first(std::in_place, CallRecord{});
    RecordedCall second{CallRecord{}};
    EXPECT_EQ(first->serial(), before + 1);
    EXPECT_EQ(second.serial(), before + 2);
    first.reset();
    EXPECT_EQ(innermost_call().serial, second.serial());
    // A call that returned gives its serial to no later call.
    RecordedCall third{CallRecord{}};
    EXPECT_EQ(third.serial(), before + 3);
    EXPECT_EQ(latest_call_serial(), before + 3);
}

TEST(CallRecord, ARecordKeepsWhatTheCallWasEnteredWith) {
    const int state = 0;
    RecordedCall call{CallRecord{.serial = 99,
                                 .budget_frame = 7,
                                 .thread_state = &state,
                                 .entered_while_finalizing = true,
                                 .exceptions_in_flight = 2}};
    const CallRecord& record = innermost_call();
    // The serial is the thread's to give.
    EXPECT_EQ(record.serial, call.serial());
    EXPECT_NE(record.serial, 99U);
    EXPECT_EQ(record.budget_frame, 7U);
    EXPECT_EQ(record.thread_state, &state);
    EXPECT_TRUE(record.entered_while_finalizing);
    EXPECT_EQ(record.exceptions_in_flight, 2);
}

TEST(CallRecord, ManyCallsInProgressAtOnceAreAllRecorded) {
    std::array<std::optional<RecordedCall>, 1000> calls;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        calls[i].emplace(CallRecord{.budget_frame = i + 1});
        ASSERT_TRUE(calls[i]->recorded());
    }
    // Every other call returns first; the innermost is the last of those left.
    for (std::size_t i = calls.size(); i-- > 0;) {
        if (i % 2 == 1) calls[i].reset();
    }
    EXPECT_EQ(innermost_call().budget_frame, calls.size() - 1);
    for (std::size_t i = 0; i < calls.size(); i += 2)
        calls[i].reset();
    EXPECT_EQ(innermost_call().serial, 0U);
}

// What the allocator has handed out, in its arenas and in mappings of their own.
std::size_t allocated_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Calls that leapfrog, each returning only once the next has been entered, as greenlets that
// switch inside callbacks make them: one is always in progress, and what the thread keeps of
// them stays as small as that.
TEST(CallRecord, CallsThatLeapfrogKeepNoMoreThanTheCallsInProgress) {
    std::array<std::optional<RecordedCall>, 2> calls;
    calls[0].emplace(CallRecord{});
    const std::size_t before = allocated_bytes();
    for (std::size_t round = 0; round < 100'000; ++round) {
        std::optional<RecordedCall>& later = calls[(round + 1) % 2];
        later.emplace(CallRecord{});
        calls[round % 2].reset();
        ASSERT_EQ(innermost_call().serial, later->serial());
    }
    // Each record kept for every call would take some 4 MB.
    EXPECT_LT(allocated_bytes(), before + (std::size_t{64} << 10));
}

TEST(CallRecord, AThreadStateIsToldByItsIdAsWellAsItsAddress) {
    const int state = 0;
    RecordedCall call{CallRecord{.thread_state = &state, .thread_state_id = 7}};
    EXPECT_TRUE(entered_with(&state, 7));
    // A state made later at the address of one that was freed.
    EXPECT_FALSE(entered_with(&state, 8));
}

}  // namespace
}  // namespace tyx::py
