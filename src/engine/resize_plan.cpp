#include "engine/resize_plan.h"

#include <algorithm>

#include "console/progress.h"
#include "engine/block_walk.h"
#include "engine/disk_source.h"
#include "engine/rewrite.h"
#include "image/blocks.h"
#include "image/vdi.h"

namespace {

// The map is read and written this many entries at a time where it may be
// too large to hold (a disk of many TiB): 1 MiB.
constexpr uint32_t CHUNK_ENTRIES = 0x40000;

int64_t place_position(const vdi_handle* handle, uint32_t place) {
    return static_cast<int64_t>(handle->offset_data + static_cast<uint64_t>(place) * handle->block_size);
}

int set_image_length(vdi_handle* handle, int64_t length) {
    if (ChangeFileSize(handle->file, length, OFFSET_BEGINNING)) return 1;
    PrintFault(IoErr(), handle->name);
    FPrintf(StdErr, "%s: failed to resize vdi file\n", handle->name);
    return 0;
}

// A fixed image's new blocks: the file cut after the places in use (so that
// nothing left there from before shows through), then its space reserved
// up to the end of the new blocks, as create reserves it.
int reserve_new_blocks(vdi_handle* handle, uint32_t used_end, uint32_t new_blocks) {
    if (!set_image_length(handle, place_position(handle, used_end))) return 0;
    if (ReserveFileSpace(handle->file, place_position(handle, used_end + new_blocks))) return 1;
    PrintFault(IoErr(), handle->name);
    FPrintf(StdErr, "%s: failed to allocate disk space for vdi file\n", handle->name);
    return 0;
}

// 1 + the highest place the handle's map names; 0 when it names none.
uint32_t named_end(const vdi_handle* handle) {
    uint32_t end = 0;
    for (uint32_t i = 0; i < handle->blocks; ++i) {
        uint32_t place = get_map_entry(handle->block_map, i);
        if (is_stored(place) && place >= end) end = place + 1;
    }
    return end;
}

// display_progress for counts that may pass 2^32 / 100.
void show_progress(const char* label, uint32_t current, uint32_t total) {
    while (total > 0x1000000u) {
        total >>= 4;
        current >>= 4;
    }
    display_progress(label, current, total);
}

int no_memory() {
    PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
    return 0;
}

// The new header: the layout of the plan, the new size, a new modification
// UUID and no mark. Written once, after everything it points at is durable.
int switch_header(vdi_handle* handle, const resize_plan* plan, uint32_t allocated, const uint8_t* uuid) {
    set_header32(handle, HDR_OFFSET_BLOCKS, plan->map_offset);
    set_header32(handle, HDR_OFFSET_DATA, plan->data_offset);
    set_header64(handle, HDR_DISK_SIZE, plan->new_size);
    set_header32(handle, HDR_BLOCKS_IN_HDD, plan->new_blocks);
    set_header32(handle, HDR_BLOCKS_ALLOCATED, allocated);
    CopyMem(uuid, handle->header + HDR_MODIFICATION_UUID, UUID_BYTES);
    ClearMem(handle->header + HDR_RESIZE_MARK, HDR_RESIZE_COPIES + 4 - HDR_RESIZE_MARK);
    if (!write_header(handle) || !sync_image(handle)) return 0;
    handle->offset_blocks = plan->map_offset;
    handle->offset_data = plan->data_offset;
    return 1;
}

// What a growing run works with besides the handle.
struct growth {
    uint64_t* moves;  // (disk block << 32 | place of its copy), for the
                      // entries that still name one of the first k places
    uint32_t count;
    uint8_t* buffer;  // one block
};

// Gives each entry that names one of the first k places the place of its
// copy: base + its rank among them, by place (then by disk block). An
// entry a stopped run has already pointed at its copy keeps its rank; the
// others take the ranks left, in the same order.
int list_moves(const vdi_handle* handle, const resize_plan* plan, growth* g) {
    const uint32_t k = plan->shift;
    uint32_t low = 0;
    for (uint32_t i = 0; i < handle->blocks; ++i)
        if (get_map_entry(handle->block_map, i) < k) ++low;
    g->count = low;
    g->moves = static_cast<uint64_t*>(AllocVecTagList(8 * low + 8, nullptr));
    auto* taken = static_cast<uint8_t*>(AllocVecTags(plan->copies + 1, AVT_ClearWithValue, 0, TAG_END));
    if (!g->moves || !taken) {
        FreeVec(taken);
        return no_memory();
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < handle->blocks; ++i) {
        uint32_t place = get_map_entry(handle->block_map, i);
        if (place < k) g->moves[n++] = static_cast<uint64_t>(place) << 32 | i;
        else if (plan->marked && place >= plan->base && place - plan->base < plan->copies)
            taken[place - plan->base] = 1;
    }
    std::sort(g->moves, g->moves + n);
    uint32_t rank = 0;
    for (uint32_t j = 0; j < n; ++j) {
        while (taken[rank]) ++rank;
        g->moves[j] = (g->moves[j] & 0xFFFFFFFFu) << 32 | (plan->base + rank);
        ++rank;
    }
    FreeVec(taken);
    return 1;
}

// Step 1: the copies, then the file's end after the places in use (a fixed
// image: the new blocks reserved after them).
int copy_first_places(vdi_handle* handle, const resize_plan* plan, growth* g) {
    WriteBehind(handle->file);
    disk_source disk;
    disk_of_image(&disk, handle);
    read_window window;
    start_window(&window, handle->block_size);
    for (uint32_t j = 0; j < g->count; ++j) {
        display_progress("moving", j, g->count);
        if (break_requested()) return 0;
        uint32_t first, end;
        slide_window(&window, j, g->count, &first, &end);
        for (uint32_t k = first; k < end; ++k) prefetch_blocks(&disk, static_cast<uint32_t>(g->moves[k] >> 32), 1);
        const auto index = static_cast<uint32_t>(g->moves[j] >> 32);
        const block_span from = stored_span(handle, index);
        const block_span to = place_span(handle, static_cast<uint32_t>(g->moves[j]), index);
        // A dynamic image keeps the holes of what it moves; a fixed one keeps
        // its space reserved.
        if (!copy_span(&from, &to, g->buffer, !plan->fixed)) return 0;
    }
    display_progress("moving", g->count, g->count);
    stop_progress();
    int sized = plan->fixed ? reserve_new_blocks(handle, plan->used_end, plan->new_blocks - plan->old_blocks)
                            : set_image_length(handle, place_position(handle, plan->used_end));
    return sized && sync_image(handle);
}

// Step 2: the mark, and the count raised over the copies.
int mark_resize(vdi_handle* handle, const resize_plan* plan) {
    set_header32(handle, HDR_RESIZE_MARK, RESIZE_MARK_MAGIC);
    set_header64(handle, HDR_RESIZE_TARGET, plan->new_size);
    set_header32(handle, HDR_RESIZE_BASE, plan->base);
    set_header32(handle, HDR_RESIZE_COPIES, plan->copies);
    set_header32(handle, HDR_BLOCKS_ALLOCATED, plan->used_end);
    return write_header(handle) && sync_image(handle);
}

// Step 3: the old map pointing at the copies.
int point_at_copies(vdi_handle* handle, const growth* g) {
    if (g->count == 0) return 1;
    for (uint32_t j = 0; j < g->count; ++j)
        set_map_entry(handle->block_map, static_cast<uint32_t>(g->moves[j] >> 32), static_cast<uint32_t>(g->moves[j]));
    return write_block_map(handle) && sync_image(handle);
}

// Writes the map entries [first, first + n) of a map at map_offset.
int write_map_piece(vdi_handle* handle, uint32_t map_offset, const uint8_t* chunk, uint32_t first, uint32_t n) {
    if (ChangeFilePosition(handle->file, map_offset + 4ull * first, OFFSET_BEGINNING) &&
        Write(handle->file, chunk, 4 * n) == 4ll * n)
        return 1;
    PrintFault(IoErr(), handle->name);
    FPrintf(StdErr, "%s: failed to write block map\n", handle->name);
    return 0;
}

// The entries from `first` on of the new map, written at their place in it
// a piece at a time: the old entries with their places k lower, then the
// new blocks: free, or (fixed) the places reserved for them.
int write_grown_map(vdi_handle* handle, const resize_plan* plan, uint32_t first) {
    const uint32_t total = plan->new_blocks - first;
    const uint32_t piece = std::min(total, CHUNK_ENTRIES);
    auto* chunk = static_cast<uint8_t*>(AllocVecTagList(4 * piece + 4, nullptr));
    if (!chunk) return no_memory();
    int ok = 1;
    const uint32_t first_new_place = plan->used_end - plan->shift;
    for (uint32_t at = first; ok && at < plan->new_blocks; at += piece) {
        uint32_t n = std::min(piece, plan->new_blocks - at);
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t i = at + j, entry;
            if (i < plan->old_blocks) {
                entry = get_map_entry(handle->block_map, i);
                if (is_stored(entry)) entry -= plan->shift;  // names no place below k by now
            } else {
                entry = plan->fixed ? first_new_place + (i - plan->old_blocks) : BLOCK_FREE;
            }
            set_map_entry(chunk, j, entry);
        }
        ok = write_map_piece(handle, plan->map_offset, chunk, at, n);
    }
    FreeVec(chunk);
    return ok && sync_image(handle);
}

// A disk size that ends inside a block: the rest of that block must read as
// zeros once it lies inside the disk.
int clear_past_old_end(vdi_handle* handle, const resize_plan* plan, uint8_t* buffer) {
    const uint32_t offset = static_cast<uint32_t>(plan->old_size % handle->block_size);
    const uint64_t index = plan->old_size / handle->block_size;
    if (offset == 0 || index >= handle->blocks) return 1;
    const auto i = static_cast<uint32_t>(index);
    const uint32_t place = get_map_entry(handle->block_map, i);
    if (!is_stored(place)) return 1;
    const uint32_t length = handle->block_size - offset;
    block_span rest = place_span(handle, place, i);
    rest.position += offset;
    rest.length = length;
    if (!read_span(&rest, buffer)) return 0;
    if (block_is_zero(buffer, length)) return 1;
    ClearMem(buffer, length);
    return write_span(&rest, buffer);
}

}  // namespace

uint64_t interrupted_resize_target(const vdi_handle* handle) {
    if (get_header32(handle, HDR_RESIZE_MARK) != RESIZE_MARK_MAGIC) return 0;
    return get_header64(handle, HDR_RESIZE_TARGET);
}

namespace {

// The growing plan where the new map (of `blocks` entries) does not fit
// before offset_data: it takes the first k places, whose data is copied.
// Zero when the layout does not fit the format.
int plan_map_move(vdi_handle* handle, uint64_t blocks, uint32_t allocated, resize_plan* plan) {
    const uint32_t bs = handle->block_size, n = handle->blocks;
    // The new map starts at the first sector after the old one and takes
    // the first k places.
    const uint64_t start = (handle->offset_blocks + 4ull * n + 511) & ~511ull;
    const uint64_t k = (start + 4 * blocks - handle->offset_data + bs - 1) / bs;
    const uint64_t data_offset = handle->offset_data + k * bs;
    if (data_offset > 0xFFFFFFFFull || k > n + blocks) return 0;
    plan->shift = static_cast<uint32_t>(k);
    plan->map_offset = static_cast<uint32_t>(start);
    plan->data_offset = static_cast<uint32_t>(data_offset);
    uint32_t low = 0, copied = 0;
    const uint32_t base = get_header32(handle, HDR_RESIZE_BASE);
    const uint32_t copies = get_header32(handle, HDR_RESIZE_COPIES);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t place = get_map_entry(handle->block_map, i);
        if (place < k) ++low;
        else if (is_stored(place) && place >= base && place - base < copies) ++copied;
    }
    // A stopped run for this size left its copies' places in the mark: the
    // rest is given the same places, so that the result is the same. A mark
    // that no longer fits the map (another program changed the image) is
    // not followed: new copies go past everything in use.
    if (interrupted_resize_target(handle) == plan->new_size && low + copied == copies && base >= k &&
        allocated >= base + copies) {
        plan->marked = true;
        plan->base = base;
        plan->copies = copies;
    } else {
        plan->base = std::max(plan->used_end, plan->shift);
        plan->copies = low;
    }
    if (static_cast<uint64_t>(plan->base) + plan->copies > 0xFFFFFFFFull) return 0;
    plan->used_end = std::max(plan->used_end, plan->base + plan->copies);
    return 1;
}

}  // namespace

int plan_growth(vdi_handle* handle, uint64_t new_size, resize_plan* plan) {
    const uint32_t bs = handle->block_size, n = handle->blocks;
    plan->old_size = get_header64(handle, HDR_DISK_SIZE);
    plan->new_size = new_size;
    plan->old_blocks = n;
    plan->fixed = get_header32(handle, HDR_IMAGE_TYPE) == IMAGE_TYPE_FIXED;
    const uint64_t blocks = (new_size + bs - 1) / bs;
    if (blocks > MAX_BLOCKS || blocks < n) return 0;
    plan->new_blocks = static_cast<uint32_t>(blocks);
    const uint32_t allocated = get_header32(handle, HDR_BLOCKS_ALLOCATED);
    plan->map_offset = handle->offset_blocks;
    plan->data_offset = handle->offset_data;
    plan->shift = plan->base = plan->copies = 0;
    plan->marked = false;
    plan->used_end = std::max(allocated, named_end(handle));
    if (handle->offset_blocks + 4 * blocks > handle->offset_data && !plan_map_move(handle, blocks, allocated, plan))
        return 0;
    const uint64_t end = static_cast<uint64_t>(plan->used_end) - plan->shift +
                         (plan->fixed ? plan->new_blocks - plan->old_blocks : 0);
    return end <= 0xFFFFFFFFull;
}

int grow_image(vdi_handle* handle, const resize_plan* plan, const uint8_t* uuid) {
    growth g{nullptr, 0, static_cast<uint8_t*>(AllocVecTagList(handle->block_size, nullptr))};
    int ok = g.buffer ? 1 : no_memory();
    if (ok) ok = clear_past_old_end(handle, plan, g.buffer);
    const uint32_t added = plan->new_blocks - plan->old_blocks;
    const uint32_t allocated = plan->used_end - plan->shift + (plan->fixed ? added : 0);
    if (ok && plan->shift == 0) {
        // The map grows in place: the new entries, then the header.
        if (plan->fixed) ok = reserve_new_blocks(handle, plan->used_end, added);
        ok = ok && write_grown_map(handle, plan, plan->old_blocks) && switch_header(handle, plan, allocated, uuid);
    } else if (ok) {
        ok = list_moves(handle, plan, &g) && copy_first_places(handle, plan, &g) && mark_resize(handle, plan) &&
             point_at_copies(handle, &g) && write_grown_map(handle, plan, 0) &&
             switch_header(handle, plan, allocated, uuid);
    }
    FreeVec(g.moves);
    FreeVec(g.buffer);
    return ok;
}

namespace {

// Reads the map entries [first, first + n) from the file.
int read_map_piece(vdi_handle* handle, uint8_t* chunk, uint32_t first, uint32_t n) {
    int64_t count = -1;
    if (ChangeFilePosition(handle->file, handle->offset_blocks + 4ull * first, OFFSET_BEGINNING))
        count = Read(handle->file, chunk, 4 * n);
    if (count == 4ll * n) return 1;
    if (count == -1) PrintFault(IoErr(), handle->name);
    FPrintf(StdErr, "%s: failed to read block map\n", handle->name);
    return 0;
}

// Visits the map entries from handle->blocks to old_blocks a piece at a
// time. With release set, the stored ones are freed and each piece that
// changed is written back.
int walk_entries_past(vdi_handle* handle, uint32_t old_blocks, uint8_t* buffer, bool release,
                      uint32_t* with_data, bool* changed) {
    const uint32_t first = handle->blocks;
    const uint32_t piece = std::min(old_blocks - first, CHUNK_ENTRIES);
    auto* chunk = static_cast<uint8_t*>(AllocVecTagList(4 * piece + 4, nullptr));
    if (!chunk) return no_memory();
    int ok = 1;
    for (uint32_t at = first; ok && at < old_blocks; at += piece) {
        uint32_t n = std::min(piece, old_blocks - at);
        ok = read_map_piece(handle, chunk, at, n);
        bool dirty = false;
        for (uint32_t j = 0; ok && j < n; ++j) {
            uint32_t place = get_map_entry(chunk, j);
            if (!is_stored(place)) continue;
            if (release) {
                set_map_entry(chunk, j, BLOCK_FREE);
                dirty = true;
                continue;
            }
            show_progress("checking", at + j - first, old_blocks - first);
            if (break_requested()) ok = 0;
            bool zero = false, loaded = false;
            const block_span span = place_span(handle, place, at + j);
            if (ok) ok = test_span_zero(&span, buffer, &zero, &loaded);
            if (ok && !zero) ++*with_data;
        }
        if (ok && dirty) {
            ok = write_map_piece(handle, handle->offset_blocks, chunk, at, n);
            *changed = true;
        }
    }
    stop_progress();
    FreeVec(chunk);
    return ok;
}

}  // namespace

int count_data_past(vdi_handle* handle, uint32_t old_blocks, uint32_t* with_data) {
    *with_data = 0;
    if (old_blocks <= handle->blocks) return 1;
    auto* buffer = static_cast<uint8_t*>(AllocVecTagList(handle->block_size, nullptr));
    if (!buffer) return no_memory();
    bool changed = false;
    int ok = walk_entries_past(handle, old_blocks, buffer, false, with_data, &changed);
    FreeVec(buffer);
    return ok;
}

int shrink_image(vdi_handle* handle, const resize_plan* plan, const uint8_t* uuid) {
    auto* buffer = static_cast<uint8_t*>(AllocVecTagList(handle->block_size, nullptr));
    if (!buffer) return no_memory();
    uint32_t unused = 0;
    bool changed = false;
    // The blocks past the new end, all zero, freed in the old map first: the
    // old disk reads the same, and their places are then named by nobody.
    // The map held is the part that stays, which the packing then packs as
    // compact packs: nothing more to release there.
    rewrite_plan packing{};
    int ok = walk_entries_past(handle, plan->old_blocks, buffer, true, &unused, &changed) &&
             (!changed || sync_image(handle)) && plan_packing(handle, handle->block_map, false, &packing) &&
             run_rewrite(handle, &packing, buffer) && switch_header(handle, plan, packing.final_count, uuid);
    FreeVec(packing.moves);
    FreeVec(buffer);
    return ok;
}
