// An open raw disk file: the disk's bytes from byte 0, with no header.
#pragma once

#include <cstdint>

#include "image/blocks.h"
#include "os/os.h"

struct raw_handle {
    const char* name;  // as typed; not copied
    os_file* file;
};

// Opens the raw file. Null on failure, already reported.
raw_handle* open_raw(const char* name, int32_t mode);
// The same for the file at `path`, which every message calls `name`.
raw_handle* open_raw_as(const char* path, const char* name, int32_t mode);
// Zero when closing failed (reported): written data may be incomplete.
// Accepts null.
int close_raw(raw_handle* handle);

// length bytes of the raw file at position, as disk block index.
block_span raw_span(const raw_handle* handle, int64_t position, uint32_t length, uint32_t index);
