// compact: releases the all-zero blocks of a dynamic image, moves the data
// blocks beyond the new end of the data area into free places below it, and
// cuts the file.
//
// The image is rewritten in place, so the durable steps are ordered to keep
// it consistent at every moment, whatever stops the command: every entry
// names a place below blocks_allocated (where VirtualBox and qemu put the
// next new block), no place is named twice, every disk block reads what it
// read before. Each step is made durable before the next starts:
//   0. only where the stored count does not cover every named place: the
//      header with the count raised to cover them (raising it is safe);
//   1. the map with the all-zero blocks free (the header untouched);
//   2. the copies, only into places no entry on disk names;
//   3. the map pointing at the copies;
//   4. the cut;
//   5. the header with the count of blocks kept.
// Between them the stored count may exceed the blocks stored: a writer then
// appends past every named place. A run stopped anywhere is finished by the
// next one, which redoes what is left and ends with the same bytes.
#include <algorithm>

#include "commands/commands.h"
#include "console/progress.h"
#include "console/usage.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// place_owner values for places below D that are not free to overwrite.
constexpr uint32_t PLACE_KEPT = 0xFFFFFFFEu;  // a kept block's data is here
constexpr uint32_t PLACE_UNHELD = BLOCK_FREE;  // nobody's: free, no holder

int sync_image(vdi_handle* handle) {
    if (!SyncFile(handle->file)) {
        stop_progress();
        PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to sync vdi file\n", handle->name);
        return 0;
    }
    return 1;
}

// What one run works with, besides the handle (whose map is the map as on
// disk at each moment).
struct compaction {
    uint8_t* new_map;       // the map being built, entries as on disk
    uint8_t* buffer;        // one block
    uint32_t* place_owner;  // for each place below D: PLACE_KEPT, PLACE_UNHELD
                            // or the released disk block that held it
    uint64_t* sources;      // (place << 32 | disk block), ascending
    uint32_t seen, zero, kept, planned;
    uint32_t named_end;  // 1 + the highest place any entry names; 0: none
};

void release_compaction(compaction* c) {
    FreeVec(c->sources);
    FreeVec(c->place_owner);
    FreeVec(c->buffer);
    FreeVec(c->new_map);
}

// Reads every stored block (through a mapping, without copying it) and
// frees, in the new map, those that are all zero. Nothing is written.
int check_blocks(vdi_handle* handle, compaction* c) {
    const uint32_t total = count_stored_blocks(handle);
    const uint32_t ahead = read_ahead_blocks(handle->block_size);
    for (uint32_t i = 0; i < ahead && i < handle->blocks; ++i) prefetch_block(handle, i);
    for (uint32_t i = 0; i < handle->blocks; ++i) {
        display_progress("checking", c->seen, total);
        if (break_requested()) return 0;
        if (i + ahead < handle->blocks) prefetch_block(handle, i + ahead);
        uint32_t entry = get_map_entry(handle->block_map, i);
        set_map_entry(c->new_map, i, entry);
        if (!is_stored(entry)) continue;  // free and zero blocks stay as they are
        if (entry >= c->named_end) c->named_end = entry + 1;
        ++c->seen;
        bool zero = false;
        if (!test_block_zero(handle, c->buffer, i, &zero)) return 0;
        if (zero) {
            set_map_entry(c->new_map, i, BLOCK_FREE);
            ++c->zero;
        } else {
            ++c->kept;
        }
    }
    display_progress("checking", c->seen, total);
    stop_progress();
    return 1;
}

// Places below D named by a kept block stay; the others are targets, each
// reached through a released block that held it where there is one.
// Sources are the kept blocks at places of D or more, by ascending place.
int plan_moves(const vdi_handle* handle, compaction* c) {
    const uint32_t d = c->kept;
    for (uint32_t i = 0; i < handle->blocks; ++i) {
        uint32_t place = get_map_entry(c->new_map, i);
        if (is_stored(place) && place >= d) ++c->planned;
    }
    c->place_owner = static_cast<uint32_t*>(AllocVecTagList(4 * d, nullptr));
    if (c->place_owner && 8ull * c->planned <= 0xFFFFFFFFull)
        c->sources = static_cast<uint64_t*>(AllocVecTagList(8 * c->planned, nullptr));
    if (!c->sources) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return 0;
    }
    for (uint32_t t = 0; t < d; ++t) c->place_owner[t] = PLACE_UNHELD;
    uint32_t next = 0;
    for (uint32_t i = 0; i < handle->blocks; ++i) {
        uint32_t place = get_map_entry(c->new_map, i);
        if (!is_stored(place)) continue;
        if (place < d)
            c->place_owner[place] = PLACE_KEPT;
        else
            c->sources[next++] = static_cast<uint64_t>(place) << 32 | i;
    }
    for (uint32_t i = 0; i < handle->blocks; ++i) {
        uint32_t place = get_map_entry(handle->block_map, i);
        if (place < d && get_map_entry(c->new_map, i) == BLOCK_FREE &&
            c->place_owner[place] == PLACE_UNHELD)
            c->place_owner[place] = i;
    }
    std::sort(c->sources, c->sources + c->planned);
    return 1;
}

int write_count(vdi_handle* handle, uint32_t count) {
    set_header32(handle, HDR_BLOCKS_ALLOCATED, count);
    return write_header(handle) && sync_image(handle);
}

// Step 0: a count too small for the places named (an ill-formed header, or
// an image an older version left half done) would let the next writer put a
// new block over a kept one.
int cover_named_places(vdi_handle* handle, const compaction* c) {
    if (get_header32(handle, HDR_BLOCKS_ALLOCATED) >= c->named_end) return 1;
    return write_count(handle, c->named_end);
}

// Step 1: the map with the all-zero blocks free. From then on the places
// they held are named by no entry on disk, and can take copies.
int release_zero_blocks(vdi_handle* handle, compaction* c) {
    if (c->zero == 0) return 1;
    CopyMem(c->new_map, handle->block_map, 4 * handle->blocks);
    return write_block_map(handle) && sync_image(handle);
}

// Steps 2 and 3: copies the sources into the targets, then, once the copies
// are durable, writes the map that points at them and makes it durable.
int move_blocks(vdi_handle* handle, compaction* c) {
    WriteBehind(handle->file);  // the copies must reach the disk before the map
    const uint32_t ahead = read_ahead_blocks(handle->block_size);
    for (uint32_t k = 0; k < ahead && k < c->planned; ++k) prefetch_block(handle, static_cast<uint32_t>(c->sources[k]));
    uint32_t moved = 0;
    for (uint32_t t = 0; t < c->kept; ++t) {
        display_progress("compacting", moved, c->planned);
        if (break_requested()) return 0;
        if (c->place_owner[t] == PLACE_KEPT || moved == c->planned) continue;
        if (moved + ahead < c->planned) prefetch_block(handle, static_cast<uint32_t>(c->sources[moved + ahead]));
        auto v = static_cast<uint32_t>(c->sources[moved]);
        uint32_t holder = c->place_owner[t] == PLACE_UNHELD ? v : c->place_owner[t];
        // Copied inside the kernel where it can be.
        if (!move_block(handle, c->buffer, v, holder, t)) return 0;
        set_map_entry(c->new_map, v, t);
        ++moved;
    }
    display_progress("compacting", moved, c->planned);
    stop_progress();
    if (moved == 0) return 1;
    if (!sync_image(handle)) return 0;
    CopyMem(c->new_map, handle->block_map, 4 * handle->blocks);
    return write_block_map(handle) && sync_image(handle);
}

// Step 4: cuts off what no entry names any more.
int cut_image(vdi_handle* handle, const compaction* c) {
    int64_t length = static_cast<int64_t>(handle->offset_data) +
                     static_cast<int64_t>(c->kept) * handle->block_size;
    int64_t size = GetFileSize(handle->file);
    if (size == -1) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    if (size <= length) return 1;
    if (!ChangeFileSize(handle->file, length, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to resize vdi file\n", handle->name);
        return 0;
    }
    return sync_image(handle);
}

// Opens the image and checks that compact may rewrite it.
vdi_handle* open_dynamic_image(const char* name) {
    vdi_handle* handle = open_vdi(name, MODE_OLDFILE);
    if (!handle) return nullptr;
    if (read_header(handle) &&
        validate_image(handle, CHECK_READ_BLOCKS | CHECK_DYNAMIC) &&
        read_block_map(handle))
        return handle;
    close_vdi(handle);
    return nullptr;
}

int compact_image(vdi_handle* handle, compaction* c) {
    c->new_map = static_cast<uint8_t*>(AllocVecTagList(4 * handle->blocks, nullptr));
    if (c->new_map) c->buffer = static_cast<uint8_t*>(AllocVecTagList(handle->block_size, nullptr));
    if (!c->buffer) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return RETURN_FAIL;
    }
    if (!check_blocks(handle, c)) return RETURN_FAIL;
    Printf("Blocks allocated: %lu\n", c->seen);
    Printf("Blocks to compact: %lu\n", c->zero);
    Printf("Blocks containing data: %lu\n", c->kept);
    if (!plan_moves(handle, c)) return RETURN_FAIL;
    // Work is blocks to release, data to move, or a count to bring down to
    // the blocks kept (what a stopped run leaves); otherwise the file is not
    // touched.
    if (c->zero == 0 && c->planned == 0 && get_header32(handle, HDR_BLOCKS_ALLOCATED) <= c->kept)
        return RETURN_OK;
    if (!cover_named_places(handle, c) || !release_zero_blocks(handle, c) || !move_blocks(handle, c) ||
        !cut_image(handle, c) || !write_count(handle, c->kept))
        return RETURN_FAIL;
    Printf("compacting finished\n");
    return RETURN_OK;
}

}  // namespace

int cmd_compact(int argc, char** argv) {
    if (argc != 3) {
        print_usage();
        return RETURN_FAIL;
    }
    vdi_handle* handle = open_dynamic_image(argv[2]);
    if (!handle) return RETURN_FAIL;
    compaction c{};
    int rc = compact_image(handle, &c);
    release_compaction(&c);
    if (!close_vdi(handle)) rc = RETURN_FAIL;
    return rc;
}
