// The guest's disk, read through whatever holds it: one image, a snapshot
// chain (child first, base last), or a raw file or device. The only code
// that knows what free, zero-block and stored entries mean for reading, and
// how a disk block is looked up through a chain.
#pragma once

#include <cstdint>

#include "image/blocks.h"

struct vdi_handle;
struct raw_handle;

// The most images a chain may hold: a child and its 256 ancestors.
constexpr uint32_t MAX_CHAIN_LEVELS = 257;

struct disk_source {
    const char* name;      // the file named by the user; used in messages
    uint64_t size;         // the disk's size in bytes
    uint32_t block_size;   // bytes per disk block (1 MiB for a raw file)
    uint32_t levels;       // images in the chain, 0 for a raw file
    vdi_handle* images[MAX_CHAIN_LEVELS];  // child first; not owned
    raw_handle* raw;       // the raw file, or null; not owned
};

// Where a disk block's bytes are: in a place of an image, nowhere (they
// read as zeros), or in the raw file.
constexpr uint32_t HELD_ZEROS = 0;
constexpr uint32_t HELD_IN_IMAGE = 1;
constexpr uint32_t HELD_IN_RAW = 2;

struct block_location {
    uint32_t held;       // HELD_ZEROS, HELD_IN_IMAGE or HELD_IN_RAW
    vdi_handle* image;   // HELD_IN_IMAGE: the image whose place holds it
    uint32_t place;      // HELD_IN_IMAGE: the place in that image
};

// A disk of one image whose header and map have been read (and checked).
// The disk's size is the header's disk_size.
void disk_of_image(disk_source* disk, vdi_handle* image);
// A disk of a chain: images[0] the child, each next one its parent; all
// with their maps read and one block size. The size is the child's.
void disk_of_chain(disk_source* disk, vdi_handle* const* images, uint32_t levels);
// A disk of a raw file of the given length, in 1 MiB blocks.
void disk_of_raw(disk_source* disk, raw_handle* raw, uint64_t size);

// The number of disk blocks: the size rounded up to whole blocks.
uint32_t disk_blocks(const disk_source* disk);

// Where disk block index lies: through the chain from the child, a stored
// entry answers; a zero block reads zeros and ends the search; a free entry
// (or a block past an image's blocks_in_hdd) goes on to the parent; past the
// base it reads zeros.
block_location locate_block(const disk_source* disk, uint32_t index);

// The bytes that hold disk block index, held as `at` says (not
// HELD_ZEROS): in an image the whole place, since a block is stored whole;
// in a raw file the block's bytes up to the disk's end.
block_span held_span(const disk_source* disk, block_location at, uint32_t index);

// Asks the kernel to start reading disk blocks [first, first + count) now,
// where they are stored: a raw file's stretch at once, an image's places
// one by one.
void prefetch_blocks(const disk_source* disk, uint32_t first, uint32_t count);

// Reads length bytes of the disk from position into buffer; bytes past the
// disk's end read as zeros. Nonzero on success; a failure is reported with
// the name of the file that could not be read and the disk block.
int read_disk(disk_source* disk, uint64_t position, uint8_t* buffer, uint32_t length);
