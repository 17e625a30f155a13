#include "commands/check_repair.h"

#include <algorithm>

#include "image/findings.h"
#include "image/blocks.h"
#include "image/vdi.h"

namespace {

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
int gather(vdi_handle* handle, finding_walk* walk, rewrite_plan* plan, gathered* g) {
    // Without a map (it lies out of the file) there are no entries to note.
    const uint32_t blocks = handle->block_map ? handle->blocks : 0;
    plan->moves = static_cast<block_move*>(allocate(sizeof(block_move) * static_cast<uint64_t>(blocks)));
    g->missing = plan->moves ? static_cast<uint32_t*>(allocate(4ull * blocks)) : nullptr;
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
            plan->moves[plan->move_count++] = {f.b, 0};  // read through its own entry
        } else if (f.kind == FIND_UNUSED_PLACES) {
            g->unused_left = true;
        }
    }
    std::sort(g->missing, g->missing + g->missing_count);
    return 1;
}

// Gives each block to copy the lowest place no entry names, below the
// count first (places in use by nobody), then above it: by ascending place.
void choose_places(const finding_walk* walk, const gathered* g, rewrite_plan* plan) {
    uint32_t p = 0;
    for (uint32_t k = 0; k < plan->move_count; ++k, ++p) {
        while (p < BLOCK_ZERO && (place_is_named_in_file(walk, p) || named_past_end(g, p))) ++p;
        if (p >= BLOCK_ZERO) {
            plan->move_count = k;  // no place left: the rest stays shared
            break;
        }
        plan->moves[k].place = p;
        plan->move_places = p + 1;
        if (p + 1 > plan->raised_count) plan->raised_count = p + 1;
    }
    plan->final_count = plan->raised_count;
}

}  // namespace

int plan_repair(vdi_handle* handle, uint64_t file_size, repair_plan* plan) {
    *plan = repair_plan{};
    rewrite_plan* rewrite = &plan->rewrite;
    plan->old_count = get_header32(handle, HDR_BLOCKS_ALLOCATED);
    *rewrite = {"repairing", plan->old_count, nullptr, nullptr, 0, 0, REWRITE_NO_CUT, plan->old_count, nullptr};
    finding_walk walk;
    if (!start_finding_walk(&walk, handle->header, handle->block_map, file_size)) return 0;
    gathered g{};
    int ok = gather(handle, &walk, rewrite, &g);
    if (ok && g.damaged) {
        FPrintf(StdOut, "%s: the block map or the data area is out of place: nothing repaired\n", handle->name);
        rewrite->move_count = 0;
    } else if (ok) {
        if (walk.holders_end > rewrite->raised_count) rewrite->raised_count = walk.holders_end;
        choose_places(&walk, &g, rewrite);
        if (g.header_left) FPrintf(StdOut, "%s: the header's findings are left as they are\n", handle->name);
        if (g.unused_left) FPrintf(StdOut, "%s: unused places left to compact\n", handle->name);
    }
    FreeVec(g.missing);
    end_finding_walk(&walk);
    return ok;
}

void free_repair_plan(repair_plan* plan) {
    FreeVec(plan->rewrite.moves);
    *plan = repair_plan{};
}

bool repair_has_work(const repair_plan* plan) {
    return plan->rewrite.final_count != plan->old_count || plan->rewrite.move_count != 0;
}

int run_repair(vdi_handle* handle, const repair_plan* plan) {
    const rewrite_plan* rewrite = &plan->rewrite;
    if (!raise_allocated_count(handle, rewrite->raised_count)) return 0;
    if (rewrite->raised_count != plan->old_count)
        Printf("%s: blocks_allocated raised from %lu to %lu\n", handle->name, plan->old_count, rewrite->raised_count);
    if (rewrite->move_count == 0) return 1;
    if (handle->block_size > MAX_BLOCK_SIZE) {
        FPrintf(StdErr, "%s: unsupported block size %lu\n", handle->name, handle->block_size);
        return 0;
    }
    auto* buffer = static_cast<uint8_t*>(allocate(handle->block_size));
    if (!buffer) return 0;
    const int ok = run_rewrite(handle, rewrite, buffer);
    FreeVec(buffer);
    if (!ok) return 0;
    for (uint32_t k = 0; k < rewrite->move_count; ++k)
        Printf("%s: disk block %lu copied to place %lu of its own\n", handle->name, rewrite->moves[k].block,
               rewrite->moves[k].place);
    return 1;
}
