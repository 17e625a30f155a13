// check --repair: what it mends, planned from check's findings, and run as
// an in-place rewrite (engine/rewrite.h) that releases nothing and cuts
// nothing:
//   1. the header with blocks_allocated raised to cover every place the map
//      names inside the file and every place a copy will take;
//   3. the copies: each disk block that shares its place with an earlier
//      one gets the data copied to a place no entry names;
//   4. the map pointing at the copies;
//   6. the count, as raised.
// A run stopped anywhere leaves every disk block reading what it read
// before; the next run plans from what is on disk and finishes.
#pragma once

#include <cstdint>

#include "engine/rewrite.h"

struct vdi_handle;

struct repair_plan {
    uint32_t old_count;     // blocks_allocated as found
    rewrite_plan rewrite;   // its moves: the blocks that get a place of their
                            // own, each its own holder; allocated here
};

// Plans the repair of the image whose header and map the handle holds, and
// says what it leaves as it is and why. Nonzero on success; failures (out
// of memory) are reported.
int plan_repair(vdi_handle* handle, uint64_t file_size, repair_plan* plan);
void free_repair_plan(repair_plan* plan);
bool repair_has_work(const repair_plan* plan);

// Runs the plan, saying what each step did once it is durable. Nonzero on
// success; failures are reported.
int run_repair(vdi_handle* handle, const repair_plan* plan);
