// What lies inside the guest's disk: its partition table and the file
// systems in its partitions, read through a disk source. Each file system
// reader answers one question: which byte ranges of this area are free, or
// why the area is kept whole. Everything not recognised, or failing a check,
// is kept whole; so are the gaps before, between and after partitions.
#pragma once

#include <cstdint>

struct disk_source;

// The only sector size read.
constexpr uint32_t GUEST_SECTOR = 512;

// What the start of the disk holds.
constexpr uint32_t TABLE_NONE = 0;     // no partition table: the whole disk is one area
constexpr uint32_t TABLE_MBR = 1;      // MBR, with an extended chain perhaps
constexpr uint32_t TABLE_GPT = 2;      // GPT (protective MBR, header and entries checked)
constexpr uint32_t TABLE_INVALID = 3;  // a table that fails a check: nothing inside is used

constexpr uint32_t MAX_GUEST_PARTITIONS = 256;

struct guest_partition {
    uint32_t number;         // MBR: 1-4 primary, 5 on logical; GPT: entry index + 1
    uint32_t type;           // MBR type byte; 0 for GPT
    uint8_t type_guid[16];   // GPT type GUID as stored; zeros for MBR
    uint64_t start;          // bytes from the disk's start
    uint64_t size;           // bytes
    bool extended;           // an MBR extended partition (holds the logical ones)
};

struct partition_table {
    uint32_t scheme;              // TABLE_NONE, TABLE_MBR, TABLE_GPT or TABLE_INVALID
    const char* note;             // TABLE_INVALID: why; GPT: "read from the backup" or null
    uint32_t count;               // partitions, in table order (primaries, then logical)
    guest_partition parts[MAX_GUEST_PARTITIONS];
    // An extended partition whose chain of logical partitions is damaged
    // (a loop, a link out of range): its number and why; the logical ones
    // read before the damage are dropped and it is kept whole.
    uint32_t broken_extended;     // number of that partition, 0 when none
    const char* broken_why;
    // GPT: first and last usable bytes (last is exclusive); where the
    // header that was used lies.
    uint64_t gpt_first_usable;
    uint64_t gpt_usable_end;
    bool gpt_from_backup;
};

// Reads the partition table at the start of the disk. Zero only when the
// disk cannot be read (reported); a table that is not recognised or fails a
// check gives TABLE_INVALID with the reason in note. partition_table is
// large: allocate it with AllocVecTags.
int read_partition_table(disk_source* disk, partition_table* table);

// One partition (or the whole disk) and what was found in it.
struct guest_area {
    uint32_t number;          // partition number; 0 for the whole disk
    uint64_t start;           // bytes from the disk's start
    uint64_t size;            // bytes
    const char* kind;         // "ext4", "NTFS", "FAT32", "swap", "LVM", "LUKS", "btrfs", "XFS", "unknown", ...
    bool kept_whole;          // nothing of it is free
    char reason[120];         // why it is kept whole
    uint64_t free_bytes;      // bytes found free (0 when kept whole)
};

// A free byte range of the disk.
struct guest_range {
    uint64_t start;
    uint64_t length;
};

// The free space of the whole disk, twice: the free byte ranges (sorted,
// adjacent ones merged), and a bitmap of units: a unit's bit is set when
// every byte of it inside the disk lies in a free range (bytes past the
// disk's end count as free).
struct guest_map {
    uint32_t table_scheme;    // as in partition_table
    const char* table_note;   // as in partition_table
    uint32_t area_count;
    guest_area* areas;        // sorted by start
    uint64_t disk_size;
    uint32_t unit;            // bytes per unit
    uint64_t units;           // the disk's size in units, rounded up
    uint8_t* free_units;      // bit u % 8 of byte u / 8
    uint64_t free_unit_count; // units whose bit is set
    guest_range* ranges;      // sorted, none adjacent to the next
    uint32_t range_count;
    uint32_t range_capacity;
    bool out_of_memory;       // the ranges could not grow
    // The pending free range while the readers run.
    uint64_t run_start;
    uint64_t run_end;
};

// Reads the partition table and every file system of the disk and fills
// the map, at the given unit (a power of two, at least 512; the image's
// block size for releasing blocks, 512 to see the ranges sector by sector).
// Zero on a failure (a disk read, memory), reported once; free_guest_map
// is safe after either result. With a label, a progress line so labelled
// counts the bytes of the areas read, and the break is polled before each
// area (a break is a failure, reported).
int read_guest_map(disk_source* disk, uint32_t unit, guest_map* map, const char* label = nullptr);
void free_guest_map(guest_map* map);

inline bool unit_is_free(const guest_map* map, uint64_t unit) {
    return (map->free_units[unit / 8] >> (unit % 8)) & 1;
}

// The free ranges that overlap [start, start + length): the index of the
// first in *first, and their count.
uint32_t free_ranges_within(const guest_map* map, uint64_t start, uint64_t length, uint32_t* first);

// The next run of free units at or after unit *from: its first unit and
// count; false when there is none.
bool next_free_units(const guest_map* map, uint64_t from, uint64_t* first, uint64_t* count);

// True when the readers of that kind are built into this program (the ext
// and NTFS readers need their libraries).
bool guest_ext_supported();
bool guest_ntfs_supported();
