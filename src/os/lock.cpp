// Whole-file locks, so that two programs never rewrite one image at once.
#include <cerrno>
#include <fcntl.h>

#include "os/internal.h"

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
