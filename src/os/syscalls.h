// The system calls the platform layer makes, as one table of pointers. Every
// call to the system from src/os/ goes through it, and nothing else in the
// program calls the system for files, memory or randomness. The table starts
// out naming the C library's own functions; the tests put functions of
// their own in its place (to make a call fail, count calls, capture output
// or record changes) and so run the same object code as the program.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct stat;
struct flock;
struct __dirstream;
struct dirent;

struct syscall_table {
    int (*open)(const char* name, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buffer, size_t length, off_t position);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t length, off_t position);
    ssize_t (*write)(int fd, const void* buffer, size_t length);  // the console streams
    int (*fsync)(int fd);  // files and folders
    int (*ftruncate)(int fd, off_t length);
    int (*fallocate)(int fd, int mode, off_t position, off_t length);
    ssize_t (*copy_file_range)(int from, off_t* from_position, int to, off_t* to_position, size_t length,
                               unsigned flags);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t position);
    int (*munmap)(void* address, size_t length);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* name, struct stat* st);
    off_t (*lseek)(int fd, off_t position, int whence);
    int (*fcntl)(int fd, int command, struct flock* lock);  // locks only
    int (*fcntl_flags)(int fd, int command, int value);     // status flags
    ssize_t (*getrandom)(void* buffer, size_t length, unsigned flags);
    int (*sync_file_range)(int fd, off_t position, off_t length, unsigned flags);
    int (*posix_fadvise)(int fd, off_t position, off_t length, int advice);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    void* (*malloc)(size_t size);
    void* (*calloc)(size_t count, size_t size);
    void (*free)(void* memory);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* name);
    struct __dirstream* (*opendir)(const char* name);
    struct dirent* (*readdir)(struct __dirstream* folder);
    int (*closedir)(struct __dirstream* folder);
    // No system call: takes the break (Ctrl-C) that arrived since the last
    // look, nonzero when there was one. Each poll of the break asks it once.
    int (*take_break)();
};

extern syscall_table syscalls;
