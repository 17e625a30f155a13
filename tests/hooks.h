// The tests' stand-ins for the system: they take the place of the entries of
// the platform layer's system call table (src/os/syscalls.h) when the test
// program starts, and pass every call on to the C library unless a test
// asks otherwise. Tests use them to make the nth call of a kind fail, to
// deliver a break at a chosen poll, to capture console output, to count
// open files and live allocations, and to record every change made to
// files. With nothing asked, the program behaves exactly as shipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Kinds of calls, one per system call of the table.
enum os_call {
    CALL_OPEN,       // open
    CALL_CLOSE,      // close
    CALL_READ,       // pread
    CALL_WRITE,      // pwrite
    CALL_CONSOLE,    // write, to the console streams
    CALL_SYNC,       // fsync, of files and folders
    CALL_SETSIZE,    // ftruncate
    CALL_FALLOCATE,  // fallocate
    CALL_COPY,       // copy_file_range
    CALL_MMAP,       // mmap
    CALL_MUNMAP,     // munmap
    CALL_FSTAT,      // fstat
    CALL_STAT,       // stat
    CALL_LSEEK,      // lseek (file ends, SEEK_DATA, SEEK_HOLE)
    CALL_LOCK,       // fcntl (locks)
    CALL_RANDOM,     // getrandom
    CALL_SYNC_RANGE, // sync_file_range
    CALL_FADVISE,    // posix_fadvise
    CALL_IOCTL,      // ioctl
    CALL_ALLOC,      // malloc and calloc
    CALL_RENAME,     // rename
    CALL_UNLINK,     // unlink
    CALL_KINDS
};

// The system call's name, for messages.
const char* call_name(os_call kind);

// The nth call of the kind from now on (1 = the next one) fails with the
// errno value err. With sticky set, every later call of that kind fails too,
// as after a crash. A failing close still closes the descriptor, as Linux
// does, and a failing munmap still unmaps (a mapping left behind would keep
// the file, and its lock, for the rest of the tests).
void hook_fail_call(os_call kind, uint32_t nth, int err, bool sticky = false);
// A break arrives at the nth poll of the break from now on.
void hook_break_at_poll(uint32_t nth);
// Opening this file for writing fails as on read-only media (empty: none),
// and so does opening its temporary file (a name that starts with it).
void hook_read_only_file(const std::string& name);
// Allocations larger than this fail (0: no limit).
void hook_alloc_limit(uint64_t bytes);
// The next time a file is mapped, it is cut to this length just after, as
// by another program; where it is read instead, just before the first read
// at or past that length (-1: never).
void hook_cut_before_scan(int64_t length);
// Calls of the kind made since the last hook_reset.
uint32_t hook_calls(os_call kind);
// Descriptors open and allocations held right now.
int hook_open_files();
int hook_live_allocations();
// The largest allocation asked for since the last hook_reset.
uint64_t hook_largest_allocation();

// Console capture: while set, output to the standard streams is appended to
// these strings instead (all gets both, in program order).
struct os_capture {
    std::string out;
    std::string err;
    std::string all;
};
void hook_capture(os_capture* capture);

// A record of every change made to a file, for replaying crashes.
struct os_change {
    enum kind_t {
        WRITE,     // pwrite, copy_file_range: data at position
        SET_SIZE,  // ftruncate: the length is position
        RESERVE,   // fallocate: the file is at least position long
        SYNC,      // fsync
    } kind;
    std::string name;  // as the file was opened
    int64_t position;
    std::string data;  // WRITE: the bytes written
};
void hook_journal(std::vector<os_change>* journal);

// Clears every fault, a pending break, the counters, the read-only file,
// the cut and the allocation limit. Capture and journal stay as set.
void hook_reset();
