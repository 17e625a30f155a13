// The table of system calls, naming the C library's functions. Calls whose
// C declaration takes variable arguments get a fixed signature here.
#include "os/syscalls.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/internal.h"

namespace {

// fcntl is split into two entries, one taking a lock structure and one an integer status value,
// because a single fixed pointer type cannot take both.
int open_name(const char* name, int flags, mode_t mode) { return ::open(name, flags, mode); }
int stat_name(const char* name, struct stat* st) { return ::stat(name, st); }
int stat_fd(int fd, struct stat* st) { return ::fstat(fd, st); }
int lock_fd(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int flags_fd(int fd, int command, int value) { return ::fcntl(fd, command, value); }
int control_fd(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

}  // namespace

// The entries follow the member order of syscall_table, as C++ designated initializers require.
// take_break is the one entry that is not a C library function: it reads the flag that the Ctrl-C
// handler in signal.cpp sets.
syscall_table syscalls = {
    .open = open_name,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .write = ::write,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .fallocate = ::fallocate,
    .copy_file_range = ::copy_file_range,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .fstat = stat_fd,
    .stat = stat_name,
    .lseek = ::lseek,
    .fcntl = lock_fd,
    .fcntl_flags = flags_fd,
    .getrandom = ::getrandom,
    .sync_file_range = ::sync_file_range,
    .posix_fadvise = ::posix_fadvise,
    .ioctl = control_fd,
    .malloc = std::malloc,
    .calloc = std::calloc,
    .free = std::free,
    .rename = std::rename,
    .unlink = ::unlink,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .take_break = take_break,
};
