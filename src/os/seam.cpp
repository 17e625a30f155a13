// The test seam: built only into the tests' copy of the platform layer.
#include <string>
#include <unistd.h>

#include "os/hooks.h"
#include "os/internal.h"

void seam_clear_break();  // signal.cpp

namespace {

// A planned failure for one kind of call: remaining counts down to the failing call, err is the
// code it reports, and a sticky fault keeps failing every later call once tripped.
struct fault {
    uint32_t remaining = 0;  // calls until the failing one; 0: none set
    int err = 0;
    bool sticky = false;
    bool tripped = false;
};
fault faults[CALL_KINDS];
uint32_t calls[CALL_KINDS];
uint32_t break_countdown = 0;
uint64_t alloc_limit = 0;
std::string read_only_file;
int open_files = 0;
int live_allocations = 0;
uint64_t largest_allocation = 0;
os_capture* capture = nullptr;
std::vector<os_change>* journal = nullptr;
int64_t cut_before_scan = -1;

}  // namespace

// Every call of the kind is counted. Example: hook_fail_call(kind, 3, err, false) passes calls one
// and two, fails the third, then passes again because remaining stays zero; with sticky set, every
// call from the third on fails.
bool seam_fails(os_call kind) {
    ++calls[kind];
    fault& f = faults[kind];
    if (f.tripped && f.sticky) {
        set_error_from(f.err);
        return true;
    }
    if (f.remaining == 0 || --f.remaining != 0) return false;
    f.tripped = true;
    set_error_from(f.err);
    return true;
}

// Does nothing without a journal; the data bytes are copied into the change only when data is
// given.
void seam_record(int kind, const os_file* file, int64_t position, const void* data, size_t length) {
    if (!journal) return;
    os_change change{static_cast<os_change::kind_t>(kind), file->name, position, {}};
    if (data) change.data.assign(static_cast<const char*>(data), length);
    journal->push_back(std::move(change));
}

// Returns false when no capture is set; otherwise the text goes both to its own stream's text and
// to all, keeping the two streams' order.
bool seam_captured(bool error_stream, const char* text, size_t length) {
    if (!capture) return false;
    (error_stream ? capture->err : capture->out).append(text, length);
    capture->all.append(text, length);
    return true;
}

bool seam_read_only(const char* name) { return !read_only_file.empty() && read_only_file == name; }

void seam_opened(int delta) { open_files += delta; }

void seam_allocated(uint32_t, int delta) { live_allocations += delta; }

// The largest size is recorded even when the allocation is refused; an alloc_limit of zero means
// no limit.
bool seam_alloc_refused(uint32_t size) {
    if (size > largest_allocation) largest_allocation = size;
    return seam_fails(CALL_ALLOC) || (alloc_limit != 0 && size > alloc_limit);
}

// Cuts the file once, just before a scan, then disarms; a failed truncate is ignored.
void seam_scanning(const os_file* file) {
    if (cut_before_scan < 0) return;
    if (::ftruncate(file->fd, cut_before_scan) != 0) {}  // the test then sees no cut
    cut_before_scan = -1;
}

void hook_cut_before_scan(int64_t length) { cut_before_scan = length; }

// Counts polls down from the set number, so the break comes at that poll and not again until set
// anew; zero means never.
bool seam_break_now() { return break_countdown != 0 && --break_countdown == 0; }

void hook_fail_call(os_call kind, uint32_t nth, int err, bool sticky) {
    faults[kind] = fault{nth, err, sticky, false};
}

void hook_break_at_poll(uint32_t nth) { break_countdown = nth; }

void hook_alloc_limit(uint64_t bytes) { alloc_limit = bytes; }

void hook_read_only_file(const std::string& name) { read_only_file = name; }

uint32_t hook_calls(os_call kind) { return calls[kind]; }

int hook_open_files() { return open_files; }

int hook_live_allocations() { return live_allocations; }

uint64_t hook_largest_allocation() { return largest_allocation; }

// Standard output is flushed first, so text buffered before the capture starts does not end up in
// it.
void hook_capture(os_capture* c) {
    Flush(StdOut);
    capture = c;
}

void hook_journal(std::vector<os_change>* j) { journal = j; }

// open_files, live_allocations, capture and journal are left as they are, so counts of open files
// and allocations run on across a reset.
void hook_reset() {
    for (auto& f : faults) f = fault{};
    for (auto& c : calls) c = 0;
    break_countdown = 0;
    seam_clear_break();
    alloc_limit = 0;
    largest_allocation = 0;
    read_only_file.clear();
    cut_before_scan = -1;
}
