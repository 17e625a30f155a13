// In-place rewrite: an image changed where it lies, as a plan of durable
// steps, each made durable (fsynced) before the next starts, so that the
// image is consistent at every moment whatever stops the command: every
// entry names a place below blocks_allocated (where VirtualBox and qemu put
// the next new block), no place is named twice, and every disk block reads
// what it read before. The steps, in this order, each left out when it has
// nothing to do:
//   1. raise: the header with blocks_allocated raised to cover every place
//      named (a count too small would let the next writer put a new block
//      over a kept one; raising it is always safe);
//   2. release: the map with the released blocks free (the header
//      untouched); from then on the places they held are named by no entry
//      on disk and can take copies;
//   3. copy: each moving block's data copied to its new place, only into
//      places no entry on disk names;
//   4. remap: the map naming the copies;
//   5. cut: the file cut after the last place kept;
//   6. count: the header with the final blocks_allocated (and, where the
//      plan says so, a new modification UUID).
// Between steps the stored count may exceed the blocks stored: a writer
// then appends past every named place. A run stopped anywhere is finished
// by the next one, which plans again from what is on disk.
#pragma once

#include <cstdint>

struct vdi_handle;

// A stored disk block's data copied to another place of the same image.
struct block_move {
    uint32_t block;  // the disk block whose data moves (a failed write names it)
    uint32_t place;  // where it goes
};

constexpr uint64_t REWRITE_NO_CUT = ~0ull;

struct rewrite_plan {
    const char* label;          // of the copies' progress line
    uint32_t raised_count;      // 1: blocks_allocated at least this
    const uint8_t* released;    // 2: the map with the released blocks free
                                //    (else as on disk); null: none released
    block_move* moves;          // 3, 4: by ascending place
    uint32_t move_count;
    uint32_t move_places;       // the copies poll once per place below this
    uint64_t length;            // 5: the file's length at most (REWRITE_NO_CUT:
                                //    the file is not cut)
    uint32_t final_count;       // 6: blocks_allocated at the end
    const uint8_t* modification_uuid;  // 6: UUID_BYTES written with it; null: kept
};

// The packing of an image once the blocks that `released` leaves free are
// released: the stored blocks kept fill places 0 .. packed_places - 1, the
// ones above moving down, by ascending place, into the places below that no
// kept block names, by ascending place; then the file is cut. `released`
// is the image's map (as on disk) with the released blocks' entries
// BLOCK_FREE, and `releases` tells whether any were. Sets *plan, its
// final_count being packed_places and its moves allocated here (FreeVec
// them), with no new modification UUID. Nonzero on success; failures are
// reported.
int plan_packing(const vdi_handle* image, const uint8_t* released, bool releases, rewrite_plan* plan);

// True when the plan changes the image: blocks to release, data to move,
// or a stored count above the final one (as a stopped run leaves it).
bool rewrite_needed(const vdi_handle* image, const rewrite_plan* plan);

// Step 1 alone, for callers that say when it is done: blocks_allocated
// raised to count where it is lower, durably. Nonzero on success (nothing
// to do included); failures are reported.
int raise_allocated_count(vdi_handle* image, uint32_t count);

// Runs the plan's steps on the image (opened for writing, its header and
// map read), through buffer (one block). The handle's map follows the map
// on disk. Nonzero when every step is done and durable; failures and
// breaks are reported, and leave the image as the last durable step left
// it.
int run_rewrite(vdi_handle* image, const rewrite_plan* plan, uint8_t* buffer);
