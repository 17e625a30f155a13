// Shared by the files of the operating system layer; nothing outside
// src/os/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/os.h"
#include "os/syscalls.h"

struct os_file {
    int fd;
    bool console;
    bool regular;
    bool block_device;
    bool write_behind;
    bool stream;  // written in order, without positions (standard output)
    int64_t position;
    // What the last look for data found (transfer.cpp): from seek_from on,
    // a hole up to seek_data, then data up to seek_hole. Forgotten whenever
    // the file is written through this handle.
    int64_t seek_from, seek_data, seek_hole;
};

// Forgets what is known of the file's holes.
inline void forget_holes(os_file* file) { file->seek_from = file->seek_data = file->seek_hole = -1; }

// Operating system errors are kept as errno + this base, above every code
// the program uses itself.
constexpr int32_t ERRNO_BASE = 100000;

// The one place where errno becomes an error code (file.cpp).
void set_error_from(int err);
void set_error(int32_t code);

// The file's length (a device's from its end); -1 with errno set when it
// cannot be had.
int64_t file_length(os_file* file);

// Takes the break that arrived since the last look (signal.cpp): the
// system call table's take_break as the program has it.
int take_break();
