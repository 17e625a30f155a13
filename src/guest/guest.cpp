// The map of the guest's free space: the areas of the partition table, each
// recognised by its signatures and read by its file system's reader.
#include "guest/guest.h"

#include "console/progress.h"
#include "engine/disk_source.h"
#include "guest/internal.h"
#include "image/format.h"
#include "os/os.h"

namespace {

// Enough of an area's start to see every signature looked for: swap's
// at the end of a page of up to 64 KiB, btrfs's at 64 KiB.
constexpr uint32_t PROBE_BYTES = 0x11000;

bool bytes_are(const uint8_t* at, const char* text) {
    for (uint32_t k = 0; text[k]; ++k)
        if (at[k] != static_cast<uint8_t>(text[k])) return false;
    return true;
}

// Appends a range to the list, which grows by doubling.
void append_range(guest_map* map, uint64_t start, uint64_t length) {
    if (map->range_count == map->range_capacity) {
        uint32_t capacity = map->range_capacity ? 2 * map->range_capacity : 256;
        guest_range* grown = nullptr;
        if (capacity <= 0xFFFFFFFFu / sizeof(guest_range))
            grown = static_cast<guest_range*>(AllocVecTags(capacity * sizeof(guest_range), TAG_END, 0, 0));
        if (!grown) {
            map->out_of_memory = true;
            return;
        }
        if (map->range_count) CopyMem(map->ranges, grown, map->range_count * sizeof(guest_range));
        FreeVec(map->ranges);
        map->ranges = grown;
        map->range_capacity = capacity;
    }
    map->ranges[map->range_count++] = {start, length};
}

void flush_run(guest_map* map) {
    if (map->run_end <= map->run_start) return;
    append_range(map, map->run_start, map->run_end - map->run_start);
    uint64_t start = map->run_start;
    uint64_t end = map->run_end >= map->disk_size ? map->units * map->unit : map->run_end;
    uint64_t first = (start + map->unit - 1) / map->unit;
    uint64_t last = end / map->unit;
    for (uint64_t u = first; u < last; ++u) {
        if (!unit_is_free(map, u)) {
            map->free_units[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
            ++map->free_unit_count;
        }
    }
    map->run_start = map->run_end = 0;
}

// The signatures this program knows at the start of an area, besides the
// file systems it reads: names for the report. first holds PROBE_BYTES.
const char* other_signature(const uint8_t* first, uint64_t size) {
    if (bytes_are(first, "XFSB")) return "XFS";
    if (bytes_are(first, "LUKS\xba\xbe") || bytes_are(first, "SKUL\xba\xbe")) return "LUKS";
    for (uint32_t k = 0; k < 4; ++k)
        if (bytes_are(first + k * GUEST_SECTOR, "LABELONE") && bytes_are(first + k * GUEST_SECTOR + 24, "LVM2 001"))
            return "LVM";
    if (size >= 0x10048 && bytes_are(first + 0x10040, "_BHRfS_M")) return "btrfs";
    if (bytes_are(first + 3, "EXFAT   ")) return "exFAT";
    return nullptr;
}

// The page size of a swap area (its signature lies at the page's end), or 0.
uint32_t swap_page(const uint8_t* first) {
    static const char* const SIGNATURES[] = {"SWAPSPACE2", "SWAP-SPACE", "S1SUSPEND", "S2SUSPEND",
                                             "ULSUSPEND", "LINHIB0001"};
    for (uint32_t page = 4096; page <= 65536; page *= 2)
        for (const char* s : SIGNATURES)
            if (bytes_are(first + page - 10, s)) return page;
    return 0;
}

// Recognises what the area holds and has its reader fill it in.
int read_area(disk_source* disk, guest_area* area, guest_map* map, uint8_t* first) {
    uint32_t wanted = area->size < PROBE_BYTES ? static_cast<uint32_t>(area->size) : PROBE_BYTES;
    ClearMem(first, PROBE_BYTES);
    if (!read_disk(disk, area->start, first, wanted)) return 0;
    // Every signature found is counted: an area that carries two (a file
    // system made over another without wiping it) is not guessed at.
    const char* names[6];
    uint32_t found = 0;
    bool ext = first[1080] == 0x53 && first[1081] == 0xEF;
    bool ntfs = looks_like_ntfs(first);
    bool fat = looks_like_fat(first);
    uint32_t page = swap_page(first);
    const char* other = other_signature(first, area->size);
    if (ext) names[found++] = "ext";
    if (ntfs) names[found++] = "NTFS";
    if (fat) names[found++] = "FAT";
    if (page) names[found++] = "swap";
    if (other) names[found++] = other;
    if (found == 0) {
        area->kind = "unknown";
        keep_whole(area, "not recognised");
        return 1;
    }
    if (found > 1) {
        area->kind = "unknown";
        keep_whole(area, "signatures of more than one kind:");
        for (uint32_t k = 0; k < found; ++k) {
            uint32_t length = 0;
            while (area->reason[length]) ++length;
            Strlcpy(area->reason + length, " ", sizeof area->reason - length);
            Strlcpy(area->reason + length + 1, names[k], sizeof area->reason - length - 1);
        }
        return 1;
    }
    if (other) {
        area->kind = other;
        keep_whole(area, "not read by this program");
        return 1;
    }
    if (page) return read_swap_area(disk, area, map, page);
    if (fat) return read_fat_area(disk, area, map, first);
    if (ext) {
        if (!guest_ext_supported()) {
            area->kind = "ext";
            keep_whole(area, "support not built in");
            return 1;
        }
        return read_ext_area(disk, area, map);
    }
    if (!guest_ntfs_supported()) {
        area->kind = "NTFS";
        keep_whole(area, "support not built in");
        return 1;
    }
    return read_ntfs_area(disk, area, map);
}

guest_area* new_area(guest_map* map, uint32_t number, uint64_t start, uint64_t size) {
    guest_area* area = &map->areas[map->area_count++];
    *area = guest_area{};
    area->number = number;
    area->start = start;
    area->size = size;
    area->kind = "unknown";
    return area;
}

}  // namespace

void keep_whole(guest_area* area, const char* reason, const char* detail) {
    area->kept_whole = true;
    area->free_bytes = 0;
    uint32_t length = Strlcpy(area->reason, reason, sizeof area->reason);
    if (detail && length + 2 < sizeof area->reason) {
        Strlcpy(area->reason + length, ": ", sizeof area->reason - length);
        Strlcpy(area->reason + length + 2, detail, sizeof area->reason - length - 2);
    }
}

void add_free_range(guest_map* map, uint64_t start, uint64_t length) {
    if (length == 0) return;
    if (map->run_end > map->run_start && start == map->run_end) {
        map->run_end += length;
        return;
    }
    flush_run(map);
    map->run_start = start;
    map->run_end = start + length;
}

void discard_free_ranges(guest_map* map, uint64_t start, uint64_t end) {
    if (map->run_end > start && map->run_start < end) {
        if (map->run_start >= start) map->run_start = map->run_end = 0;
        else map->run_end = start;
    }
    // Ranges already in the list end before the area or lie inside it.
    while (map->range_count > 0 && map->ranges[map->range_count - 1].start >= start) --map->range_count;
    if (map->range_count > 0) {
        guest_range& r = map->ranges[map->range_count - 1];
        if (r.start + r.length > start) r.length = start - r.start;
    }
    uint64_t last = (end + map->unit - 1) / map->unit;
    if (last > map->units) last = map->units;
    for (uint64_t u = start / map->unit; u < last; ++u) {
        if (unit_is_free(map, u)) {
            map->free_units[u / 8] &= static_cast<uint8_t>(~(1u << (u % 8)));
            --map->free_unit_count;
        }
    }
}

int read_guest_map(disk_source* disk, uint32_t unit, guest_map* map, const char* label) {
    *map = guest_map{};
    map->disk_size = disk->size;
    map->unit = unit;
    map->units = (disk->size + unit - 1) / unit;
    const uint64_t bitmap_bytes = (map->units + 7) / 8 + 1;
    partition_table* table = nullptr;
    uint8_t* first = nullptr;
    if (bitmap_bytes <= 0xFFFFFFFFu)
        map->free_units = static_cast<uint8_t*>(
            AllocVecTags(static_cast<uint32_t>(bitmap_bytes), AVT_ClearWithValue, 0, TAG_END));
    map->areas = static_cast<guest_area*>(
        AllocVecTags(sizeof(guest_area) * (MAX_GUEST_PARTITIONS + 1), TAG_END, 0, 0));
    table = static_cast<partition_table*>(AllocVecTags(sizeof(partition_table), TAG_END, 0, 0));
    first = static_cast<uint8_t*>(AllocVecTags(PROBE_BYTES, TAG_END, 0, 0));
    int ok = map->free_units && map->areas && table && first;
    if (!ok) PrintFault(ERROR_NO_FREE_STORE, disk->name);
    if (ok) ok = read_partition_table(disk, table);
    if (ok) {
        map->table_scheme = table->scheme;
        map->table_note = table->note;
        if (table->scheme == TABLE_NONE) {
            new_area(map, 0, 0, disk->size);
        } else if (table->scheme == TABLE_INVALID) {
            guest_area* area = new_area(map, 0, 0, disk->size);
            area->kind = "partition table";
            keep_whole(area, table->note);
        } else {
            for (uint32_t k = 0; k < table->count; ++k) {
                const guest_partition& p = table->parts[k];
                if (p.extended && p.number != table->broken_extended) continue;  // only a container
                guest_area* area = new_area(map, p.number, p.start, p.size);
                if (p.extended) {
                    area->kind = "extended";
                    keep_whole(area, table->broken_why);
                }
            }
            // In the disk's order, so that free ranges come in order.
            for (uint32_t k = 1; k < map->area_count; ++k)
                for (uint32_t j = k; j > 0 && map->areas[j].start < map->areas[j - 1].start; --j) {
                    guest_area swap = map->areas[j];
                    map->areas[j] = map->areas[j - 1];
                    map->areas[j - 1] = swap;
                }
        }
    }
    // Progress in MiB, so that any disk's count fits.
    uint32_t total = 0, done = 0;
    for (uint32_t k = 0; k < map->area_count; ++k)
        if (!map->areas[k].kept_whole) total += static_cast<uint32_t>(map->areas[k].size >> 20);
    for (uint32_t k = 0; ok && k < map->area_count; ++k) {
        guest_area* area = &map->areas[k];
        if (area->kept_whole) continue;
        if (label) {
            display_progress(label, done, total);
            if (break_requested()) ok = 0;
        }
        if (ok) ok = read_area(disk, area, map, first);
        done += static_cast<uint32_t>(area->size >> 20);
    }
    if (label) {
        if (ok) display_progress(label, total, total);
        stop_progress();
    }
    if (ok) flush_run(map);
    if (ok && map->out_of_memory) {
        PrintFault(ERROR_NO_FREE_STORE, disk->name);
        ok = 0;
    }
    FreeVec(first);
    FreeVec(table);
    return ok;
}

void free_guest_map(guest_map* map) {
    FreeVec(map->ranges);
    map->ranges = nullptr;
    map->range_count = map->range_capacity = 0;
    FreeVec(map->free_units);
    FreeVec(map->areas);
    map->free_units = nullptr;
    map->areas = nullptr;
    map->area_count = 0;
}

uint32_t free_ranges_within(const guest_map* map, uint64_t start, uint64_t length, uint32_t* first) {
    // The first range that ends after start.
    uint32_t low = 0, high = map->range_count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (map->ranges[middle].start + map->ranges[middle].length <= start) low = middle + 1;
        else high = middle;
    }
    *first = low;
    uint32_t k = low;
    while (k < map->range_count && map->ranges[k].start < start + length) ++k;
    return k - low;
}

bool next_free_units(const guest_map* map, uint64_t from, uint64_t* first, uint64_t* count) {
    uint64_t u = from;
    while (u < map->units && !unit_is_free(map, u)) {
        if (u % 8 == 0 && map->free_units[u / 8] == 0) u += 8;
        else ++u;
    }
    if (u >= map->units) return false;
    uint64_t end = u;
    while (end < map->units && unit_is_free(map, end)) {
        if (end % 8 == 0 && map->free_units[end / 8] == 0xFF && end + 8 <= map->units) end += 8;
        else ++end;
    }
    *first = u;
    *count = end - u;
    return true;
}

// Linux swap: the first page holds the header; with "SWAPSPACE2" every
// page after it up to the last one the header names is free. Any other
// signature (an old swap format, a hibernation image) is kept whole.
int read_swap_area(disk_source* disk, guest_area* area, guest_map* map, uint32_t page) {
    area->kind = "swap";
    uint8_t header[GUEST_SECTOR * 3];
    if (!read_disk(disk, area->start, header, sizeof header)) return 0;
    uint8_t signature[10];
    if (!read_disk(disk, area->start + page - 10, signature, 10)) return 0;
    if (!bytes_are(signature, "SWAPSPACE2")) {
        keep_whole(area, bytes_are(signature, "SWAP-SPACE") ? "old swap format" : "holds a hibernation image");
        return 1;
    }
    // The header's numbers are in the byte order of the machine that made it.
    const uint8_t* p = header + 1024;
    uint32_t version = decode_le32(p);
    bool little = version == 1;
    auto number = [little](const uint8_t* q) {
        return little ? decode_le32(q)
                      : static_cast<uint32_t>(q[0]) << 24 | static_cast<uint32_t>(q[1]) << 16 |
                            static_cast<uint32_t>(q[2]) << 8 | q[3];
    };
    if (number(p) != 1) {
        keep_whole(area, "unknown swap header version");
        return 1;
    }
    uint64_t pages = static_cast<uint64_t>(number(p + 4)) + 1;  // last_page + 1
    uint64_t end = pages * page;
    if (end > area->size) end = area->size / page * page;
    if (end <= page) {
        keep_whole(area, "no pages");
        return 1;
    }
    add_free_range(map, area->start + page, end - page);
    area->free_bytes = end - page;
    return 1;
}

#if !IMGSMITH_WITH_EXT2FS
bool guest_ext_supported() { return false; }
int read_ext_area(disk_source*, guest_area*, guest_map*) { return 1; }
#endif
#if !IMGSMITH_WITH_NTFS3G
bool guest_ntfs_supported() { return false; }
int read_ntfs_area(disk_source*, guest_area*, guest_map*) { return 1; }
#endif
