// What a name leads to: the kind of file, and whether two names are one
// file, loop devices included.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/internal.h"

namespace {

struct identity {
    dev_t dev;
    ino_t ino;
};

constexpr unsigned LOOP_MAJOR_NUMBER = 7;

// The file behind a loop device; false for anything else.
bool loop_backing(const char* name, const struct stat& st, identity* backing) {
    if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != LOOP_MAJOR_NUMBER) return false;
    int fd = syscalls.open(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct loop_info64 info {};
    bool ok = syscalls.ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    syscalls.close(fd);
    if (!ok) return false;
    *backing = identity{static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
    return true;
}

bool same(const identity& a, const identity& b) { return a.dev == b.dev && a.ino == b.ino; }

}  // namespace

int32_t FileKind(const char* name) {
    struct stat st;
    if (syscalls.stat(name, &st) != 0) return KIND_NONE;
    if (S_ISREG(st.st_mode)) return KIND_REGULAR;
    if (S_ISBLK(st.st_mode)) return KIND_BLOCK;
    return KIND_OTHER;
}

int32_t SameFile(const char* name1, const char* name2) {
    struct stat a, b;
    if (syscalls.stat(name1, &a) != 0 || syscalls.stat(name2, &b) != 0) return 0;
    identity ia{a.st_dev, a.st_ino}, ib{b.st_dev, b.st_ino}, backing{};
    if (same(ia, ib)) return 1;
    if (loop_backing(name1, a, &backing) && same(backing, ib)) return 1;
    if (loop_backing(name2, b, &backing) && same(backing, ia)) return 1;
    return 0;
}
