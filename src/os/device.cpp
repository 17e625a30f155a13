// What a name leads to: the kind of file, and whether two names are one
// file, seen through partitions, loop devices and other stacked devices.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "os/internal.h"
#include "os/syscalls.h"

namespace {

// What a name is, as far as writing to it can reach: regular files by
// device and inode, block devices by device number.
struct identity {
    bool is_device;
    dev_t dev;  // the device number, or the file's file system
    ino_t ino;  // the file's inode; 0 for a device
};

// Everything a name reaches: itself, and for a block device what lies
// beneath it, to any depth (a partition's whole disk, a loop device's
// backing file, the devices a mapped or RAID device is built on).
struct reach {
    identity items[64];
    uint32_t count;
};

constexpr unsigned LOOP_MAJOR_NUMBER = 7;
constexpr int DEEPEST_STACK = 16;

bool same(const identity& a, const identity& b) {
    return a.is_device == b.is_device && a.dev == b.dev && a.ino == b.ino;
}

// False when the identity was there already (or there is no room): its
// depths are followed once.
bool add_identity(reach* r, const identity& id) {
    for (uint32_t i = 0; i < r->count; ++i)
        if (same(r->items[i], id)) return false;
    if (r->count == sizeof r->items / sizeof r->items[0]) return false;
    r->items[r->count++] = id;
    return true;
}

bool path_exists(const char* path) {
    struct stat st;
    return syscalls.stat(path, &st) == 0;
}

// The whole text of a small sysfs file, without its line end; false when
// there is none.
bool read_sys_text(const char* path, char* text, size_t size) {
    int fd = syscalls.open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t n = syscalls.pread(fd, text, size - 1, 0);
    syscalls.close(fd);
    if (n <= 0) return false;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    text[n] = '\0';
    return true;
}

// A device number written as "major:minor" in a sysfs dev file.
bool read_sys_device(const char* path, dev_t* device) {
    char text[32];
    unsigned major_number = 0, minor_number = 0;
    if (!read_sys_text(path, text, sizeof text) || std::sscanf(text, "%u:%u", &major_number, &minor_number) != 2)
        return false;
    *device = makedev(major_number, minor_number);
    return true;
}

void add_device(reach* r, dev_t device, int depth);

// What stands at a path: a regular file, or a block device and its depths.
void add_path(reach* r, const char* path, int depth) {
    struct stat st;
    if (syscalls.stat(path, &st) != 0) return;
    if (S_ISREG(st.st_mode)) add_identity(r, identity{false, st.st_dev, st.st_ino});
    else if (S_ISBLK(st.st_mode)) add_device(r, st.st_rdev, depth);
}

// A loop device's backing file, as the kernel tells it: by its path in
// sysfs, and by device and inode through the device itself where it can be
// opened (a path may be out of date, the numbers are not).
void add_loop_backing(reach* r, const char* sys, dev_t device, const char* node, int depth) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/loop/backing_file", sys);
    char backing[4096];
    if (read_sys_text(path, backing, sizeof backing)) add_path(r, backing, depth + 1);
    if (!node) return;
    int fd = syscalls.open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return;
    struct stat st;
    struct loop_info64 info {};
    bool ok = syscalls.fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device &&
              syscalls.ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    syscalls.close(fd);
    if (!ok) return;
    if (info.lo_rdevice != 0) add_device(r, static_cast<dev_t>(info.lo_rdevice), depth + 1);
    else add_identity(r, identity{false, static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)});
}

// A block device, and through /sys/dev/block/MAJ:MIN what lies beneath it.
// node is a path to the device where one is known.
void add_device_at(reach* r, dev_t device, const char* node, int depth) {
    if (depth > DEEPEST_STACK || !add_identity(r, identity{true, device, 0})) return;
    char sys[64], path[4096];
    std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(device), minor(device));
    dev_t beneath;
    // A partition: its whole disk.
    std::snprintf(path, sizeof path, "%s/partition", sys);
    if (path_exists(path)) {
        std::snprintf(path, sizeof path, "%s/../dev", sys);
        if (read_sys_device(path, &beneath)) add_device(r, beneath, depth + 1);
    }
    std::snprintf(path, sizeof path, "%s/loop", sys);
    if (major(device) == LOOP_MAJOR_NUMBER || path_exists(path))
        add_loop_backing(r, sys, device, node, depth);
    // Mapped and RAID devices (and loop devices over devices) name the
    // devices they are built on.
    std::snprintf(path, sizeof path, "%s/slaves", sys);
    DIR* dir = syscalls.opendir(path);
    if (!dir) return;
    while (const dirent* entry = syscalls.readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "%s/slaves/%s/dev", sys, entry->d_name);
        if (read_sys_device(path, &beneath)) add_device(r, beneath, depth + 1);
    }
    syscalls.closedir(dir);
}

void add_device(reach* r, dev_t device, int depth) { add_device_at(r, device, nullptr, depth); }

// False when the name leads nowhere.
bool reach_of(const char* name, reach* r) {
    struct stat st;
    if (syscalls.stat(name, &st) != 0) return false;
    r->count = 0;
    if (S_ISBLK(st.st_mode)) add_device_at(r, st.st_rdev, name, 0);
    else add_identity(r, identity{false, st.st_dev, st.st_ino});
    return true;
}

}  // namespace

int32_t FileKind(const char* name) {
    struct stat st;
    if (syscalls.stat(name, &st) != 0) return KIND_NONE;
    if (S_ISREG(st.st_mode)) return KIND_REGULAR;
    if (S_ISBLK(st.st_mode)) return KIND_BLOCK;
    return KIND_OTHER;
}

int32_t SameFile(const char* name1, const char* name2) {
    static reach a, b;  // a few kilobytes each: kept off the stack
    if (!reach_of(name1, &a) || !reach_of(name2, &b)) return 0;
    for (uint32_t i = 0; i < a.count; ++i)
        for (uint32_t j = 0; j < b.count; ++j)
            if (same(a.items[i], b.items[j])) return 1;
    return 0;
}
