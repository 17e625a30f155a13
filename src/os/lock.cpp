// Locks on images: whole-file ones, so that two programs never rewrite one
// image at once, and readers' ones, which keep writers out but not other
// readers.
#include <cerrno>
#include <fcntl.h>

#include "os/internal.h"
#include "os/syscalls.h"

int32_t LockFile(os_file* file) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    int rc;
    do {
        rc = syscalls.fcntl(file->fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 1;
    if (errno == EAGAIN || errno == EACCES) {
        set_error(ERROR_OBJECT_IN_USE);
        return 0;
    }
    // A file system without such locks: go on without one.
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return 1;
    set_error_from(errno);
    return 0;
}

namespace {

// The bytes qemu holds shared locks on while it uses an image: 100 while it
// reads, 101 and 103 while it may write and resize; 201 while it lets no
// one else write. qemu-img convert reading holds 100 and 201, and so does a
// reader here: qemu then reads beside it and will not write.
constexpr off_t QEMU_READS = 100;
constexpr off_t QEMU_WRITES = 101;
constexpr off_t QEMU_RESIZES = 103;
constexpr off_t QEMU_SHARES_NO_WRITER = 201;

// What became of a byte's lock, or what a test found.
constexpr int BYTE_OURS = 0;      // the shared lock is taken, or nobody holds the byte
constexpr int BYTE_HELD = 1;      // another holds it (a lock was refused, a test found one)
constexpr int BYTE_NO_LOCKS = 2;  // the file system has no such locks
constexpr int BYTE_FAILED = 3;    // errno tells

// Takes a shared lock on one byte, or (test) looks for another's lock on it.
int lock_byte(int fd, off_t at, bool test) {
    struct flock lock {};
    lock.l_type = test ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    int rc;
    do {
        rc = syscalls.fcntl(fd, test ? F_OFD_GETLK : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return test && lock.l_type != F_UNLCK ? BYTE_HELD : BYTE_OURS;
    if (errno == EAGAIN || errno == EACCES) return BYTE_HELD;
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return BYTE_NO_LOCKS;
    return BYTE_FAILED;
}

}  // namespace

int32_t LockFileShared(os_file* file) {
    // The readers' bytes first, then a look for a writer's: a writer that
    // comes later finds ours and stays out.
    const struct {
        off_t at;
        bool test;
    } steps[] = {{QEMU_READS, false}, {QEMU_SHARES_NO_WRITER, false}, {QEMU_WRITES, true}, {QEMU_RESIZES, true}};
    for (const auto& step : steps) {
        switch (lock_byte(file->fd, step.at, step.test)) {
            case BYTE_OURS: break;
            case BYTE_NO_LOCKS: return 1;  // go on without
            case BYTE_HELD: set_error(ERROR_OBJECT_IN_USE); return 0;
            default: set_error_from(errno); return 0;
        }
    }
    return 1;
}
