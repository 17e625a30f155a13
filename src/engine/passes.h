// The whole-disk passes of the commands, each one block walk: copying a
// disk into a new image or into a raw file, and finding an image's
// all-zero blocks. The disk may be an image, a snapshot chain or a raw
// file (engine/disk_source.h).
#pragma once

#include <cstdint>

#include "engine/disk_source.h"

struct vdi_handle;
struct raw_handle;

// Copies every disk block into a new image whose header and map
// write_new_image has written, with the progress line labelled as given.
// A dynamic image gets the blocks that are not all zero, each at the next
// place, and its count and map written at the end; a fixed image gets every
// block at its own place, but for zero blocks where its file reads zeros by
// itself (a regular file). Nonzero on success; failures and breaks are
// reported.
int copy_disk_to_image(disk_source* disk, vdi_handle* image, const char* label, uint8_t* buffer);

// Copies disk blocks [0, blocks) into a raw file as long as the disk (past
// the disk's end a block is still read, to check it is whole, but nothing
// is written). In a regular file, which must be new (reading zeros), every
// all-zero 4 KiB stretch is left as a hole; a device keeps its old content,
// and a stream (standard output) takes bytes in order, so they get every
// block, zeros written out. Nonzero on
// success; failures and breaks are reported.
int copy_disk_to_raw(disk_source* disk, uint32_t blocks, raw_handle* raw, const char* label,
                     uint8_t* buffer);

// What find_zero_blocks counts.
struct zero_counts {
    uint32_t stored;  // stored blocks seen
    uint32_t zero;    // of them, all zero
    uint32_t kept;    // of them, holding data
};

// Tests every stored block of the image (through a mapping, without copying
// it) and sets `released`, a copy of the image's map, with the all-zero
// ones BLOCK_FREE. The progress line, labelled as given, counts stored
// blocks against the header's blocks_allocated. Nothing is written.
// Nonzero on success; failures and breaks are reported.
int find_zero_blocks(vdi_handle* image, uint8_t* released, const char* label, uint8_t* buffer,
                     zero_counts* counts);
