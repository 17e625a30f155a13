// The stand-ins for the system calls: each counts the call, fails it when a
// test asked, and otherwise passes it on to the C library's function that
// the table named before.
#include "hooks.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>

#include "os/os.h"
#include "os/syscalls.h"

namespace {

// Every hook forwards through this saved copy rather than through syscalls, which after
// installation holds the hooks themselves and would send each call back into its own hook.
syscall_table real;  // the table as the program has it

// Per-kind fault state: remaining counts down to the failing call, tripped marks that it has
// happened, and sticky then makes every later call of the kind fail as well.
struct fault {
    uint32_t remaining = 0;  // calls until the failing one; 0: none set
    int err = 0;
    bool sticky = false;
    bool tripped = false;
};
// Both arrays are indexed by os_call and start zeroed as namespace-scope objects; hook_reset
// zeroes them again.
fault faults[CALL_KINDS];
uint32_t calls[CALL_KINDS];
// Polls left until take_break_hook reports a break; 0 means none is set.
uint32_t break_countdown = 0;
uint64_t alloc_limit = 0;
uint64_t largest_allocation = 0;
std::string read_only_file;
// Length to cut the next mapped or read file to; -1 means none, and whichever hook performs the
// cut sets it back to -1, so it happens once.
int64_t cut_after_map = -1;
// Raised only for non-null results of malloc_hook and calloc_hook and lowered for each non-null
// free, so it counts blocks taken through the table and still held.
int live_allocations = 0;
std::map<int, std::string> open_fds;  // opened through the table: their names
os_capture* capture = nullptr;
std::vector<os_change>* journal = nullptr;

// Counts the call; true when it is to fail (errno set).
bool fails(os_call kind) {
    // Every call is counted, even one that then fails, so hook_calls includes the failed ones.
    ++calls[kind];
    fault& f = faults[kind];
    if (f.tripped && f.sticky) {
        errno = f.err;
        return true;
    }
    // The zero test comes before the decrement so an unset fault never wraps. With nth 3, the
    // first two calls bring remaining to 2 and 1 and pass; the third brings it to 0, trips and
    // fails; later calls see 0 and pass unless sticky.
    if (f.remaining == 0 || --f.remaining != 0) return false;
    f.tripped = true;
    errno = f.err;
    return true;
}

void record(os_change::kind_t kind, int fd, int64_t position, std::string data = {}) {
    // Without a journal nothing is built; a descriptor not opened through open_hook is recorded
    // with an empty name.
    if (!journal) return;
    auto named = open_fds.find(fd);
    journal->push_back(os_change{kind, named == open_fds.end() ? std::string() : named->second, position,
                                 std::move(data)});
}

int open_hook(const char* name, int flags, mode_t mode) {
    if (fails(CALL_OPEN)) return -1;
    // Any access mode but read-only is refused when the name starts with the read-only name, which
    // rfind at 0 tests, so its temporary file is refused too; this comes before the real open, so
    // nothing is created.
    if ((flags & O_ACCMODE) != O_RDONLY && !read_only_file.empty() &&
        std::string(name).rfind(read_only_file, 0) == 0) {
        errno = EROFS;
        return -1;
    }
    int fd = real.open(name, flags, mode);
    // Only successful opens are remembered, keyed by descriptor, for the journal's names and the
    // open-file count.
    if (fd >= 0) open_fds[fd] = name;
    return fd;
}

int close_hook(int fd) {
    bool failing = fails(CALL_CLOSE);
    // errno is saved before the real close, which may change it; the descriptor is closed and
    // forgotten even when the call is made to fail.
    int err = errno;
    int rc = real.close(fd);
    open_fds.erase(fd);
    if (failing) {
        errno = err;
        return -1;
    }
    return rc;
}

ssize_t pread_hook(int fd, void* buffer, size_t length, off_t position) {
    if (fails(CALL_READ)) return -1;
    // Where data is scanned by reading (no mapping: 32-bit builds), the cut
    // comes before the first read of what it cuts off.
    if (cut_after_map >= 0 && position >= cut_after_map) {
        // The cut goes through the saved table, so it is neither counted nor journaled, and it is
        // cleared whether or not it succeeded.
        if (real.ftruncate(fd, cut_after_map) != 0) {}  // the test then sees no cut
        cut_after_map = -1;
    }
    return real.pread(fd, buffer, length, position);
}

ssize_t pwrite_hook(int fd, const void* buffer, size_t length, off_t position) {
    if (fails(CALL_WRITE)) return -1;
    ssize_t n = real.pwrite(fd, buffer, length, position);
    // Only the n bytes actually written are recorded, so a short write journals a short change.
    if (n > 0) record(os_change::WRITE, fd, position, std::string(static_cast<const char*>(buffer), n));
    return n;
}

ssize_t write_hook(int fd, const void* buffer, size_t length) {
    if (fails(CALL_CONSOLE)) return -1;
    // Only descriptors 1 and 2 are captured; their text never reaches the real stream, and the
    // full length is reported as written.
    if (capture && (fd == 1 || fd == 2)) {
        const auto* text = static_cast<const char*>(buffer);
        (fd == 2 ? capture->err : capture->out).append(text, length);
        capture->all.append(text, length);
        return static_cast<ssize_t>(length);
    }
    return real.write(fd, buffer, length);
}

int fsync_hook(int fd) {
    if (fails(CALL_SYNC)) return -1;
    int rc = real.fsync(fd);
    if (rc == 0) record(os_change::SYNC, fd, 0);
    return rc;
}

int ftruncate_hook(int fd, off_t length) {
    if (fails(CALL_SETSIZE)) return -1;
    int rc = real.ftruncate(fd, length);
    if (rc == 0) record(os_change::SET_SIZE, fd, length);
    return rc;
}

int fallocate_hook(int fd, int mode, off_t position, off_t length) {
    if (fails(CALL_FALLOCATE)) return -1;
    int rc = real.fallocate(fd, mode, position, length);
    // A punched hole reads zeros: the journal sees the write of them it is.
    if (rc == 0 && (mode & FALLOC_FL_PUNCH_HOLE)) {
        // With a journal, a punch of length 4096 at 8192 becomes a WRITE of 4096 zero bytes at
        // 8192; any other successful mode is a RESERVE whose position is the range's end, here
        // 12288.
        if (journal) record(os_change::WRITE, fd, position, std::string(static_cast<size_t>(length), '\0'));
    } else if (rc == 0)
        record(os_change::RESERVE, fd, position + length);
    return rc;
}

ssize_t copy_hook(int from, off_t* from_position, int to, off_t* to_position, size_t length, unsigned flags) {
    if (fails(CALL_COPY)) return -1;
    // The destination position is taken before the copy, which advances the file offset or
    // *to_position, so the read-back below starts where the data landed.
    off_t at = to_position ? *to_position : real.lseek(to, 0, SEEK_CUR);
    ssize_t n = real.copy_file_range(from, from_position, to, to_position, length, flags);
    if (n > 0 && journal) {
        // The journal sees a copy as the write it is: what landed is read back.
        std::string data(static_cast<size_t>(n), '\0');
        ssize_t got = real.pread(to, data.data(), data.size(), at);
        // A failed read-back leaves an empty change and a short one a shorter change.
        data.resize(got > 0 ? static_cast<size_t>(got) : 0);
        record(os_change::WRITE, to, at, std::move(data));
    }
    return n;
}

void* mmap_hook(void* address, size_t length, int protection, int flags, int fd, off_t position) {
    if (fails(CALL_MMAP)) return MAP_FAILED;
    void* map = real.mmap(address, length, protection, flags, fd, position);
    // The cut comes right after the first successful mapping, so the mapping still spans the bytes
    // the cut removes.
    if (map != MAP_FAILED && cut_after_map >= 0) {
        if (real.ftruncate(fd, cut_after_map) != 0) {}  // the test then sees no cut
        cut_after_map = -1;
    }
    return map;
}

int munmap_hook(void* address, size_t length) {
    bool failing = fails(CALL_MUNMAP);
    int err = errno;
    int rc = real.munmap(address, length);  // a mapping left would hold the file open
    if (failing) {
        errno = err;
        return -1;
    }
    return rc;
}

int fstat_hook(int fd, struct stat* st) { return fails(CALL_FSTAT) ? -1 : real.fstat(fd, st); }
int stat_hook(const char* name, struct stat* st) { return fails(CALL_STAT) ? -1 : real.stat(name, st); }
off_t lseek_hook(int fd, off_t position, int whence) {
    return fails(CALL_LSEEK) ? -1 : real.lseek(fd, position, whence);
}
int fcntl_hook(int fd, int command, struct flock* lock) {
    return fails(CALL_LOCK) ? -1 : real.fcntl(fd, command, lock);
}
ssize_t getrandom_hook(void* buffer, size_t length, unsigned flags) {
    return fails(CALL_RANDOM) ? -1 : real.getrandom(buffer, length, flags);
}
int sync_range_hook(int fd, off_t position, off_t length, unsigned flags) {
    return fails(CALL_SYNC_RANGE) ? -1 : real.sync_file_range(fd, position, length, flags);
}
int fadvise_hook(int fd, off_t position, off_t length, int advice) {
    // posix_fadvise reports failure by returning the error number, so the failing case returns
    // errno rather than -1.
    return fails(CALL_FADVISE) ? errno : real.posix_fadvise(fd, position, length, advice);
}
int ioctl_hook(int fd, unsigned long request, void* argument) {
    return fails(CALL_IOCTL) ? -1 : real.ioctl(fd, request, argument);
}
int rename_hook(const char* from, const char* to) { return fails(CALL_RENAME) ? -1 : real.rename(from, to); }
int unlink_hook(const char* name) { return fails(CALL_UNLINK) ? -1 : real.unlink(name); }

bool allocation_refused(uint64_t size) {
    // The largest size is noted before any refusal, so sizes refused by a fault or by the limit
    // still count.
    if (size > largest_allocation) largest_allocation = size;
    if (fails(CALL_ALLOC)) return true;
    // With the limit 4096, a request of 4096 passes and one of 4097 fails with ENOMEM.
    if (alloc_limit == 0 || size <= alloc_limit) return false;
    errno = ENOMEM;
    return true;
}

void* malloc_hook(size_t size) {
    if (allocation_refused(size)) return nullptr;
    void* memory = real.malloc(size);
    if (memory) ++live_allocations;
    return memory;
}

void* calloc_hook(size_t count, size_t size) {
    // The product is taken in 64 bits before the limit is checked against it.
    if (allocation_refused(static_cast<uint64_t>(count) * size)) return nullptr;
    void* memory = real.calloc(count, size);
    if (memory) ++live_allocations;
    return memory;
}

void free_hook(void* memory) {
    // Only non-null pointers lower the count, matching the increments of the allocation hooks.
    if (memory) --live_allocations;
    real.free(memory);
}

int take_break_hook() {
    // The real break is always taken first, so a pending one is consumed at every poll; with nth 2
    // the first poll returns what was pending and the second returns 1.
    int pending = real.take_break();
    if (break_countdown != 0 && --break_countdown == 0) return 1;
    return pending;
}

// In place before any test runs: the table is filled when the program is
// loaded, before this runs.
const bool installed = [] {
    // The initializer runs during static initialization; fcntl_flags, opendir, readdir and
    // closedir stay the saved entries and are neither counted nor failable.
    real = syscalls;
    syscalls = syscall_table{
        .open = open_hook,
        .close = close_hook,
        .pread = pread_hook,
        .pwrite = pwrite_hook,
        .write = write_hook,
        .fsync = fsync_hook,
        .ftruncate = ftruncate_hook,
        .fallocate = fallocate_hook,
        .copy_file_range = copy_hook,
        .mmap = mmap_hook,
        .munmap = munmap_hook,
        .fstat = fstat_hook,
        .stat = stat_hook,
        .lseek = lseek_hook,
        .fcntl = fcntl_hook,
        .fcntl_flags = real.fcntl_flags,
        .getrandom = getrandom_hook,
        .sync_file_range = sync_range_hook,
        .posix_fadvise = fadvise_hook,
        .ioctl = ioctl_hook,
        .malloc = malloc_hook,
        .calloc = calloc_hook,
        .free = free_hook,
        .rename = rename_hook,
        .unlink = unlink_hook,
        .opendir = real.opendir,
        .readdir = real.readdir,
        .closedir = real.closedir,
        .take_break = take_break_hook,
    };
    return true;
}();

}  // namespace

const char* call_name(os_call kind) {
    // The names must stay in the order of os_call, one per kind; CALL_ALLOC appears as malloc.
    static const char* const names[CALL_KINDS] = {
        "open",  "close", "pread",  "pwrite", "write",    "fsync",           "ftruncate",     "fallocate",
        "copy_file_range", "mmap", "munmap", "fstat", "stat", "lseek", "fcntl", "getrandom", "sync_file_range",
        "posix_fadvise", "ioctl", "malloc", "rename", "unlink"};
    return kind < CALL_KINDS ? names[kind] : "?";
}

// The whole fault is replaced, clearing tripped; nth 0 sets no failure.
void hook_fail_call(os_call kind, uint32_t nth, int err, bool sticky) { faults[kind] = fault{nth, err, sticky, false}; }
void hook_break_at_poll(uint32_t nth) { break_countdown = nth; }
void hook_alloc_limit(uint64_t bytes) { alloc_limit = bytes; }
void hook_read_only_file(const std::string& name) { read_only_file = name; }
void hook_cut_before_scan(int64_t length) { cut_after_map = length; }
uint32_t hook_calls(os_call kind) { return calls[kind]; }
int hook_open_files() { return static_cast<int>(open_fds.size()); }
int hook_live_allocations() { return live_allocations; }
uint64_t hook_largest_allocation() { return largest_allocation; }

void hook_capture(os_capture* c) {
    // Flush(StdOut) runs before the pointer changes, so whatever it writes still goes to the
    // previous destination.
    Flush(StdOut);
    capture = c;
}

void hook_journal(std::vector<os_change>* j) { journal = j; }

void hook_reset() {
    (void)installed;
    // open_fds and live_allocations are left alone, since they describe what is held now rather
    // than what happened since the reset.
    for (auto& f : faults) f = fault{};
    for (auto& c : calls) c = 0;
    break_countdown = 0;
    // Through the saved table: a break the real layer holds is discarded without counting a poll.
    real.take_break();  // a break left pending goes
    alloc_limit = 0;
    largest_allocation = 0;
    read_only_file.clear();
    cut_after_map = -1;
}
