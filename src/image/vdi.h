// An open VDI image: its header, block map and block I/O.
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

// The header text check: the identifying text must be a zero-terminated
// printable line within its 64 bytes and contain "VirtualBox Disk Image"
// or, as qemu writes it, "Virtual Disk Image".
bool file_info_is_valid(const uint8_t* file_info);

// A new image's identity: a fresh random creation UUID and modification
// UUID, UUID_BYTES each, in VirtualBox's byte order. Nonzero on success;
// a failure is reported with the image's name.
int make_image_identity(const char* name, uint8_t* uuids);

// Sets up a new image's numbers and header for the given block count,
// type, disk size and identity, with blocks_allocated as given.
void init_new_header(vdi_handle* handle, uint32_t blocks, uint32_t image_type, uint64_t disk_size,
                     uint32_t blocks_allocated, const uint8_t* uuids);

// Gives a new image, whose header init_new_header has filled, its length
// (a fixed image's whole data area, with its disk space reserved), then
// writes the header and a block map: entry i = i for fixed, all BLOCK_FREE
// for dynamic. Nonzero on success; failures are reported here.
int write_new_image(vdi_handle* handle, bool fixed);

// Block map entries, kept in memory in file byte order.
inline uint32_t get_map_entry(const uint8_t* map, uint32_t index) {
    return decode_le32(map + 4 * static_cast<uint64_t>(index));
}
inline void set_map_entry(uint8_t* map, uint32_t index, uint32_t value) {
    encode_le32(map + 4 * static_cast<uint64_t>(index), value);
}

int read_block_map(vdi_handle* handle);

// The reports of a block transfer that failed, naming the file and the disk
// block: the progress line closed, the fault line (for a read only when the
// system gave an error), then the message. Both return 0.
int report_read_failure(const char* name, uint32_t index, bool fault);
int report_write_failure(const char* name, uint32_t index);
int write_block_map(vdi_handle* handle);
// Reads or writes disk block index (its map entry must not be BLOCK_FREE).
int read_block(vdi_handle* handle, uint8_t* buffer, uint32_t index);
int write_block(vdi_handle* handle, const uint8_t* buffer, uint32_t index);
// Reads length bytes from offset within data place `place`, as disk block
// index (named in a failure's report).
int read_place(vdi_handle* handle, uint8_t* buffer, uint32_t index, uint32_t place, uint32_t offset,
               uint32_t length);
// Writes the content of disk block index into data place `place`, whatever
// the map says; failures name disk block index.
int write_block_to(vdi_handle* handle, const uint8_t* buffer, uint32_t index, uint32_t place);

// True when every byte is zero.
bool block_is_zero(const uint8_t* buffer, uint32_t size);

// The calls below move or test block data inside the kernel where it can,
// falling back to the buffer (one block) where it cannot. Failures are
// reported as read_block and write_block report them: a copy that fails is
// a failed write, a source that ends early a failed read.
struct raw_handle;

// How far ahead of the block at hand reading is asked for: enough requests
// in flight to keep a disk busy, little enough to stay in the page cache.
constexpr uint32_t READ_AHEAD_BYTES = 16u << 20;
inline uint32_t read_ahead_blocks(uint32_t block_size) {
    return block_size >= READ_AHEAD_BYTES ? 1 : READ_AHEAD_BYTES / block_size;
}

// Asks the kernel to start reading disk block index (if stored) now.
void prefetch_block(vdi_handle* handle, uint32_t index);
// Tells whether stored disk block index is all zero.
int test_block_zero(vdi_handle* handle, uint8_t* buffer, uint32_t index, bool* zero);
// compact's move: the data of disk block index into data place `place`;
// a failed write names disk block holder, as write_block_to does.
int move_block(vdi_handle* handle, uint8_t* buffer, uint32_t index, uint32_t holder, uint32_t place);
// The first length bytes of stored disk block index, to the raw file at
// position; a failed write names the raw file and disk block index.
int copy_block_out(vdi_handle* handle, uint8_t* buffer, uint32_t index, const raw_handle* raw,
                   int64_t position, uint32_t length);
// A whole block of the raw file, from position, as disk block index (its
// map entry set); a failed read names the raw file and disk block index.
int copy_block_in(vdi_handle* handle, uint8_t* buffer, uint32_t index, const raw_handle* raw,
                  int64_t position);
// Stored disk block index of one image into the place the map of another
// (of the same block size) names for it; a failed write names `to`, a
// source that ends early `from`.
int copy_block_between(vdi_handle* from, vdi_handle* to, uint8_t* buffer, uint32_t index);
