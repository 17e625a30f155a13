/*
 * Checks one VDI image against a fixed set of rules, using only its header, its block map and the
 * file length, and yields each broken rule as a finding, one at a time. KINDS gives every
 * finding_kind its words and its harmless and VirtualBox flags. A walk runs in stages: the header
 * rules of header_rule_broken, then each map entry that names a place, then three checks on
 * blocks_allocated and the file length. holder, built by start_finding_walk, records the first
 * disk block naming each place, which is how shared places are caught. Callers start a walk, call
 * next_finding until it returns false, then end it; count_findings drives a whole walk, while
 * virtualbox_refusal calls the header rules directly.
 */
#include "image/findings.h"

#include <cstring>

#include "image/format.h"
#include "image/uuid.h"
#include "image/vdi.h"

namespace {

// The header size from which the logical geometry is part of the header.
constexpr uint32_t HEADER_SIZE_WITH_LCHS = 400;

// One row per finding_kind: harmless findings are not errors, virtualbox marks an open rule
// VirtualBox enforces, and words is the short text finding_words returns.
struct kind_info {
    bool harmless;
    bool virtualbox;
    const char* words;
};

// Indexed by finding_kind, so the rows must stay in the enum's order; the static_assert below
// checks only their count.
constexpr kind_info KINDS[] = {
    {false, true, "signature"},
    {false, true, "major version"},
    {false, true, "header size"},
    {false, true, "block map inside the header"},
    {false, true, "data area overlaps the block map"},
    {false, true, "image type"},
    {false, true, "image flags"},
    {false, true, "logical sector size"},
    {false, true, "disk size 0"},
    {false, true, "block size 0"},
    {false, true, "blocks_in_hdd 0"},
    {false, true, "block size not a power of two"},
    {false, true, "block extra not a power of two"},
    {false, true, "blocks_allocated above blocks_in_hdd"},
    {false, true, "blocks do not cover the disk"},
    {false, true, "creation UUID zero"},
    {false, true, "modification UUID zero"},
    {false, false, "block map inside the header area"},
    {false, false, "block map too long"},
    {false, false, "block map past the end of the file"},
    {false, false, "a map entry names a place beyond the end of the file"},
    {false, false, "a map entry names a place at or above blocks_allocated"},
    {false, false, "two map entries name the same place"},
    {false, false, "blocks_allocated does not cover the places named"},
    {true, false, "unused places below blocks_allocated"},
    {true, false, "file longer than its last place"},
};
static_assert(sizeof KINDS / sizeof KINDS[0] == FIND_KINDS, "one entry for each kind of finding");

// The stages of next_finding, run in this order; each stage sets the next one before returning a
// finding, so the following call resumes after it.
enum walk_stage : uint32_t { STAGE_HEADER, STAGE_ENTRIES, STAGE_COUNT, STAGE_UNUSED, STAGE_LENGTH, STAGE_END };

uint32_t field(const uint8_t* header, uint32_t offset) { return decode_le32(header + offset); }

// Here 1 does not count as a power of two (4096 passes, 1 and 3 do not); 0 fails too, so the rules
// test for 0 separately.
bool is_power_of_two(uint32_t v) { return v > 1 && (v & (v - 1)) == 0; }

// The byte after the map's last 4-byte entry, computed in 64 bits so it cannot wrap: offset 512
// with 0xFFFFFFFF blocks gives 17179869692.
uint64_t map_end(const uint8_t* header) {
    return static_cast<uint64_t>(field(header, HDR_OFFSET_BLOCKS)) + 4ull * field(header, HDR_BLOCKS_IN_HDD);
}

// Header rule number `rule` (in the order of the walk): true, with *f set,
// when the header breaks it. False past the last rule too.
bool header_rule_broken(const uint8_t* h, uint64_t file_size, uint32_t rule, finding* f) {
    const uint32_t header_size = field(h, HDR_HEADER_SIZE), type = field(h, HDR_IMAGE_TYPE);
    const uint32_t offset_blocks = field(h, HDR_OFFSET_BLOCKS), offset_data = field(h, HDR_OFFSET_DATA);
    const uint32_t block_size = field(h, HDR_BLOCK_SIZE), extra = field(h, HDR_BLOCK_EXTRA);
    const uint32_t blocks = field(h, HDR_BLOCKS_IN_HDD), allocated = field(h, HDR_BLOCKS_ALLOCATED);
    const uint64_t disk_size = decode_le64(h + HDR_DISK_SIZE);
    *f = finding{FIND_KINDS, 0, 0, 0, 0};
    // *f now holds kind FIND_KINDS, which a rule number past the last leaves there, along with
    // false.
    bool broken = false;
    switch (rule) {
        case 0:
            *f = {FIND_SIGNATURE, field(h, HDR_SIGNATURE), 0, 0, 0};
            broken = f->a != VDI_SIGNATURE;
            break;
        // The version word holds the major number in its top 16 bits and the minor in the low 16:
        // 0x00010001 reads as 1.1.
        case 1:
            *f = {FIND_MAJOR_VERSION, field(h, HDR_VERSION) >> 16, field(h, HDR_VERSION) & 0xFFFF, 0, 0};
            broken = f->a != 1;
            break;
        case 2:
            *f = {FIND_HEADER_SIZE, header_size, 0, 0, 0};
            broken = header_size < VBOX_MIN_HEADER_SIZE;
            break;
        case 3:
            *f = {FIND_MAP_IN_HEADER, offset_blocks, 0, 0, 0};
            broken = offset_blocks < VBOX_MIN_OFFSET_BLOCKS;
            break;
        case 4:
            // VirtualBox lets the map start in the last bytes of the header
            // area; a command writing the map would write over them.
            *f = {FIND_MAP_IN_HEADER_AREA, offset_blocks, 0, 0, 0};
            // Only offsets VirtualBox accepts are tested, so an offset that rule 3 already reports
            // does not give a second finding.
            broken = offset_blocks >= VBOX_MIN_OFFSET_BLOCKS && offset_blocks < HEADER_BYTES;
            break;
        // wide carries the map's end so the report can name it.
        case 5:
            *f = {FIND_DATA_IN_MAP, offset_data, 0, 0, map_end(h)};
            broken = offset_data < f->wide;
            break;
        case 6:
            *f = {FIND_IMAGE_TYPE, type, 0, 0, 0};
            broken = type < IMAGE_TYPE_DYNAMIC || type > VBOX_LAST_IMAGE_TYPE;
            break;
        case 7:
            *f = {FIND_IMAGE_FLAGS, field(h, HDR_IMAGE_FLAGS), 0, 0, 0};
            broken = (f->a & ~VBOX_KNOWN_FLAGS) != 0;
            break;
        // Headers smaller than HEADER_SIZE_WITH_LCHS have no such field, so the sector size is
        // only checked from that size up.
        case 8:
            *f = {FIND_LCHS_SECTOR_SIZE, field(h, HDR_LCHS_SECTOR_SIZE), 0, 0, 0};
            broken = header_size >= HEADER_SIZE_WITH_LCHS && f->a != VDI_SECTOR_SIZE;
            break;
        case 9:
            *f = {FIND_DISK_SIZE_ZERO, 0, 0, 0, 0};
            broken = disk_size == 0;
            break;
        case 10:
            *f = {FIND_BLOCK_SIZE_ZERO, 0, 0, 0, 0};
            broken = block_size == 0;
            break;
        case 11:
            *f = {FIND_BLOCK_COUNT_ZERO, 0, 0, 0, 0};
            broken = blocks == 0;
            break;
        // A zero size is left to rule 10, so it is reported once.
        case 12:
            *f = {FIND_BLOCK_SIZE, block_size, 0, 0, 0};
            broken = block_size != 0 && !is_power_of_two(block_size);
            break;
        // A zero block_extra is allowed; any other value must be a power of two.
        case 13:
            *f = {FIND_BLOCK_EXTRA, extra, 0, 0, 0};
            broken = extra != 0 && !is_power_of_two(extra);
            break;
        case 14:
            *f = {FIND_ALLOCATED_ABOVE, allocated, blocks, 0, 0};
            broken = allocated > blocks;
            break;
        // The product is taken in 64 bits: 2 blocks of 1048576 bytes cover 2097152, so a disk size
        // of 3000000 breaks this rule.
        case 15:
            *f = {FIND_DISK_NOT_COVERED, blocks, block_size, 0, disk_size};
            broken = static_cast<uint64_t>(blocks) * block_size < disk_size;
            break;
        case 16:
            *f = {FIND_CREATION_UUID, 0, 0, 0, 0};
            broken = uuid_is_zero(h + HDR_CREATION_UUID);
            break;
        case 17:
            *f = {FIND_MODIFICATION_UUID, 0, 0, 0, 0};
            broken = uuid_is_zero(h + HDR_MODIFICATION_UUID);
            break;
        case 18:
            *f = {FIND_MAP_TOO_LONG, blocks, 0, 0, 0};
            broken = blocks > MAX_BLOCKS;
            break;
        // Tested only for a map that rule 18 allows, so an overlong map gives one finding, not
        // two; together these two rules match map_is_readable.
        case 19:
            *f = {FIND_MAP_PAST_END, blocks, offset_blocks, 0, 0};
            broken = blocks <= MAX_BLOCKS && map_end(h) > file_size;
            break;
        default:
            break;
    }
    return broken;
}
// Must equal the number of cases in header_rule_broken; the walk and virtualbox_refusal both loop
// from 0 to HEADER_RULES - 1.
constexpr uint32_t HEADER_RULES = 20;

// The whole places the file holds after offset_data.
uint32_t places_in_file(const uint8_t* header, uint64_t file_size) {
    const uint64_t offset_data = field(header, HDR_OFFSET_DATA), block_size = field(header, HDR_BLOCK_SIZE);
    // A zero block size, or a file ending at or before offset_data, holds no place.
    if (block_size == 0 || file_size <= offset_data) return 0;
    // Example: offset_data 2048, block_size 1048576 and a file of 3147776 bytes give 3 places; a
    // partial last place is not counted.
    uint64_t places = (file_size - offset_data) / block_size;
    // Capped at BLOCK_ZERO before narrowing to 32 bits.
    return places > BLOCK_ZERO ? BLOCK_ZERO : static_cast<uint32_t>(places);
}

// The findings of map entry number walk->entry, the first in *f and a
// second one in *second; returns how many (0 to 2).
int entry_findings(finding_walk* walk, finding* f, finding* second) {
    const uint32_t i = walk->entry;
    const uint32_t place = get_map_entry(walk->map, i);
    const uint32_t allocated = field(walk->header, HDR_BLOCKS_ALLOCATED);
    if (!is_stored(place)) return 0;
    // A place past the file has no holder slot, since holders_end covers only places in the file.
    // It still counts as in use when below blocks_allocated, and it gets this finding alone.
    if (place >= walk->places) {
        if (place < allocated) ++walk->in_use;
        *f = {FIND_PLACE_PAST_END, i, place, 0, 0};
        return 1;
    }
    int count = 0;
    finding* next = f;
    // A place at or above blocks_allocated is reported but still recorded in holder, so a later
    // entry naming it is caught as shared too.
    if (place >= allocated) {
        *next = {FIND_PLACE_PAST_COUNT, i, place, allocated, 0};
        next = second;
        ++count;
    }
    // Here place < places, and start_finding_walk sized holder to reach past the highest such
    // place, so this index is in range.
    uint32_t& holder = walk->holder[place];
    // The first entry for a place becomes its holder and counts once in in_use; a later one gives
    // FIND_PLACE_SHARED. Example: entries 3 and 7 both naming place 2 give {SHARED, 3, 7, 2} at
    // entry 7.
    if (holder == BLOCK_FREE) {
        holder = i;
        if (place < allocated) ++walk->in_use;
    } else {
        *next = {FIND_PLACE_SHARED, holder, i, place, 0};
        ++count;
    }
    return count;
}

// The first entry from `from` on that is not BLOCK_FREE (blocks when none
// is): runs of free entries, most of a large dynamic image's map, are passed
// over 64 bytes at a time.
uint32_t skip_free_entries(const uint8_t* map, uint32_t from, uint32_t blocks) {
    static const uint8_t all_free[64] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The first loop jumps 16 four-byte entries per compare while a whole run matches all_free,
    // with the byte offset widened to 64 bits. The second loop finishes entry by entry. With
    // blocks 40, all free from 0, i goes 0, 16, 32, then 33 up to 40, and 40 is returned.
    uint32_t i = from;
    while (i + 16 <= blocks && std::memcmp(map + 4 * static_cast<uint64_t>(i), all_free, sizeof all_free) == 0) i += 16;
    while (i < blocks && get_map_entry(map, i) == BLOCK_FREE) ++i;
    return i;
}

}  // namespace

// A kind at or past FIND_KINDS is neither harmless nor a VirtualBox rule, and its words are "?".
bool finding_is_harmless(uint32_t kind) { return kind < FIND_KINDS && KINDS[kind].harmless; }
bool finding_is_virtualbox_rule(uint32_t kind) { return kind < FIND_KINDS && KINDS[kind].virtualbox; }
const char* finding_words(uint32_t kind) { return kind < FIND_KINDS ? KINDS[kind].words : "?"; }

void print_finding(os_file* s, const char* name, const finding* f) {
    // wide is formatted once up front because several messages print it as a decimal string; kinds
    // with no case print nothing.
    char wide[DECIMAL_BYTES];
    FormatDecimal(f->wide, wide);
    switch (f->kind) {
        case FIND_SIGNATURE: FPrintf(s, "%s: signature 0x%08lx is not that of a VDI image\n", name, f->a); break;
        case FIND_MAJOR_VERSION:
            FPrintf(s, "%s: version %lu.%lu: VirtualBox opens version 1 only\n", name, f->a, f->b);
            break;
        case FIND_HEADER_SIZE: FPrintf(s, "%s: header size %lu is below 384\n", name, f->a); break;
        case FIND_MAP_IN_HEADER:
            FPrintf(s, "%s: block map offset %lu lies inside the header\n", name, f->a);
            break;
        case FIND_DATA_IN_MAP:
            FPrintf(s, "%s: data offset %lu lies inside the block map, which ends at byte %s\n", name, f->a, wide);
            break;
        case FIND_IMAGE_TYPE: FPrintf(s, "%s: image type %lu is not one VirtualBox knows\n", name, f->a); break;
        case FIND_IMAGE_FLAGS:
            FPrintf(s, "%s: image flags 0x%08lx hold bits VirtualBox does not know\n", name, f->a);
            break;
        case FIND_LCHS_SECTOR_SIZE: FPrintf(s, "%s: logical sector size %lu is not 512\n", name, f->a); break;
        case FIND_DISK_SIZE_ZERO: FPrintf(s, "%s: disk size is 0\n", name); break;
        case FIND_BLOCK_SIZE_ZERO: FPrintf(s, "%s: block size is 0\n", name); break;
        case FIND_BLOCK_COUNT_ZERO: FPrintf(s, "%s: blocks_in_hdd is 0\n", name); break;
        case FIND_BLOCK_SIZE: FPrintf(s, "%s: block size %lu is not a power of two\n", name, f->a); break;
        case FIND_BLOCK_EXTRA: FPrintf(s, "%s: block extra %lu is not a power of two\n", name, f->a); break;
        case FIND_ALLOCATED_ABOVE:
            FPrintf(s, "%s: blocks_allocated %lu is above blocks_in_hdd %lu\n", name, f->a, f->b);
            break;
        case FIND_DISK_NOT_COVERED:
            FPrintf(s, "%s: disk size %s is more than its %lu blocks of %lu bytes cover\n", name, wide, f->a, f->b);
            break;
        case FIND_CREATION_UUID: FPrintf(s, "%s: creation UUID is all zero\n", name); break;
        case FIND_MODIFICATION_UUID: FPrintf(s, "%s: modification UUID is all zero\n", name); break;
        case FIND_MAP_IN_HEADER_AREA:
            FPrintf(s, "%s: block map offset %lu overlaps the 512-byte header area\n", name, f->a);
            break;
        case FIND_MAP_TOO_LONG:
            FPrintf(s, "%s: blocks_in_hdd %lu is more than a block map can hold\n", name, f->a);
            break;
        case FIND_MAP_PAST_END:
            FPrintf(s, "%s: block map (%lu entries from byte %lu) runs past the end of the file\n", name, f->a, f->b);
            break;
        case FIND_PLACE_PAST_END:
            FPrintf(s, "%s: disk block %lu names place %lu, past the end of the file: its data is missing\n", name,
                    f->a, f->b);
            break;
        case FIND_PLACE_PAST_COUNT:
            FPrintf(s, "%s: disk block %lu names place %lu, at or past blocks_allocated %lu\n", name, f->a, f->b,
                    f->c);
            break;
        case FIND_PLACE_SHARED:
            FPrintf(s, "%s: disk blocks %lu and %lu both name place %lu\n", name, f->a, f->b, f->c);
            break;
        case FIND_COUNT_TOO_SMALL:
            FPrintf(s, "%s: blocks_allocated %lu does not cover place %lu: a new block would be written over it\n",
                    name, f->a, f->b);
            break;
        case FIND_UNUSED_PLACES:
            FPrintf(s, "%s: blocks_allocated %lu is more than the %lu places in use (harmless: compact reclaims them)\n",
                    name, f->a, f->b);
            break;
        case FIND_FILE_TOO_LONG:
            FPrintf(s, "%s: the file runs %s bytes past the end of its last place (harmless)\n", name, wide);
            break;
        default: break;
    }
}

// These are the conditions under which rules 18 and 19 both hold, so a readable map is one with
// neither FIND_MAP_TOO_LONG nor FIND_MAP_PAST_END.
bool map_is_readable(const uint8_t* header, uint64_t file_size) {
    return field(header, HDR_BLOCKS_IN_HDD) <= MAX_BLOCKS && map_end(header) <= file_size;
}

int start_finding_walk(finding_walk* walk, const uint8_t* header, const uint8_t* map, uint64_t file_size) {
    *walk = finding_walk{};
    walk->header = header;
    walk->map = map;
    walk->file_size = file_size;
    // Places cannot be found without a block size: the entries are not
    // looked at then.
    if (field(header, HDR_BLOCK_SIZE) == 0) walk->map = nullptr;
    if (!walk->map) return 1;
    walk->places = places_in_file(header, file_size);
    const uint32_t blocks = field(header, HDR_BLOCKS_IN_HDD);
    // This first pass finds holders_end, one past the highest named place that lies in the file,
    // so holder can be sized before any entry is checked.
    for (uint32_t i = skip_free_entries(map, 0, blocks); i < blocks; i = skip_free_entries(map, i + 1, blocks)) {
        uint32_t place = get_map_entry(map, i);
        if (is_stored(place) && place < walk->places && place >= walk->holders_end) walk->holders_end = place + 1;
    }
    // When no place in the file is named, holder stays null; place_is_named_in_file tolerates that
    // because holders_end is 0.
    if (walk->holders_end == 0) return 1;
    // Above this count, 4 * holders_end would not fit in 32 bits, so holder stays null and is
    // reported as out of memory. Otherwise every slot starts as BLOCK_FREE, which entry_findings
    // reads as having no holder yet.
    if (walk->holders_end <= 0x3FFFFFFFu)
        walk->holder = static_cast<uint32_t*>(
            AllocVecTags(4 * walk->holders_end, AVT_ClearWithValue, 0xFF, TAG_END));
    if (!walk->holder) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return 0;
    }
    return 1;
}

bool next_finding(finding_walk* walk, finding* f) {
    const uint32_t allocated = field(walk->header, HDR_BLOCKS_ALLOCATED);
    // A second finding left over from the last entry is returned before anything else.
    if (walk->has_pending) {
        *f = walk->pending;
        walk->has_pending = false;
        return true;
    }
    while (walk->stage != STAGE_END) {
        switch (walk->stage) {
            case STAGE_HEADER:
                // step++ happens before the return, so the next call tests the following rule.
                while (walk->step < HEADER_RULES)
                    if (header_rule_broken(walk->header, walk->file_size, walk->step++, f)) return true;
                // Without a map, the entry stage and the whole-map stages are skipped.
                walk->stage = walk->map ? STAGE_ENTRIES : STAGE_END;
                walk->step = 0;
                break;
            case STAGE_ENTRIES: {
                const uint32_t blocks = field(walk->header, HDR_BLOCKS_IN_HDD);
                while ((walk->entry = skip_free_entries(walk->map, walk->entry, blocks)) < blocks) {
                    finding second;
                    int count = entry_findings(walk, f, &second);
                    // Advanced before returning, so the next call starts at the following entry
                    // and no entry is checked twice.
                    ++walk->entry;
                    if (count == 0) continue;
                    if (count == 2) {
                        walk->pending = second;
                        walk->has_pending = true;
                    }
                    return true;
                }
                walk->stage = STAGE_COUNT;
                break;
            }
            case STAGE_COUNT:
                walk->stage = STAGE_UNUSED;
                // Example: blocks_allocated 5 while an entry names place 7 gives holders_end 8 and
                // the finding {COUNT_TOO_SMALL, 5, 7}.
                if (walk->holders_end > allocated) {
                    *f = {FIND_COUNT_TOO_SMALL, allocated, walk->holders_end - 1, 0, 0};
                    return true;
                }
                break;
            case STAGE_UNUSED:
                walk->stage = STAGE_LENGTH;
                // Example: blocks_allocated 10 with 8 places in use gives the harmless
                // {UNUSED_PLACES, 10, 8}.
                if (allocated > walk->in_use) {
                    *f = {FIND_UNUSED_PLACES, allocated, walk->in_use, 0, 0};
                    return true;
                }
                break;
            case STAGE_LENGTH: {
                walk->stage = STAGE_END;
                // The data ends after the larger of blocks_allocated and holders_end. With
                // offset_data 2048, block_size 1048576 and last 3 it ends at byte 3147776, so a
                // file of 3150000 bytes runs 2224 bytes past it.
                const uint64_t last = allocated > walk->holders_end ? allocated : walk->holders_end;
                const uint64_t end = field(walk->header, HDR_OFFSET_DATA) + last * field(walk->header, HDR_BLOCK_SIZE);
                if (walk->file_size > end) {
                    *f = {FIND_FILE_TOO_LONG, static_cast<uint32_t>(last), 0, 0, walk->file_size - end};
                    return true;
                }
                break;
            }
            default: walk->stage = STAGE_END; break;
        }
    }
    return false;
}

void end_finding_walk(finding_walk* walk) {
    FreeVec(walk->holder);
    walk->holder = nullptr;
}

bool place_is_named_in_file(const finding_walk* walk, uint32_t p) {
    // p is compared with holders_end first, so holder is not read when it was never allocated.
    return p < walk->holders_end && walk->holder[p] != BLOCK_FREE;
}

int count_findings(const uint8_t* header, const uint8_t* map, uint64_t file_size, uint32_t* errors,
                   uint32_t* harmless) {
    *errors = *harmless = 0;
    finding_walk walk;
    // On failure, both counts are left at 0.
    if (!start_finding_walk(&walk, header, map, file_size)) return 0;
    // Each finding adds one to harmless or to errors, chosen by its kind's harmless flag.
    for (finding f; next_finding(&walk, &f);) ++*(finding_is_harmless(f.kind) ? harmless : errors);
    end_finding_walk(&walk);
    return 1;
}

const char* virtualbox_refusal(const uint8_t* header) {
    finding f;
    // Only the header rules are tried, with a file length of 0. That length matters only to rule
    // 19, which is not a VirtualBox rule and so is passed over, like rules 4 and 18.
    for (uint32_t rule = 0; rule < HEADER_RULES; ++rule)
        if (header_rule_broken(header, 0, rule, &f) && finding_is_virtualbox_rule(f.kind)) return finding_words(f.kind);
    return nullptr;
}
