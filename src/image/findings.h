// What can be wrong with an image, found from its header, its block map and
// the file's length alone: VirtualBox's open rules, a block map out of its
// place, map entries that name places outside the data in use or outside
// the file, places named twice, and a block count that does not fit the
// map. The one statement of a consistent image: an image is consistent
// when no finding is an error.
#pragma once

#include <cstdint>

#include "os/os.h"

// Kinds of finding. Those marked (VirtualBox) are VirtualBox's open rules:
// VirtualBox refuses to open an image that breaks one.
enum finding_kind : uint32_t {
    FIND_SIGNATURE,            // (VirtualBox) a: signature
    FIND_MAJOR_VERSION,        // (VirtualBox) a: major, b: minor version
    FIND_HEADER_SIZE,          // (VirtualBox) a: header_size
    FIND_MAP_IN_HEADER,        // (VirtualBox) a: offset_blocks
    FIND_DATA_IN_MAP,          // (VirtualBox) a: offset_data, wide: end of the map
    FIND_IMAGE_TYPE,           // (VirtualBox) a: image_type
    FIND_IMAGE_FLAGS,          // (VirtualBox) a: image_flags
    FIND_LCHS_SECTOR_SIZE,     // (VirtualBox) a: logical sector size
    FIND_DISK_SIZE_ZERO,       // (VirtualBox)
    FIND_BLOCK_SIZE_ZERO,      // (VirtualBox)
    FIND_BLOCK_COUNT_ZERO,     // (VirtualBox)
    FIND_BLOCK_SIZE,           // (VirtualBox) a: block_size, not a power of two
    FIND_BLOCK_EXTRA,          // (VirtualBox) a: block_extra, not a power of two
    FIND_ALLOCATED_ABOVE,      // (VirtualBox) a: blocks_allocated, b: blocks_in_hdd
    FIND_DISK_NOT_COVERED,     // (VirtualBox) a: blocks, b: block_size, wide: disk_size
    FIND_CREATION_UUID,        // (VirtualBox) all zero
    FIND_MODIFICATION_UUID,    // (VirtualBox) all zero
    FIND_MAP_IN_HEADER_AREA,   // a: offset_blocks, inside the 512-byte header area
    FIND_MAP_TOO_LONG,         // a: blocks_in_hdd, more than a map can hold
    FIND_MAP_PAST_END,         // a: blocks_in_hdd, b: offset_blocks; the map was not read
    FIND_PLACE_PAST_END,       // a: disk block, b: place; its data is missing
    FIND_PLACE_PAST_COUNT,     // a: disk block, b: place, c: blocks_allocated
    FIND_PLACE_SHARED,         // a: first disk block, b: second disk block, c: place
    FIND_COUNT_TOO_SMALL,      // a: blocks_allocated, b: highest named place in the file
    FIND_UNUSED_PLACES,        // harmless; a: blocks_allocated, b: places in use
    FIND_FILE_TOO_LONG,        // harmless; a: places, wide: bytes after the last place
    FIND_KINDS
};

struct finding {
    uint32_t kind;
    uint32_t a, b, c;
    uint64_t wide;
};

bool finding_is_harmless(uint32_t kind);
bool finding_is_virtualbox_rule(uint32_t kind);
// A few words saying what is wrong, without numbers.
const char* finding_words(uint32_t kind);
// Prints the finding as one line, "name: what is wrong".
void print_finding(os_file* stream, const char* name, const finding* f);

// True when the block map lies where it can be read: inside the file and
// of a length that fits in 32 bits. Only then are its entries looked at.
bool map_is_readable(const uint8_t* header, uint64_t file_size);

// A walk through the findings of one image, in order: the header's, then
// each map entry's in the order of the disk blocks, then the block count's
// and the file length's.
struct finding_walk {
    const uint8_t* header;  // the 512-byte header area
    const uint8_t* map;     // the block map, or null when not readable
    uint64_t file_size;
    uint32_t stage, step, entry;
    finding pending;        // an entry's second finding, due next
    bool has_pending;
    uint32_t places;        // the whole places the file holds
    // For each place in the file below holders_end, the first disk block
    // naming it, or BLOCK_FREE. Valid for every place once the walk ended.
    uint32_t* holder;
    uint32_t holders_end;   // 1 + the highest place in the file that an entry names
    uint32_t in_use;        // places below blocks_allocated that entries name
};

// Starts a walk. map may be null (then no entry is looked at); it must be
// null when map_is_readable is false. Nonzero on success, zero when out of
// memory (reported).
int start_finding_walk(finding_walk* walk, const uint8_t* header, const uint8_t* map, uint64_t file_size);
// The next finding: true with *f set, false at the end.
bool next_finding(finding_walk* walk, finding* f);
void end_finding_walk(finding_walk* walk);
// True when some entry names place p, which lies in the file.
bool place_is_named_in_file(const finding_walk* walk, uint32_t p);

// Counts an image's findings. Nonzero on success, zero when out of memory
// (reported).
int count_findings(const uint8_t* header, const uint8_t* map, uint64_t file_size, uint32_t* errors,
                   uint32_t* harmless);

// The words of the first of VirtualBox's open rules the header breaks, or
// null when VirtualBox opens it.
const char* virtualbox_refusal(const uint8_t* header);
