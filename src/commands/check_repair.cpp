#include "commands/check_repair.h"

#include <algorithm>

#include "console/progress.h"
#include "image/findings.h"
#include "engine/block_walk.h"
#include "image/blocks.h"
#include "image/vdi.h"

namespace {

int sync_image(vdi_handle* handle) {
    if (!SyncFile(handle->file)) {
        stop_progress();
        PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to sync vdi file\n", handle->name);
        return 0;
    }
    return 1;
}

// Findings that put the map or the data area out of place: nothing can be
// written safely then.
bool layout_damaged(uint32_t kind) {
    switch (kind) {
        case FIND_MAP_IN_HEADER:
        case FIND_MAP_IN_HEADER_AREA:
        case FIND_DATA_IN_MAP:
        case FIND_MAP_TOO_LONG:
        case FIND_MAP_PAST_END:
        case FIND_BLOCK_SIZE_ZERO:
        case FIND_BLOCK_SIZE:
            return true;
        default:
            return false;
    }
}

// What the walk over the findings gathered for the plan.
struct gathered {
    uint32_t* missing;  // places past the end of the file that entries name, sorted
    uint32_t missing_count;
    bool damaged, header_left, unused_left;
};

bool named_past_end(const gathered* g, uint32_t place) {
    return std::binary_search(g->missing, g->missing + g->missing_count, place);
}

void* allocate(uint64_t bytes) {
    void* memory = bytes <= 0xFFFFFFFFull ? AllocVecTagList(static_cast<uint32_t>(bytes ? bytes : 1), nullptr) : nullptr;
    if (!memory) PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
    return memory;
}

// Walks the findings, noting the shared places to copy and what is left.
int gather(vdi_handle* handle, finding_walk* walk, repair_plan* plan, gathered* g) {
    // Without a map (it lies out of the file) there are no entries to note.
    const uint32_t blocks = handle->block_map ? handle->blocks : 0;
    plan->copy_block = static_cast<uint32_t*>(allocate(4ull * blocks));
    g->missing = plan->copy_block ? static_cast<uint32_t*>(allocate(4ull * blocks)) : nullptr;
    if (!g->missing) return 0;
    for (finding f; next_finding(walk, &f);) {
        if (layout_damaged(f.kind)) {
            g->damaged = true;
        } else if (finding_is_virtualbox_rule(f.kind)) {
            g->header_left = true;
        } else if (f.kind == FIND_PLACE_PAST_END) {
            g->missing[g->missing_count++] = f.b;
            FPrintf(StdOut, "%s: disk block %lu left as it is: its data is missing\n", handle->name, f.a);
        } else if (f.kind == FIND_PLACE_SHARED) {
            plan->copy_block[plan->copies++] = f.b;
        } else if (f.kind == FIND_UNUSED_PLACES) {
            g->unused_left = true;
        }
    }
    std::sort(g->missing, g->missing + g->missing_count);
    return 1;
}

// Gives each block to copy the lowest place no entry names, below the
// count first (places in use by nobody), then above it.
int choose_places(const finding_walk* walk, const gathered* g, repair_plan* plan) {
    plan->copy_place = static_cast<uint32_t*>(allocate(4ull * plan->copies));
    if (!plan->copy_place) return 0;
    uint32_t p = 0;
    for (uint32_t k = 0; k < plan->copies; ++k, ++p) {
        while (p < BLOCK_ZERO && (place_is_named_in_file(walk, p) || named_past_end(g, p))) ++p;
        if (p >= BLOCK_ZERO) {
            plan->copies = k;  // no place left: the rest stays shared
            break;
        }
        plan->copy_place[k] = p;
        if (p + 1 > plan->new_count) plan->new_count = p + 1;
    }
    return 1;
}

}  // namespace

int plan_repair(vdi_handle* handle, uint64_t file_size, repair_plan* plan) {
    *plan = repair_plan{};
    plan->old_count = plan->new_count = get_header32(handle, HDR_BLOCKS_ALLOCATED);
    finding_walk walk;
    if (!start_finding_walk(&walk, handle->header, handle->block_map, file_size)) return 0;
    gathered g{};
    int ok = gather(handle, &walk, plan, &g);
    if (ok && g.damaged) {
        FPrintf(StdOut, "%s: the block map or the data area is out of place: nothing repaired\n", handle->name);
        plan->copies = 0;
    } else if (ok) {
        if (walk.holders_end > plan->new_count) plan->new_count = walk.holders_end;
        ok = choose_places(&walk, &g, plan);
        if (g.header_left) FPrintf(StdOut, "%s: the header's findings are left as they are\n", handle->name);
        if (g.unused_left) FPrintf(StdOut, "%s: unused places left to compact\n", handle->name);
    }
    FreeVec(g.missing);
    end_finding_walk(&walk);
    return ok;
}

void free_repair_plan(repair_plan* plan) {
    FreeVec(plan->copy_block);
    FreeVec(plan->copy_place);
    *plan = repair_plan{};
}

bool repair_has_work(const repair_plan* plan) { return plan->new_count != plan->old_count || plan->copies != 0; }

int raise_block_count(vdi_handle* handle, const repair_plan* plan) {
    if (plan->new_count == plan->old_count) return 1;
    set_header32(handle, HDR_BLOCKS_ALLOCATED, plan->new_count);
    if (!write_header(handle) || !sync_image(handle)) return 0;
    Printf("%s: blocks_allocated raised from %lu to %lu\n", handle->name, plan->old_count, plan->new_count);
    return 1;
}

int copy_shared_blocks(vdi_handle* handle, const repair_plan* plan) {
    if (plan->copies == 0) return 1;
    if (handle->block_size > MAX_BLOCK_SIZE) {
        FPrintf(StdErr, "%s: unsupported block size %lu\n", handle->name, handle->block_size);
        return 0;
    }
    auto* buffer = static_cast<uint8_t*>(allocate(handle->block_size));
    if (!buffer) return 0;
    WriteBehind(handle->file);  // the copies must reach the disk before the map
    int ok = 1;
    for (uint32_t k = 0; k < plan->copies && ok; ++k) {
        display_progress("repairing", k, plan->copies);
        if (break_requested()) ok = 0;
        // Read through the entry, which still names the shared place.
        else {
            const block_span from = stored_span(handle, plan->copy_block[k]);
            const block_span to = place_span(handle, plan->copy_place[k], plan->copy_block[k]);
            ok = copy_span(&from, &to, buffer);
        }
    }
    FreeVec(buffer);
    if (!ok) return 0;
    display_progress("repairing", plan->copies, plan->copies);
    stop_progress();
    return sync_image(handle);
}

int point_map_at_copies(vdi_handle* handle, const repair_plan* plan) {
    if (plan->copies == 0) return 1;
    for (uint32_t k = 0; k < plan->copies; ++k) set_map_entry(handle->block_map, plan->copy_block[k], plan->copy_place[k]);
    if (!write_block_map(handle) || !sync_image(handle)) return 0;
    for (uint32_t k = 0; k < plan->copies; ++k)
        Printf("%s: disk block %lu copied to place %lu of its own\n", handle->name, plan->copy_block[k],
               plan->copy_place[k]);
    return 1;
}
