// FAT12, FAT16 and FAT32: a cluster whose entry in the file allocation
// table is zero is free. Only a volume that was unmounted cleanly is used.
#include "engine/disk_source.h"
#include "guest/internal.h"
#include "image/format.h"
#include "os/os.h"

namespace {

// FAT16 and FAT32 are read in pieces of this many bytes; FAT12 whole.
constexpr uint32_t FAT_CHUNK = 64u << 10;

bool is_power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

struct fat_layout {
    uint32_t bits;            // 12, 16 or 32
    uint32_t sector_bytes;
    uint64_t fat_start;       // bytes from the area's start, of the FAT in use
    uint64_t fat_bytes;
    uint64_t data_start;      // bytes from the area's start, of cluster 2
    uint32_t cluster_bytes;
    uint32_t clusters;        // data clusters: numbers 2 to clusters + 1
    uint64_t volume_bytes;
};

// Works out the layout from the BIOS parameter block; false when it does
// not add up. The type follows from the number of clusters alone.
bool fat_layout_of(const uint8_t* b, fat_layout* l) {
    if (b[510] != 0x55 || b[511] != 0xAA || (b[0] != 0xEB && b[0] != 0xE9)) return false;
    uint32_t sector = decode_le16(b + 11);
    uint32_t per_cluster = b[13];
    uint32_t reserved = decode_le16(b + 14);
    uint32_t fats = b[16];
    uint32_t root_entries = decode_le16(b + 17);
    uint32_t total = decode_le16(b + 19);
    uint32_t fat_sectors = decode_le16(b + 22);
    if (total == 0) total = decode_le32(b + 32);
    if (fat_sectors == 0) fat_sectors = decode_le32(b + 36);
    if (sector < 512 || sector > 4096 || !is_power_of_two(sector) || !is_power_of_two(per_cluster) ||
        reserved == 0 || fats == 0 || fats > 4 || total == 0 || fat_sectors == 0)
        return false;
    uint64_t root_sectors = (static_cast<uint64_t>(root_entries) * 32 + sector - 1) / sector;
    uint64_t data_sector = reserved + static_cast<uint64_t>(fats) * fat_sectors + root_sectors;
    if (data_sector >= total) return false;
    uint64_t clusters = (total - data_sector) / per_cluster;
    l->bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if (l->bits == 32 && (root_entries != 0 || decode_le16(b + 22) != 0)) return false;
    if (l->bits != 32 && root_entries == 0) return false;
    if (clusters > 0x0FFFFFF5u || clusters == 0) return false;
    // The FAT must hold an entry for every cluster.
    uint64_t entries_needed = clusters + 2;
    if (static_cast<uint64_t>(fat_sectors) * sector * 8 < entries_needed * l->bits) return false;
    uint32_t active = 0;
    if (l->bits == 32 && (decode_le16(b + 40) & 0x80)) active = decode_le16(b + 40) & 0x0F;  // no mirroring
    if (active >= fats) return false;
    l->sector_bytes = sector;
    l->fat_start = (reserved + static_cast<uint64_t>(active) * fat_sectors) * sector;
    l->fat_bytes = (entries_needed * l->bits + 7) / 8;
    l->data_start = data_sector * sector;
    l->cluster_bytes = per_cluster * sector;
    l->clusters = static_cast<uint32_t>(clusters);
    l->volume_bytes = static_cast<uint64_t>(total) * sector;
    return true;
}

uint32_t fat_entry(const uint8_t* fat, uint32_t bits, uint32_t index) {
    if (bits == 12) {
        uint32_t v = decode_le16(fat + index * 3 / 2);
        return index & 1 ? v >> 4 : v & 0x0FFF;
    }
    if (bits == 16) return decode_le16(fat + index * 2);
    return decode_le32(fat + index * 4) & 0x0FFFFFFF;
}

}  // namespace

bool looks_like_fat(const uint8_t* boot) {
    fat_layout l;
    return fat_layout_of(boot, &l);
}

bool looks_like_ntfs(const uint8_t* boot) {
    static const uint8_t OEM[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    for (int k = 0; k < 8; ++k)
        if (boot[3 + k] != OEM[k]) return false;
    return true;
}

int read_fat_area(disk_source* disk, guest_area* area, guest_map* map, const uint8_t* first) {
    fat_layout l;
    fat_layout_of(first, &l);
    area->kind = l.bits == 12 ? "FAT12" : l.bits == 16 ? "FAT16" : "FAT32";
    if (l.volume_bytes > area->size) {
        keep_whole(area, "the file system is larger than its partition");
        return 1;
    }
    // The boot sector's state byte: Linux sets bit 0 while mounted.
    if (first[l.bits == 32 ? 0x41 : 0x25] & 1) {
        keep_whole(area, "not unmounted cleanly (dirty flag in the boot sector)");
        return 1;
    }
    // Entry 1 holds the volume's state: clean shut-down and no hard error.
    uint8_t head[8];
    if (!read_disk(disk, area->start + l.fat_start, head, sizeof head)) return 0;
    uint32_t state = fat_entry(head, l.bits, 1);
    if (l.bits == 16 && !(state & 0x8000)) {
        keep_whole(area, "not unmounted cleanly (dirty bit in the FAT)");
        return 1;
    }
    if (l.bits == 32 && !(state & 0x08000000)) {
        keep_whole(area, "not unmounted cleanly (dirty bit in the FAT)");
        return 1;
    }
    if ((l.bits == 16 && !(state & 0x4000)) || (l.bits == 32 && !(state & 0x04000000))) {
        keep_whole(area, "disk errors recorded");
        return 1;
    }
    // The FAT is read in chunks of whole entries (FAT12 whole: at most 6 KiB).
    const uint32_t entry_bytes = l.bits == 12 ? 0 : l.bits / 8;
    const uint32_t chunk = l.bits == 12 ? static_cast<uint32_t>(l.fat_bytes) + 1 : FAT_CHUNK;
    uint8_t* buffer = static_cast<uint8_t*>(AllocVecTags(chunk, AVT_ClearWithValue, 0, TAG_END));
    if (!buffer) {
        PrintFault(ERROR_NO_FREE_STORE, disk->name);
        return 0;
    }
    const uint32_t per_chunk = l.bits == 12 ? l.clusters + 2 : chunk / entry_bytes;
    uint64_t free_bytes = 0;
    for (uint32_t base = 0; base < l.clusters + 2; base += per_chunk) {
        uint32_t count = l.clusters + 2 - base < per_chunk ? l.clusters + 2 - base : per_chunk;
        uint32_t length = l.bits == 12 ? static_cast<uint32_t>(l.fat_bytes) : count * entry_bytes;
        uint64_t at = area->start + l.fat_start + (l.bits == 12 ? 0 : static_cast<uint64_t>(base) * entry_bytes);
        if (!read_disk(disk, at, buffer, length)) {
            FreeVec(buffer);
            return 0;
        }
        for (uint32_t k = base < 2 ? 2 - base : 0; k < count; ++k) {
            if (fat_entry(buffer, l.bits, k) != 0) continue;
            uint64_t cluster = base + k;
            add_free_range(map, area->start + l.data_start + (cluster - 2) * l.cluster_bytes, l.cluster_bytes);
            free_bytes += l.cluster_bytes;
        }
    }
    FreeVec(buffer);
    area->free_bytes = free_bytes;
    return 1;
}
