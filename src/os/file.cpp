// Files: opening, reading, writing, positions, lengths and syncing.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/internal.h"

namespace {

int32_t last_error = 0;

int open_flags(int32_t mode) {
    switch (mode) {
        case MODE_OLDFILE: return O_RDWR;
        case MODE_NEWFILE: return O_RDWR | O_CREAT | O_TRUNC;
        case MODE_READWRITE: return O_RDWR | O_CREAT;
        case MODE_READONLY: return O_RDONLY;
        default: return -1;
    }
}

}  // namespace

void set_error_from(int err) { last_error = ERRNO_BASE + err; }
void set_error(int32_t code) { last_error = code; }
int32_t IoErr() { return last_error; }

os_file* Open(const char* name, int32_t mode) {
    int flags = open_flags(mode);
    if (flags < 0) {
        set_error_from(EINVAL);
        return nullptr;
    }
    flags |= O_CLOEXEC;
    // Opening a FIFO for reading would wait for a writer: never wait; what
    // is not a file or a device is refused by the caller once it is open.
    if (mode == MODE_READONLY) flags |= O_NONBLOCK;
    if (mode != MODE_READONLY) {
        // A block device is written only when nobody else uses it: one that
        // is mounted, or held by another program, fails with EBUSY.
        if (FileKind(name) == KIND_BLOCK) flags = (flags & ~(O_CREAT | O_TRUNC)) | O_EXCL;
    }
    int fd;
    do {
        fd = syscalls.open(name, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_error_from(errno);
        return nullptr;
    }
    struct stat st;
    if (syscalls.fstat(fd, &st) != 0) {
        set_error_from(errno);
        syscalls.close(fd);
        return nullptr;
    }
    auto* file = static_cast<os_file*>(syscalls.malloc(sizeof(os_file)));
    if (!file) {
        syscalls.close(fd);
        set_error_from(ENOMEM);
        return nullptr;
    }
    *file = os_file{fd, false, S_ISREG(st.st_mode), S_ISBLK(st.st_mode), false, false, 0, -1, -1, -1};
    // Files and devices are then read as usual, blocking (the other status
    // flags were not set).
    if (mode == MODE_READONLY && (file->regular || file->block_device)) syscalls.fcntl_flags(fd, F_SETFL, 0);
    if (file->regular && mode == MODE_READONLY) syscalls.posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

int32_t Close(os_file* file) {
    if (!file || file->console) return 1;
    if (file->stream) {  // standard output stays open
        syscalls.free(file);
        return 1;
    }
    // Not retried: the descriptor is gone either way, and EINTR loses nothing.
    int err = syscalls.close(file->fd) == 0 ? 0 : errno;
    syscalls.free(file);
    if (err == 0 || err == EINTR) return 1;
    set_error_from(err);
    return 0;
}

int64_t Read(os_file* file, void* buffer, uint32_t length) {
    auto* p = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = syscalls.pread(file->fd, p + done, length - done, file->position);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error_from(errno);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
        file->position += n;
    }
    return done;
}

int64_t Write(os_file* file, const void* buffer, uint32_t length) {
    const auto* p = static_cast<const char*>(buffer);
    int64_t start = file->position;
    forget_holes(file);
    uint32_t done = 0;
    int32_t failed = 0;
    while (done < length) {
        ssize_t n = file->stream ? syscalls.write(file->fd, p + done, length - done)
                                 : syscalls.pwrite(file->fd, p + done, length - done, file->position);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // No progress and no reason given: the device is full.
            failed = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<uint32_t>(n);
        file->position += n;
    }
    if (failed) {
        set_error_from(failed);
        return -1;
    }
    if (file->write_behind) syscalls.sync_file_range(file->fd, start, done, SYNC_FILE_RANGE_WRITE);
    return done;
}

void WriteBehind(os_file* file) { file->write_behind = true; }

int32_t ChangeFilePosition(os_file* file, int64_t position, int32_t mode) {
    if (mode != OFFSET_BEGINNING || position < 0) {
        set_error_from(EINVAL);
        return 0;
    }
    file->position = position;
    return 1;
}

namespace {

// A device keeps its length: it will do when it is long enough. A
// character device cannot tell its length and is taken as it is.
int32_t device_length_will_do(os_file* file, int64_t size) {
    if (!file->block_device) return 1;
    int64_t end = file_length(file);
    if (end < 0) {
        set_error_from(errno);
        return 0;
    }
    if (end < size) {
        set_error_from(ENOSPC);
        return 0;
    }
    return 1;
}

int32_t set_length(os_file* file, int64_t size, bool reserve) {
    forget_holes(file);
    if (size < 0) {
        set_error_from(EFBIG);
        return 0;
    }
    if (!file->regular) {
        struct stat st;
        if (syscalls.fstat(file->fd, &st) != 0) {
            set_error_from(errno);
            return 0;
        }
        if (!S_ISREG(st.st_mode)) return device_length_will_do(file, size);
    }
    int rc;
    do {
        rc = syscalls.ftruncate(file->fd, size);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && reserve && size > 0) {
        do {
            rc = syscalls.fallocate(file->fd, 0, 0, size);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno == EOPNOTSUPP) rc = 0;  // cannot reserve: the length will do
    }
    if (rc != 0) {
        set_error_from(errno);
        return 0;
    }
    return 1;
}

}  // namespace

int32_t ChangeFileSize(os_file* file, int64_t size, int32_t mode) {
    if (mode != OFFSET_BEGINNING) {
        set_error_from(EINVAL);
        return 0;
    }
    return set_length(file, size, false);
}

int32_t ReserveFileSpace(os_file* file, int64_t size) { return set_length(file, size, true); }

int64_t file_length(os_file* file) {
    struct stat st;
    if (syscalls.fstat(file->fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    // Devices report no size through fstat; their end tells it.
    off_t end = syscalls.lseek(file->fd, 0, SEEK_END);
    return end < 0 ? -1 : end;
}

int64_t GetFileSize(os_file* file) {
    int64_t length = file_length(file);
    if (length < 0) set_error_from(errno);
    return length;
}

int32_t SyncFile(os_file* file) {
    int rc;
    do {
        rc = syscalls.fsync(file->fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        set_error_from(errno);
        return 0;
    }
    return 1;
}

int32_t IsRegularFile(os_file* file) { return file && file->regular ? 1 : 0; }
int32_t IsBlockDevice(os_file* file) { return file && file->block_device ? 1 : 0; }

int32_t StandardStreamOf(const char* name) {
    struct stat named, out, in;
    if (syscalls.stat(name, &named) != 0) return STREAM_NONE;
    // /dev/null, /dev/zero and the like: writing there mixes nothing up.
    if (S_ISCHR(named.st_mode) && major(named.st_rdev) == 1) return STREAM_NONE;
    if (syscalls.fstat(1, &out) == 0 && out.st_dev == named.st_dev && out.st_ino == named.st_ino)
        return STREAM_OUTPUT;
    if (syscalls.fstat(0, &in) == 0 && in.st_dev == named.st_dev && in.st_ino == named.st_ino)
        return STREAM_INPUT;
    return STREAM_NONE;
}

os_file* OpenStandardOutput() {
    auto* file = static_cast<os_file*>(syscalls.malloc(sizeof(os_file)));
    if (!file) {
        set_error_from(ENOMEM);
        return nullptr;
    }
    *file = os_file{1, false, false, false, false, true, 0, -1, -1, -1};
    return file;
}
