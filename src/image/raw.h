// An open raw disk file: the disk's bytes from byte 0, with no header.
#pragma once

#include <cstdint>

#include "os/os.h"

struct raw_handle {
    const char* name;  // as typed; not copied
    os_file* file;
};

// Opens the raw file. Null on failure, already reported.
raw_handle* open_raw(const char* name, int32_t mode);
// Zero when closing failed (reported): written data may be incomplete.
int close_raw(raw_handle* handle);

// Reads or writes length bytes of the raw file at position, as disk block
// index: nonzero on success; a failure is reported as that block's
// (report_read_failure, report_write_failure).
int read_raw_block(const raw_handle* handle, uint8_t* buffer, int64_t position, uint32_t length,
                   uint32_t index);
int write_raw_block(const raw_handle* handle, const uint8_t* buffer, int64_t position, uint32_t length,
                    uint32_t index);
