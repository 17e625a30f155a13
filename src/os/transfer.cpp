// Moving and testing file data inside the kernel: reading ahead, copying
// between files, and testing for zeros through a read-only mapping, so that
// the data does not pass through the program's own buffers.
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "os/internal.h"

namespace {

// A mapped page whose file was cut under the program raises SIGBUS; while a
// mapping is read, that becomes a read error instead.
sigjmp_buf bus_jump;
volatile sig_atomic_t bus_armed = 0;

void on_bus(int) {
    if (bus_armed) siglongjmp(bus_jump, 1);
    ::signal(SIGBUS, SIG_DFL);  // not ours: as if there were no handler
    ::raise(SIGBUS);
}

// Installed once, at the first mapping: outside a scan it behaves as if it
// were not there. SA_NODEFER leaves SIGBUS unblocked after the jump, so no
// signal mask needs saving per scan.
void catch_bus_errors() {
    static bool installed = false;
    if (installed) return;
    struct sigaction bus {};
    bus.sa_handler = on_bus;
    bus.sa_flags = SA_NODEFER;
    sigemptyset(&bus.sa_mask);
    ::sigaction(SIGBUS, &bus, nullptr);
    installed = true;
}

// 1 when the mapped bytes are all zero, 0 when not, -1 when they could not
// be read (the file was cut under the mapping).
int scan_mapping(const void* memory, size_t size) {
    if (sigsetjmp(bus_jump, 0) != 0) {
        bus_armed = 0;
        return -1;
    }
    bus_armed = 1;
    int zero = MemIsZero(memory, size) ? 1 : 0;
    bus_armed = 0;
    return zero;
}

bool unsupported(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The next stretch of data of a regular file in [at, end): [*data, *hole).
// False when there is none (the rest is a hole). Where the file system
// cannot tell, all of it is data. What was found is kept, so that a file
// read block after block is asked once per stretch, not once per block.
bool next_data(os_file* file, int64_t at, int64_t end, int64_t* data, int64_t* hole) {
    if (!(file->seek_from >= 0 && file->seek_from <= at && at < file->seek_hole)) {
        off_t found = syscalls.lseek(file->fd, at, SEEK_DATA);
        if (found < 0 && errno != ENXIO) {
            *data = at;
            *hole = end;
            return true;
        }
        off_t after = found < 0 ? -1 : syscalls.lseek(file->fd, found, SEEK_HOLE);
        file->seek_from = at;
        file->seek_data = found < 0 ? INT64_MAX : found;
        file->seek_hole = found < 0 ? INT64_MAX : after < 0 ? found + 1 : after;
        if (after < 0 && found >= 0) {  // cannot tell where the data ends: only this look holds
            *data = found;
            *hole = end;
            forget_holes(file);
            return found < end;
        }
    }
    int64_t start = file->seek_data > at ? file->seek_data : at;
    if (start >= end) return false;
    *data = start;
    *hole = file->seek_hole < end ? file->seek_hole : end;
    return true;
}

// Reads [position, position + length) a piece at a time and tests it: 1 all
// zero, 0 not, -1 unreadable (a read error, or the file cut short).
int scan_by_reading(os_file* file, int64_t position, int64_t length) {
    static char piece[64 * 1024];
    while (length > 0) {
        size_t want = length < static_cast<int64_t>(sizeof piece) ? static_cast<size_t>(length) : sizeof piece;
        ssize_t n = syscalls.pread(file->fd, piece, want, position);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // cut under the program
            return -1;
        }
        if (!MemIsZero(piece, static_cast<size_t>(n))) return 0;
        position += n;
        length -= n;
    }
    return 1;
}

// Tests [position, position + length) through a read-only mapping: 1 all
// zero, 0 not, -1 unreadable (cut under the mapping), -2 cannot be mapped.
// A 32-bit program reads instead: its address space is scarce, and mapping
// beyond 4 GiB of a file is not dependable there (qemu-user, which runs the
// big-endian tests, cuts such offsets to 32 bits).
int scan_range(os_file* file, int64_t position, int64_t length) {
    if (sizeof(void*) < 8) return scan_by_reading(file, position, length);
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    int64_t start = position - position % page;
    size_t lead = static_cast<size_t>(position - start), span = lead + static_cast<size_t>(length);
    void* map = syscalls.mmap(nullptr, span, PROT_READ, MAP_SHARED, file->fd, start);
    if (map == MAP_FAILED) return -2;
    catch_bus_errors();
    int scanned = scan_mapping(static_cast<const char*>(map) + lead, static_cast<size_t>(length));
    syscalls.munmap(map, span);
    if (scanned == -1) errno = EIO;  // cut under the mapping
    return scanned;
}

}  // namespace

void ReadAhead(os_file* file, int64_t position, int64_t length) {
    if (length <= 0) return;
    const int64_t end = position + length;
    // Only the data of a sparse file is read ahead: reading its holes would
    // fill the page cache with pages of zeros (and make them data).
    int64_t at = position;
    while (at < end) {
        int64_t data = at, hole = end;
        if (file->regular && !next_data(file, at, end, &data, &hole)) return;
        syscalls.posix_fadvise(file->fd, data, hole - data, POSIX_FADV_WILLNEED);
        at = hole;
    }
}

int64_t CopyFileData(os_file* from, int64_t from_position, os_file* to, int64_t to_position,
                     uint32_t length) {
    if (to->stream) return -2;  // copies go to a place in a file; a stream has none
    off_t in = from_position, out = to_position;
    uint32_t done = 0;
    int failed = 0;
    while (done < length) {
        ssize_t n = syscalls.copy_file_range(from->fd, &in, to->fd, &out, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (done == 0 && unsupported(errno)) return -2;  // the caller reads and writes
            failed = errno;
            break;
        }
        if (n == 0) break;  // the source ends here
        done += static_cast<uint32_t>(n);
    }
    if (done > 0) forget_holes(to);
    if (failed) {
        set_error_from(failed);
        return -1;
    }
    if (to->write_behind && done > 0) syscalls.sync_file_range(to->fd, to_position, done, SYNC_FILE_RANGE_WRITE);
    return done;
}

int64_t CopyFileExtents(os_file* from, int64_t from_position, os_file* to, int64_t to_position,
                        uint32_t length) {
    if (!from->regular || !to->regular) return CopyFileData(from, from_position, to, to_position, length);
    const int64_t file_end = file_length(from);
    if (file_end < 0) return CopyFileData(from, from_position, to, to_position, length);
    const int64_t left = file_end > from_position ? file_end - from_position : 0;
    const int64_t end = from_position + (left < length ? left : length);
    for (int64_t at = from_position; at < end;) {
        int64_t data = end, hole = end;
        if (!next_data(from, at, end, &data, &hole)) data = hole = end;
        if (data > at) {  // a hole of the source: one in the target too
            int rc;
            do {
                rc = syscalls.fallocate(to->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                        to_position + (at - from_position), data - at);
            } while (rc != 0 && errno == EINTR);
            forget_holes(to);
            if (rc != 0 && !unsupported(errno)) {
                set_error_from(errno);
                return -1;
            }
            if (rc != 0) {  // cannot punch: the zeros are copied
                int64_t n = CopyFileData(from, at, to, to_position + (at - from_position),
                                         static_cast<uint32_t>(data - at));
                if (n < 0) return n;
            }
        }
        if (hole > data) {
            const auto want = static_cast<uint32_t>(hole - data);
            int64_t n = CopyFileData(from, data, to, to_position + (data - from_position), want);
            if (n < 0) return n;
            if (n < want) return data - from_position + n;
        }
        at = hole;
    }
    // A hole at the end leaves the target as long as the copy says.
    const int64_t copied = end - from_position;
    const int64_t to_end = file_length(to);
    if (to_end >= 0 && to_end < to_position + copied) {
        int rc;
        do {
            rc = syscalls.ftruncate(to->fd, to_position + copied);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            set_error_from(errno);
            return -1;
        }
    }
    return copied;
}

int64_t TestZero(os_file* file, int64_t position, uint32_t length, int32_t* zero) {
    if (!file->regular && !file->block_device) return -2;
    int64_t file_end = file_length(file);
    if (file_end < 0) return -2;
    *zero = 1;
    if (position >= file_end || length == 0) return 0;
    const uint32_t available = file_end - position < length ? static_cast<uint32_t>(file_end - position) : length;
    const int64_t end = position + available;
    // Holes read as zeros without a look; the data between them is mapped
    // and tested, a stretch at a time.
    for (int64_t at = position; at < end;) {
        int64_t data = at, hole = end;
        if (file->regular && !next_data(file, at, end, &data, &hole)) break;
        int scanned = scan_range(file, data, hole - data);
        if (scanned == -2) return -2;
        if (scanned == -1) {
            set_error_from(errno);
            return -1;
        }
        if (scanned == 0) {
            *zero = 0;
            break;
        }
        at = hole;
    }
    return available;
}
