// trim: releases the blocks that hold no byte the guest's file systems use,
// then packs the image as compact does. The partition table and the file
// systems are read through the image's block map; a block is released when
// every byte of it inside the disk is zero or lies in the free space of a
// clean file system. The report (the areas found, the free space of each or
// why it is kept whole, the blocks to release, the file's length before and
// after) comes before any write; --dry-run stops there, with the image open
// for reading only. The rewrite is compact's in-place plan (engine/rewrite.h),
// its last header write giving the image a new modification UUID: the disk's
// content changed where the guest does not look.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/progress.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/disk_source.h"
#include "engine/rewrite.h"
#include "guest/guest.h"
#include "image/new_image.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

const char* table_name(uint32_t scheme) {
    switch (scheme) {
    case TABLE_MBR: return "MBR";
    case TABLE_GPT: return "GPT";
    case TABLE_INVALID: return "not usable";
    default: return "none (one file system on the whole disk)";
    }
}

void print_report(const guest_map* map) {
    if (map->table_note && map->table_scheme != TABLE_INVALID)
        Printf("Partition table: %s (%s)\n", table_name(map->table_scheme), map->table_note);
    else
        Printf("Partition table: %s\n", table_name(map->table_scheme));
    for (uint32_t k = 0; k < map->area_count; ++k) {
        const guest_area& a = map->areas[k];
        char start[24], size[24], free[24];
        if (a.kept_whole)
            Printf("  %ld: start %s, size %s, %s, kept whole: %s\n", a.number, FormatDecimal(a.start, start),
                   FormatDecimal(a.size, size), a.kind, a.reason);
        else
            Printf("  %ld: start %s, size %s, %s, free %s bytes\n", a.number, FormatDecimal(a.start, start),
                   FormatDecimal(a.size, size), a.kind, FormatDecimal(a.free_bytes, free));
    }
}

// True when every byte of the block at start that lies outside the free
// ranges is zero; the block has been read into buffer.
bool zero_outside_free(const guest_map* map, const uint8_t* buffer, uint64_t start, uint32_t length) {
    uint32_t first = 0;
    uint32_t count = free_ranges_within(map, start, length, &first);
    uint64_t at = start;  // the first byte not yet looked at
    const uint64_t end = start + length;
    for (uint32_t k = first; k < first + count; ++k) {
        const guest_range& r = map->ranges[k];
        if (r.start > at && !MemIsZero(buffer + (at - start), r.start - at)) return false;
        uint64_t range_end = r.start + r.length;
        if (range_end > at) at = range_end < end ? range_end : end;
    }
    return at >= end || MemIsZero(buffer + (at - start), end - at);
}

// Tells whether the guest uses no byte of the walk's block: wholly free
// (not read), tested all zero where it lies, as compact tests it, or read
// through the disk where free space and other bytes share it.
int test_unused(disk_source* disk, const guest_map* map, const walk_step* step, uint32_t block_size,
                uint8_t* buffer, bool* unused) {
    *unused = step->index < map->units && unit_is_free(map, step->index);
    if (*unused) return 1;
    const uint64_t start = static_cast<uint64_t>(step->index) * block_size;
    uint32_t first = 0;
    if (free_ranges_within(map, start, block_size, &first) == 0) {
        const block_span held = held_span(disk, step->at, step->index);
        bool loaded = false;
        return test_span_zero(&held, buffer, unused, &loaded);
    }
    if (!read_disk(disk, start, buffer, block_size)) return 0;
    *unused = zero_outside_free(map, buffer, start, block_size);
    return 1;
}

struct release_counts {
    uint32_t stored;    // stored blocks seen
    uint32_t released;  // of them, holding no byte the guest uses
};

// Sets `released`, a copy of the image's map, with every stored block
// whose bytes are all free in the guest's file systems or zero BLOCK_FREE.
// The progress line counts stored blocks, as compact's. Nothing is
// written. Nonzero on success; failures and breaks are reported.
int find_released_blocks(vdi_handle* image, disk_source* disk, const guest_map* map, uint8_t* released,
                         uint8_t* buffer, release_counts* counts) {
    CopyMem(image->block_map, released, 4 * image->blocks);
    block_walk walk;
    start_walk(&walk, disk, "checking", image->blocks, buffer);
    walk.total = count_stored_blocks(image);
    walk.counts_stored = true;
    walk_step step;
    while (walk_next(&walk, &step)) {
        if (step.at.held == HELD_ZEROS) continue;  // free and zero blocks stay as they are
        ++counts->stored;
        bool unused = false;
        if (!test_unused(disk, map, &step, image->block_size, buffer, &unused)) {
            stop_progress();
            return 0;
        }
        if (!unused) continue;
        set_map_entry(released, step.index, BLOCK_FREE);
        ++counts->released;
    }
    return !walk.failed;
}

// Opens the image and checks that trim may rewrite it (or, for a dry run,
// read it), as compact checks.
// An image that others name as their parent is refused: their file
// systems may use blocks that this one's call free.
vdi_handle* open_trimmed_image(const char* name, bool dry_run) {
    const uint32_t checks = CHECK_READ_BLOCKS | CHECK_DYNAMIC;
    vdi_guard image(open_vdi(name, dry_run ? MODE_READONLY : MODE_OLDFILE));
    if (!image.held || !read_header(image.held) || !validate_image(image.held, checks) ||
        !read_block_map(image.held) || dependents_refused(image.held, "not trimmed"))
        return nullptr;
    return image.take();
}

int trim_image(vdi_handle* image, bool dry_run) {
    guest_map map{};
    guard<guest_map, free_guest_map> map_guard(&map);
    disk_source disk;
    disk_of_image(&disk, image);
    if (!read_guest_map(&disk, image->block_size, &map, "reading")) return RETURN_FAIL;
    print_report(&map);
    const int64_t size = GetFileSize(image->file);
    if (size == -1) {
        PrintFault(IoErr(), image->name);
        return RETURN_FAIL;
    }
    buffer_guard released(alloc_buffer(4 * image->blocks));
    buffer_guard buffer(released.held ? alloc_buffer(image->block_size) : nullptr);
    if (!buffer.held) return RETURN_FAIL;
    release_counts counts{};
    if (!find_released_blocks(image, &disk, &map, released.held, buffer.held, &counts)) return RETURN_FAIL;
    rewrite_plan plan;
    if (!plan_packing(image, released.held, counts.released > 0, &plan)) return RETURN_FAIL;
    guard<block_move, FreeVec> moves(plan.moves);
    const bool needed = rewrite_needed(image, &plan);
    const uint64_t before = static_cast<uint64_t>(size);
    const uint64_t after = needed && plan.length < before ? plan.length : before;
    char a[24], b[24];
    Printf("Blocks allocated: %lu\n", counts.stored);
    Printf("Blocks to release: %lu\n", counts.released);
    Printf("File length: %s bytes before, %s bytes after\n", FormatDecimal(before, b), FormatDecimal(after, a));
    // Otherwise the file is not touched.
    if (dry_run || !needed) return RETURN_OK;
    uint8_t identity[2 * UUID_BYTES];
    if (!make_image_identity(image->name, identity)) return RETURN_FAIL;
    plan.label = "trimming";
    plan.modification_uuid = identity + UUID_BYTES;
    if (!run_rewrite(image, &plan, buffer.held)) return RETURN_FAIL;
    Printf("trimming finished\n");
    return RETURN_OK;
}

}  // namespace

int cmd_trim(int argc, char** argv) {
    const bool dry_run = argc == 4 && Stricmp(argv[3], "--dry-run") == 0;
    if (argc != 3 && !dry_run) {
        print_usage();
        return RETURN_FAIL;
    }
    vdi_guard image(open_trimmed_image(argv[2], dry_run));
    if (!image.held) return RETURN_FAIL;
    int rc = trim_image(image.held, dry_run);
    if (!close_vdi(image.take())) rc = RETURN_FAIL;
    return rc;
}
