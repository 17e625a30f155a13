// Shared by the files of the operating system layer; nothing outside
// src/os/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/os.h"

struct os_file {
    int fd;
    bool console;
    bool regular;
    bool block_device;
    bool write_behind;
    int64_t position;
    const char* name;  // as given to Open; not copied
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
// cannot be had. GetFileSize without the test seam's count.
int64_t file_length(os_file* file);

// The test seam (seam.cpp) exists only in the test build of this layer,
// compiled with IMGSMITH_SEAM; in the shipped program these are nothing.
#ifdef IMGSMITH_SEAM
#include "os/hooks.h"
// Counts the call; true when the test wants it to fail (the error is set).
bool seam_fails(os_call kind);
// Records a change to a file for crash replay.
void seam_record(int kind, const os_file* file, int64_t position, const void* data, size_t length);
// True when console output was taken by a capture.
bool seam_captured(bool error_stream, const char* text, size_t length);
// True when the file is to be refused for writing as on read-only media.
bool seam_read_only(const char* name);
void seam_opened(int delta);
void seam_allocated(uint32_t size, int delta);
bool seam_alloc_refused(uint32_t size);
// A break delivered by the test at this poll.
bool seam_break_now();
// Cuts the file just before its data is scanned for zeros (under a fresh
// mapping) when the test asks, as another program might.
void seam_scanning(const os_file* file);
#define SEAM_FAILS(kind) seam_fails(kind)
#define SEAM_RECORD(kind, file, position, data, length) seam_record(kind, file, position, data, length)
#define SEAM_CAPTURED(error_stream, text, length) seam_captured(error_stream, text, length)
#define SEAM_READ_ONLY(name) seam_read_only(name)
#define SEAM_OPENED(delta) seam_opened(delta)
#define SEAM_ALLOCATED(size, delta) seam_allocated(size, delta)
#define SEAM_ALLOC_REFUSED(size) seam_alloc_refused(size)
#define SEAM_BREAK_NOW() seam_break_now()
#define SEAM_SCANNING(file) seam_scanning(file)
#else
#define SEAM_FAILS(kind) false
#define SEAM_RECORD(kind, file, position, data, length) ((void)0)
#define SEAM_CAPTURED(error_stream, text, length) false
#define SEAM_READ_ONLY(name) false
#define SEAM_OPENED(delta) ((void)0)
#define SEAM_ALLOCATED(size, delta) ((void)0)
#define SEAM_ALLOC_REFUSED(size) false
#define SEAM_BREAK_NOW() false
#define SEAM_SCANNING(file) ((void)0)
#endif

// Journal kinds for SEAM_RECORD (the values of os_change::kind_t).
constexpr int CHANGE_WRITE = 0;
constexpr int CHANGE_SET_SIZE = 1;
constexpr int CHANGE_SYNC = 2;
