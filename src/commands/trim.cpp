// trim: releases the blocks that hold no byte the guest's file systems use.
// This build has the report only (--dry-run): the partitions and file
// systems found, the free space of each or why it is kept whole, the blocks
// that would be released and the file's length before and after. The image
// is opened read only and nothing is written.
#include "commands/commands.h"
#include "console/progress.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/disk_source.h"
#include "guest/guest.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// A 64-bit number in decimal, for the 32-bit formatter.
const char* decimal(uint64_t value, char (&text)[DECIMAL_BYTES]) { return FormatDecimal(value, text); }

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
            Printf("  %ld: start %s, size %s, %s, kept whole: %s\n", a.number, decimal(a.start, start),
                   decimal(a.size, size), a.kind, a.reason);
        else
            Printf("  %ld: start %s, size %s, %s, free %s bytes\n", a.number, decimal(a.start, start),
                   decimal(a.size, size), a.kind, decimal(a.free_bytes, free));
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

// Counts the stored blocks that would be released: those where every byte
// is free in the guest's file systems or zero.
int count_releasable(vdi_handle* handle, disk_source* disk, const guest_map* map, uint32_t* stored,
                     uint32_t* released) {
    uint8_t* buffer = static_cast<uint8_t*>(AllocVecTagList(handle->block_size, nullptr));
    if (!buffer) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return 0;
    }
    int ok = 1;
    const uint32_t total = get_header32(handle, HDR_BLOCKS_ALLOCATED);
    for (uint32_t i = 0; ok && i < handle->blocks; ++i) {
        display_progress("checking", *stored, total);
        if (break_requested()) {
            ok = 0;
            break;
        }
        if (!is_stored(get_map_entry(handle->block_map, i))) continue;
        ++*stored;
        if (i < map->units && unit_is_free(map, i)) {
            ++*released;
            continue;
        }
        const uint64_t start = static_cast<uint64_t>(i) * handle->block_size;
        uint32_t first = 0;
        bool zero = false;
        if (free_ranges_within(map, start, handle->block_size, &first) == 0) {
            const block_span span = held_span(disk, locate_block(disk, i), i);
            bool loaded = false;
            ok = test_span_zero(&span, buffer, &zero, &loaded);
        } else {
            ok = read_disk(disk, start, buffer, handle->block_size);
            zero = ok && zero_outside_free(map, buffer, start, handle->block_size);
        }
        if (ok && zero) ++*released;
    }
    stop_progress();
    FreeVec(buffer);
    return ok;
}

}  // namespace

int cmd_trim(int argc, char** argv) {
    const bool dry_run = argc == 4 && Stricmp(argv[3], "--dry-run") == 0;
    if (argc != 3 && !dry_run) {
        print_usage();
        return RETURN_FAIL;
    }
    const char* name = argv[2];
    if (!dry_run) {
        FPrintf(StdErr, "%s: only trim --dry-run is available in this build; not trimmed\n", name);
        return RETURN_FAIL;
    }
    vdi_handle* handle = open_vdi(name, MODE_READONLY);
    if (!handle) return RETURN_FAIL;
    int rc = RETURN_FAIL;
    guest_map map{};
    if (read_header(handle) &&
        validate_image(handle, CHECK_READ_BLOCKS | CHECK_DYNAMIC) &&
        read_block_map(handle)) {
        disk_source disk;
        disk_of_image(&disk, handle);
        if (read_guest_map(&disk, handle->block_size, &map)) {
            print_report(&map);
            uint32_t stored = 0, released = 0;
            if (count_releasable(handle, &disk, &map, &stored, &released)) {
                const uint64_t before = static_cast<uint64_t>(GetFileSize(handle->file));
                uint64_t after = get_header32(handle, HDR_OFFSET_DATA) +
                                 static_cast<uint64_t>(stored - released) * handle->block_size;
                if (after > before) after = before;
                char a[24], b[24];
                Printf("Blocks allocated: %lu\n", stored);
                Printf("Blocks to release: %lu\n", released);
                Printf("File length: %s bytes before, %s bytes after\n", decimal(before, b), decimal(after, a));
                rc = RETURN_OK;
            }
        }
    }
    free_guest_map(&map);
    if (!close_vdi(handle)) rc = RETURN_FAIL;
    return rc;
}
