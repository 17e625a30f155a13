// The block walk: the loop every long command runs over the disk, one disk
// block at a time. The walk does what each block needs whatever the
// command: progress and break polling, reading ahead, the block's length
// cut by the disk's size, where it is held, and (when asked) whether it is
// all zero. It hands each block to the command as a walk_step record; the
// command decides from it what to do and does it with store_block or with
// its own bookkeeping:
//
//     block_walk walk;
//     start_walk(&walk, &disk, "converting", blocks, buffer);
//     walk.tests_zeros = true;
//     walk_step step;
//     while (walk_next(&walk, &step)) {
//         if (step.zero) continue;
//         if (!store_block(&walk, &step, &target)) return 0;
//     }
//     return !walk.failed;
//
// The same pieces serve loops that are not over disk blocks in order (the
// copies of an in-place rewrite): the read-ahead window, the zero test and
// the copy with its fallback.
#pragma once

#include <cstdint>

#include "engine/disk_source.h"
#include "image/blocks.h"

// How far ahead of the block at hand reading is asked for: enough requests
// in flight to keep a disk busy, little enough to stay in the page cache.
constexpr uint32_t READ_AHEAD_BYTES = 16u << 20;
inline uint32_t read_ahead_blocks(uint32_t block_size) {
    return block_size >= READ_AHEAD_BYTES ? 1 : READ_AHEAD_BYTES / block_size;
}

// A read-ahead window over items worked on in order (disk blocks, or the
// blocks of a list of copies): before item k is worked on, items up to
// k + ahead have been asked for, each once.
struct read_window {
    uint32_t ahead;  // items asked for beyond the one at hand
    uint32_t asked;  // items [0, asked) have been asked for
};
void start_window(read_window* window, uint32_t block_size);
// Slides the window to item k of count: the items to ask for now are
// [*first, *end) (none when equal).
void slide_window(read_window* window, uint32_t k, uint32_t count, uint32_t* first, uint32_t* end);

struct block_walk {
    disk_source* disk;    // what is walked; not owned
    uint8_t* buffer;      // one block, the caller's
    const char* label;    // of the progress line
    uint32_t blocks;      // disk blocks walked: 0 .. blocks - 1
    uint32_t block_size;  // the walk's blocks: the disk's own, unless set
                          // otherwise; other sizes are read through the disk
    uint32_t total;       // progress total: blocks, unless set otherwise
    bool counts_stored;   // progress counts stored blocks, not every block
    bool tests_zeros;     // each stored block is tested for zeros
    bool keeps_holes;     // store_block's copies keep the holes of the source
    uint32_t next;        // the next disk block
    uint32_t done;        // progress count so far
    bool failed;          // the walk ended early: a break or a failed test, reported
    read_window window;
};

// What the walk found out about one disk block.
struct walk_step {
    uint32_t index;        // the disk block
    int64_t position;      // where it starts on the disk (at most the disk's size)
    uint32_t length;       // its bytes within the disk: the block size, less for the
                           // last block, 0 past the disk's end
    block_location at;     // where it is held
    bool zero;             // reads zeros: not stored, or tested all zero
    bool loaded;           // the buffer holds its bytes (read, since the file
                           // could not be tested where it lies, or read through
                           // the disk), padded with zeros to the block size
    bool through;          // read through the disk: the walk's blocks are not
                           // the disk's, so no one file holds it
};

// Starts a walk over disk blocks [0, blocks) of the disk, with progress
// against blocks, no zero test; set total, counts_stored and tests_zeros
// after this to change that.
void start_walk(block_walk* walk, disk_source* disk, const char* label, uint32_t blocks, uint8_t* buffer);

// Moves to the next disk block: shows progress, polls the break, reads
// ahead, and fills *step. Zero after the last block (the progress line
// finished and closed) or when the walk fails (walk->failed set, reported:
// a break, or a block that could not be tested).
int walk_next(block_walk* walk, walk_step* step);

// Puts the step's block at `to` (to->length bytes): zeros when it reads
// zeros, the buffer when it is loaded, else a copy from where it is held.
// A target longer than the block's bytes gets zeros after them. Nonzero on
// success; failures are reported.
int store_block(block_walk* walk, const walk_step* step, const block_span* to);

// Tells whether the bytes of a span are all zero: tested where they lie,
// through a mapping where the file allows it (holes without a look), else
// read into buffer (*loaded set). A span the file ends within is a read
// failure.
int test_span_zero(const block_span* span, uint8_t* buffer, bool* zero, bool* loaded);

// Copies to->length bytes from `from` to `to` inside the kernel where it
// can, else through buffer (one block). from->length bytes of the source
// must be there: a source shorter than the target is read and padded with
// zeros; one longer is read whole after the copy, so that a block cut short
// in its file fails whether or not the kernel copied it. A failed copy is a
// failed write of `to`, a source that ends early a failed read of `from`.
// With keep_holes, only the source's data is copied and its holes become
// holes of the target (CopyFileExtents): for targets that need
// not have their space reserved.
int copy_span(const block_span* from, const block_span* to, uint8_t* buffer, bool keep_holes = false);

// True when every byte is zero.
bool block_is_zero(const uint8_t* buffer, uint32_t size);

// A buffer of the given size, content undefined; null when there is no
// memory, reported.
uint8_t* alloc_buffer(uint32_t size);
