// check --repair: what it mends, planned from check's findings, and the
// durable steps that mend it. Every step is made durable before the next
// starts, and each state between them is as safe for the next writer as
// the image was before (it puts a new block at place blocks_allocated):
//   1. the header with blocks_allocated raised to cover every place the map
//      names inside the file and every place a copy will take;
//   2. the copies: each disk block that shares its place with an earlier
//      one gets the data copied to a place no entry names;
//   3. the map pointing at the copies.
// A run stopped anywhere leaves every disk block reading what it read
// before; the next run plans from what is on disk and finishes.
#pragma once

#include <cstdint>

struct vdi_handle;

struct repair_plan {
    uint32_t old_count;  // blocks_allocated as found
    uint32_t new_count;  // blocks_allocated to write (old_count: none)
    uint32_t copies;
    uint32_t* copy_block;  // disk blocks that get a place of their own
    uint32_t* copy_place;  // the places they get
};

// Plans the repair of the image whose header and map the handle holds, and
// says what it leaves as it is and why. Nonzero on success; failures (out
// of memory) are reported.
int plan_repair(vdi_handle* handle, uint64_t file_size, repair_plan* plan);
void free_repair_plan(repair_plan* plan);
bool repair_has_work(const repair_plan* plan);

// The steps, in this order. Each reports what it did, or its failure.
int raise_block_count(vdi_handle* handle, const repair_plan* plan);
int copy_shared_blocks(vdi_handle* handle, const repair_plan* plan);
int point_map_at_copies(vdi_handle* handle, const repair_plan* plan);
