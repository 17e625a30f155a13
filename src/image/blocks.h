// Block map and block I/O: the only code that computes positions inside the
// map and data areas of an image.
#pragma once

#include <cstdint>

#include "os/os.h"

struct vdi_handle;

int read_block_map(vdi_handle* handle);
// The number of entries of the handle's map that name a data place.
uint32_t count_stored_blocks(const vdi_handle* handle);
// Writes the handle's map; one made of BLOCK_FREE entries when it has none.
int write_block_map(vdi_handle* handle);

// Makes what was written to the image durable. Nonzero on success; a
// failure closes the progress line and is reported.
int sync_image(vdi_handle* handle);

// Bytes of a file that hold (or are to hold) one disk block or a part of
// it: in an image, a place; in a raw file, the block's bytes on the disk.
// A failed transfer is reported with the file's name and the disk block.
struct block_span {
    os_file* file;
    const char* name;  // the file's name, in reports
    int64_t position;
    uint32_t length;
    uint32_t index;    // the disk block a report names
};

// The whole of place `place` of the image, reported as disk block index.
block_span place_span(const vdi_handle* handle, uint32_t place, uint32_t index);
// The place the map names for stored disk block index.
block_span stored_span(const vdi_handle* handle, uint32_t index);

// Reads or writes span->length bytes at the span. Nonzero on success; a
// failure closes the progress line and is reported as report_read_failure
// and report_write_failure say (a position the file cannot take: the fault
// line alone).
int read_span(const block_span* span, uint8_t* buffer);
int write_span(const block_span* span, const uint8_t* buffer);

// Reads or writes stored disk block index (its entry must name a place).
int read_block(vdi_handle* handle, uint8_t* buffer, uint32_t index);
int write_block(vdi_handle* handle, const uint8_t* buffer, uint32_t index);

// The reports of a block transfer that failed, naming the file and the disk
// block: the progress line closed, the fault line (for a read only when the
// system gave an error), then the message. Both return 0.
int report_read_failure(const char* name, uint32_t index, bool fault);
int report_write_failure(const char* name, uint32_t index);
