// An open VDI image: the handle, its opening and closing, and its header.
// The block map and block I/O are in image/blocks.h, a new image's header
// and layout in image/new_image.h.
#pragma once

#include <cstdint>

#include "image/format.h"
#include "os/os.h"

struct vdi_handle {
    const char* name;  // as typed; used in every message about this file
    os_file* file;
    uint32_t offset_blocks;
    uint32_t offset_data;
    uint32_t block_size;
    uint32_t blocks;     // blocks_in_hdd
    uint8_t* header;     // HEADER_BYTES, exactly as on disk
    uint8_t* block_map;  // 4 * blocks bytes, entries as on disk; may be null
};

// Opens or creates the image file. Null on failure, already reported. For
// writing (MODE_OLDFILE, MODE_NEWFILE) the image is locked while it stays
// open; MODE_NEWFILE empties an existing file only once the lock is held.
vdi_handle* open_vdi(const char* name, int32_t mode);
// The same for the file at `path`, which every message calls `name`: a new
// image written under a temporary name is reported under its own.
vdi_handle* open_vdi_as(const char* path, const char* name, int32_t mode);
// Zero when closing failed (reported): a written image may be incomplete.
// Accepts null.
int close_vdi(vdi_handle* handle);

// Reads and checks the header area, then copies the block layout into the
// handle. Nonzero on success; failures are reported here.
int read_header(vdi_handle* handle);
int write_header(vdi_handle* handle);

// Header fields, converted from and to little-endian.
inline uint32_t get_header32(const vdi_handle* handle, uint32_t offset) {
    return decode_le32(handle->header + offset);
}
inline uint64_t get_header64(const vdi_handle* handle, uint32_t offset) {
    return decode_le64(handle->header + offset);
}
inline void set_header32(vdi_handle* handle, uint32_t offset, uint32_t value) {
    encode_le32(handle->header + offset, value);
}
inline void set_header64(vdi_handle* handle, uint32_t offset, uint64_t value) {
    encode_le64(handle->header + offset, value);
}
