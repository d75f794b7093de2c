#include "python/call_record.h"

namespace tyx::py {
namespace {

struct Entry {
    CallRecord record;
    bool returned;
};

// The thread's records in the order their calls were entered: the last call is in progress, and
// each one below it either is or returned before a call above it.
constinit thread_local ThreadArray<Entry> thread_calls;
constinit thread_local std::uint64_t latest_serial = 0;

constexpr CallRecord NO_CALL{};

}  // namespace

const CallRecord& innermost_call() noexcept {
    ThreadArray<Entry>& calls = thread_calls;
    return calls.count == 0 ? NO_CALL : calls.last().record;
}

bool entered_with(const void* thread_state) noexcept {
    const ThreadArray<Entry>& calls = thread_calls;
    for (std::size_t i = calls.count; i-- > 0;) {
        const Entry& entry = calls.items[i];
        if (!entry.returned && entry.record.thread_state == thread_state) return true;
    }
    return false;
}

std::uint64_t latest_call_serial() noexcept {
    return latest_serial;
}

RecordedCall::RecordedCall(CallRecord record) noexcept {
    record.serial = latest_serial + 1;
    if (!thread_calls.push({record, false})) return;
    latest_serial = serial_ = record.serial;
    index_ = thread_calls.count - 1;
}

RecordedCall::~RecordedCall() {
    ThreadArray<Entry>& calls = thread_calls;
    // A record is the thread's that made it: a stack of the program's own that it resumes on
    // another thread finds none of its own there.
    if (!recorded() || index_ >= calls.count || calls.items[index_].record.serial != serial_)
        return;
    calls.items[index_].returned = true;
    while (calls.count > 0 && calls.last().returned)
        calls.pop();
}

}  // namespace tyx::py
