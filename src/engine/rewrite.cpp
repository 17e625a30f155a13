#include "engine/rewrite.h"

#include <algorithm>

#include "console/progress.h"
#include "engine/block_walk.h"
#include "engine/disk_source.h"
#include "image/blocks.h"
#include "image/vdi.h"

namespace {

// Whether each place below packed_places holds a kept block's data.
constexpr uint32_t HOLDER_KEPT = 0xFFFFFFFEu;  // a kept block's data is here: not a target
constexpr uint32_t HOLDER_NONE = BLOCK_FREE;   // a target

// Places below `packed` named by a kept block stay; the others are
// targets.
void find_holders(const vdi_handle* image, const uint8_t* released, uint32_t packed, uint32_t* holders) {
    for (uint32_t t = 0; t < packed; ++t) holders[t] = HOLDER_NONE;
    for (uint32_t i = 0; i < image->blocks; ++i) {
        uint32_t place = get_map_entry(released, i);
        if (is_stored(place) && place < packed) holders[place] = HOLDER_KEPT;
    }
}

// The kept blocks at places of `packed` or more move, by ascending place
// (then disk block), each into the next target.
void find_moves(const vdi_handle* image, const uint8_t* released, uint32_t packed, const uint32_t* holders,
                block_move* moves, uint32_t count) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < image->blocks; ++i) {
        uint32_t place = get_map_entry(released, i);
        if (is_stored(place) && place >= packed) moves[k++] = {i, place};
    }
    std::sort(moves, moves + count, [](const block_move& a, const block_move& b) {
        return a.place != b.place ? a.place < b.place : a.block < b.block;
    });
    k = 0;
    for (uint32_t t = 0; t < packed && k < count; ++t) {
        if (holders[t] == HOLDER_KEPT) continue;
        moves[k++].place = t;
    }
}

int write_count(vdi_handle* image, uint32_t count) {
    set_header32(image, HDR_BLOCKS_ALLOCATED, count);
    return write_header(image) && sync_image(image);
}

int write_map(vdi_handle* image) { return write_block_map(image) && sync_image(image); }

// Step 6: one header write, so the count and the new identity reach the
// disk together (both lie in its first sector).
int write_final_header(vdi_handle* image, const rewrite_plan* plan) {
    if (plan->modification_uuid)
        CopyMem(plan->modification_uuid, image->header + HDR_MODIFICATION_UUID, UUID_BYTES);
    return write_count(image, plan->final_count);
}

// Step 2.
int release_blocks(vdi_handle* image, const uint8_t* released) {
    if (!released) return 1;
    CopyMem(released, image->block_map, 4 * image->blocks);
    return write_map(image);
}

// Step 3: one poll per place below move_places, a copy into each target.
int copy_moves(vdi_handle* image, const rewrite_plan* plan, uint8_t* buffer) {
    WriteBehind(image->file);  // the copies must reach the disk before the map
    disk_source disk;
    disk_of_image(&disk, image);
    read_window window;
    start_window(&window, image->block_size);
    // The copies keep the blocks' holes, so that the image takes no more
    // room on the host than before; a fixed image keeps its space reserved.
    const bool keep_holes = get_header32(image, HDR_IMAGE_TYPE) != IMAGE_TYPE_FIXED;
    uint32_t moved = 0;
    for (uint32_t t = 0; t < plan->move_places; ++t) {
        display_progress(plan->label, moved, plan->move_count);
        if (break_requested()) return 0;
        if (moved == plan->move_count || plan->moves[moved].place != t) continue;
        uint32_t first, end;
        slide_window(&window, moved, plan->move_count, &first, &end);
        for (uint32_t k = first; k < end; ++k) prefetch_blocks(&disk, plan->moves[k].block, 1);
        const block_move& move = plan->moves[moved];
        block_span from = stored_span(image, move.block);
        block_span to = place_span(image, move.place, move.block);
        if (!copy_span(&from, &to, buffer, keep_holes)) return 0;
        ++moved;
    }
    display_progress(plan->label, moved, plan->move_count);
    stop_progress();
    return moved == 0 || sync_image(image);
}

// Step 4.
int remap_moves(vdi_handle* image, const rewrite_plan* plan) {
    if (plan->move_count == 0) return 1;
    for (uint32_t k = 0; k < plan->move_count; ++k)
        set_map_entry(image->block_map, plan->moves[k].block, plan->moves[k].place);
    return write_map(image);
}

// Step 5: cuts off what no entry names any more.
int cut_image(vdi_handle* image, uint64_t length) {
    if (length == REWRITE_NO_CUT) return 1;
    int64_t size = GetFileSize(image->file);
    if (size == -1) {
        PrintFault(IoErr(), image->name);
        return 0;
    }
    if (static_cast<uint64_t>(size) <= length) return 1;
    if (!ChangeFileSize(image->file, static_cast<int64_t>(length), OFFSET_BEGINNING)) {
        PrintFault(IoErr(), image->name);
        FPrintf(StdErr, "%s: failed to resize vdi file\n", image->name);
        return 0;
    }
    return sync_image(image);
}

}  // namespace

int raise_allocated_count(vdi_handle* image, uint32_t count) {
    if (get_header32(image, HDR_BLOCKS_ALLOCATED) >= count) return 1;
    return write_count(image, count);
}

int plan_packing(const vdi_handle* image, const uint8_t* released, bool releases, rewrite_plan* plan) {
    uint32_t packed_places = 0, count = 0, named_end = 0;
    for (uint32_t i = 0; i < image->blocks; ++i) {
        uint32_t entry = get_map_entry(image->block_map, i);
        if (is_stored(entry) && entry >= named_end) named_end = entry + 1;
        if (is_stored(get_map_entry(released, i))) ++packed_places;
    }
    for (uint32_t i = 0; i < image->blocks; ++i) {
        uint32_t place = get_map_entry(released, i);
        if (is_stored(place) && place >= packed_places) ++count;
    }
    auto* holders = static_cast<uint32_t*>(AllocVecTagList(4 * packed_places, nullptr));
    block_move* moves = nullptr;
    if (holders && sizeof(block_move) * static_cast<uint64_t>(count) <= 0xFFFFFFFFull)
        moves = static_cast<block_move*>(AllocVecTagList(sizeof(block_move) * count, nullptr));
    if (!moves) {
        FreeVec(holders);
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return 0;
    }
    find_holders(image, released, packed_places, holders);
    find_moves(image, released, packed_places, holders, moves, count);
    FreeVec(holders);
    const uint64_t length = place_start(image->offset_data, image->block_size, packed_places);
    *plan = {"compacting", named_end, releases ? released : nullptr, moves, count, packed_places, length,
             packed_places, nullptr};
    return 1;
}

bool rewrite_needed(const vdi_handle* image, const rewrite_plan* plan) {
    return plan->released || plan->move_count > 0 ||
           get_header32(image, HDR_BLOCKS_ALLOCATED) > plan->final_count;
}

int run_rewrite(vdi_handle* image, const rewrite_plan* plan, uint8_t* buffer) {
    return raise_allocated_count(image, plan->raised_count) && release_blocks(image, plan->released) &&
           copy_moves(image, plan, buffer) && remap_moves(image, plan) && cut_image(image, plan->length) &&
           write_final_header(image, plan);
}
