// Names in folders: renaming, removing, and making a folder's entries
// durable, for outputs written under a temporary name and put in place
// when they are complete.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "os/internal.h"
#include "os/syscalls.h"

int32_t RenameFile(const char* from, const char* to) {
    if (syscalls.rename(from, to) != 0) {
        set_error_from(errno);
        return 0;
    }
    return 1;
}

int32_t DeleteFile(const char* name) {
    if (syscalls.unlink(name) != 0 && errno != ENOENT) {
        set_error_from(errno);
        return 0;
    }
    return 1;
}

int32_t SyncFolder(const char* name) {
    int fd;
    do {
        fd = syscalls.open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_error_from(errno);
        return 0;
    }
    int rc;
    do {
        rc = syscalls.fsync(fd);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    syscalls.close(fd);
    // Some file systems cannot sync a folder; their renames are as durable
    // as they get.
    if (rc != 0 && err != EINVAL && err != EROFS) {
        set_error_from(err);
        return 0;
    }
    return 1;
}
