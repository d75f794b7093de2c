#include "python/call_record.h"

#include <algorithm>

namespace tyx::py {
namespace {

struct Entry {
    CallRecord record;
    bool returned;
};

// The records of the thread's calls in the order they were entered, and so by serial: the last is
// in progress, and a call that returned before a later one leaves its record marked. Once half of
// the records are marked they are removed, so the records never outnumber twice the calls in
// progress and finding one costs a search by serial.
struct ThreadCalls {
    ThreadArray<Entry> records;
    std::size_t returned = 0;
    std::uint64_t latest_serial = 0;
};

constinit thread_local ThreadCalls thread_calls;

constexpr CallRecord NO_CALL{};

}  // namespace

const CallRecord& innermost_call() noexcept {
    const ThreadArray<Entry>& records = thread_calls.records;
    return records.count == 0 ? NO_CALL : records.items[records.count - 1].record;
}

bool entered_with(const void* thread_state, std::uint64_t thread_state_id) noexcept {
    const ThreadArray<Entry>& records = thread_calls.records;
    for (std::size_t i = records.count; i-- > 0;) {
        const Entry& entry = records.items[i];
        if (!entry.returned && entry.record.thread_state == thread_state &&
            entry.record.thread_state_id == thread_state_id) {
            return true;
        }
    }
    return false;
}

std::uint64_t latest_call_serial() noexcept {
    return thread_calls.latest_serial;
}

RecordedCall::RecordedCall(CallRecord record) noexcept {
    ThreadCalls& calls = thread_calls;
    record.serial = calls.latest_serial + 1;
    if (!calls.records.push({record, false})) return;
    calls.latest_serial = serial_ = record.serial;
}

RecordedCall::~RecordedCall() {
    if (!recorded()) return;
    ThreadCalls& calls = thread_calls;
    ThreadArray<Entry>& records = calls.records;
    Entry* end = records.items + records.count;
    // Searched among the calling thread's records only, so nothing is written outside them, also
    // for a call on a stack of the program's own that it resumed on another thread.
    Entry* entry = std::lower_bound(records.items, end, serial_, [](const Entry& e, auto serial) {
        return e.record.serial < serial;
    });
    if (entry == end || entry->record.serial != serial_) return;
    entry->returned = true;
    ++calls.returned;
    while (records.count > 0 && records.last().returned) {
        records.pop();
        --calls.returned;
    }
    if (2 * calls.returned > records.count) {
        end = std::remove_if(records.items, records.items + records.count,
                             [](const Entry& e) { return e.returned; });
        records.count = static_cast<std::size_t>(end - records.items);
        calls.returned = 0;
    }
}

}  // namespace tyx::py
