// Shared by the readers of the guest's disk.
#pragma once

#include <cstdint>

#include "guest/guest.h"

// Adds a free byte range of the disk; readers add their ranges in
// increasing order, inside their area.
void add_free_range(guest_map* map, uint64_t start, uint64_t length);
// Takes back every free range added inside [start, end): the area turned
// out to be kept whole after all.
void discard_free_ranges(guest_map* map, uint64_t start, uint64_t end);
// Marks the area kept whole; detail, when given, follows the reason after
// ": ".
void keep_whole(guest_area* area, const char* reason, const char* detail = nullptr);

inline uint32_t decode_le16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

// The file system readers. Each sets the area's kind, and either adds the
// area's free ranges and free_bytes or keeps it whole with the reason.
// Zero only when the disk cannot be read (reported). first holds the
// area's first bytes as read for recognising it (zeros past its end).
int read_fat_area(disk_source* disk, guest_area* area, guest_map* map, const uint8_t* first);
int read_swap_area(disk_source* disk, guest_area* area, guest_map* map, uint32_t page);
int read_ext_area(disk_source* disk, guest_area* area, guest_map* map);
int read_ntfs_area(disk_source* disk, guest_area* area, guest_map* map);

// True when the boot sector holds a FAT BIOS parameter block that adds up.
bool looks_like_fat(const uint8_t* boot);
bool looks_like_ntfs(const uint8_t* boot);

// The CRC-32 of zlib and GPT.
uint32_t crc32_of(const uint8_t* data, uint32_t length, uint32_t crc = 0);
