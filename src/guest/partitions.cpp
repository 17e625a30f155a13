// Partition tables: MBR with its chain of extended boot records, and GPT
// with both of its copies checked.
#include "engine/disk_source.h"
#include "guest/internal.h"
#include "image/format.h"
#include "os/os.h"

namespace {

// Upper bound on a GPT entry array, which also keeps entry_count * entry_size within uint32_t.
constexpr uint32_t GPT_MOST_ENTRY_BYTES = 4u << 20;

bool is_extended_type(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Dropping the partitions and the broken extended mark means nothing inside an invalid table is
// used; broken_why is left as it was.
void set_invalid(partition_table* table, const char* why) {
    table->scheme = TABLE_INVALID;
    table->note = why;
    table->count = 0;
    table->broken_extended = 0;
}

// Checks that partitions lie inside the disk and do not overlap, logical
// ones inside their extended partition. Null when all is well.
const char* check_layout(const partition_table* table, uint64_t disk_size) {
    // The check is written as disk_size - a.start < a.size so start + size is never formed. For a
    // 1 MiB disk, a start of 512 KiB and a size of 600 KiB: 524288 < 614400, so it is past the
    // end.
    for (uint32_t i = 0; i < table->count; ++i) {
        const guest_partition& a = table->parts[i];
        if (a.size == 0 || a.start > disk_size || disk_size - a.start < a.size)
            return "a partition lies past the disk's end";
        for (uint32_t j = i + 1; j < table->count; ++j) {
            const guest_partition& b = table->parts[j];
            // Overlap of half-open ranges: partitions that only touch do not overlap.
            bool overlap = a.start < b.start + b.size && b.start < a.start + a.size;
            if (!overlap) continue;
            // A logical partition lies inside its extended partition.
            bool inside = (a.extended && !b.extended && b.number > 4 && b.start >= a.start &&
                           b.start + b.size <= a.start + a.size) ||
                          (b.extended && !a.extended && a.number > 4 && a.start >= b.start &&
                           a.start + a.size <= b.start + b.size);
            // The only overlap allowed is a logical partition (number above 4) lying wholly inside
            // an extended one.
            if (!inside) return "partitions overlap";
        }
    }
    return nullptr;
}

// Walks the chain of extended boot records of the extended partition at
// table->parts[index]. Each record must lie further on than the one before
// (which rules out loops) and inside the extended partition. Zero on a
// read failure; a damaged chain marks the extended partition broken.
int read_extended_chain(disk_source* disk, partition_table* table, uint32_t index) {
    const uint64_t base = table->parts[index].start;
    const uint64_t end = base + table->parts[index].size;
    const uint32_t first_logical = table->count;
    // The first extended boot record is the extended partition's first sector.
    uint64_t record = base;
    // Logical partitions are numbered 5, 6, ... in chain order, counting only entries that hold a
    // partition.
    uint32_t number = 5;
    const char* why = nullptr;
    uint8_t sector[GUEST_SECTOR];
    for (;;) {
        if (!read_disk(disk, record, sector, GUEST_SECTOR)) return 0;
        if (sector[510] != 0x55 || sector[511] != 0xAA) {
            why = "an extended boot record has no signature";
            break;
        }
        // The record uses the first two 16-byte entries: the first describes a logical partition
        // and the second links to the next record.
        const uint8_t* logical = sector + 446;
        const uint8_t* link = sector + 462;
        // The logical partition's start is relative to this record, not to the extended partition.
        uint64_t lstart = static_cast<uint64_t>(decode_le32(logical + 8)) * GUEST_SECTOR;
        uint64_t lsize = static_cast<uint64_t>(decode_le32(logical + 12)) * GUEST_SECTOR;
        // An empty first entry adds nothing, but the chain may still go on.
        if (logical[4] != 0 && lsize != 0) {
            // A start of zero would put the partition on its own record.
            if (lstart == 0 || record + lstart < record || record + lstart + lsize > end) {
                why = "a logical partition lies outside its extended partition";
                break;
            }
            if (table->count == MAX_GUEST_PARTITIONS) {
                why = "too many logical partitions";
                break;
            }
            guest_partition& p = table->parts[table->count++];
            p = guest_partition{};
            p.number = number++;
            p.type = logical[4];
            p.start = record + lstart;
            p.size = lsize;
        }
        if (link[4] == 0 || decode_le32(link + 12) == 0) break;  // the chain ends
        if (!is_extended_type(link[4])) {
            why = "an extended boot record links to something else";
            break;
        }
        // The link is relative to the extended partition's start. For example, a link of 2048
        // sectors gives the extended partition's start plus 1 MiB.
        uint64_t next = base + static_cast<uint64_t>(decode_le32(link + 8)) * GUEST_SECTOR;
        // Each record must lie strictly after the one before and before the end, so the walk
        // always ends.
        if (next <= record || next >= end) {
            why = next <= record ? "the chain of extended boot records loops"
                                 : "an extended boot record lies past its extended partition";
            break;
        }
        record = next;
    }
    if (why) {
        // Logical partitions read before the damage are dropped, leaving only the primary ones.
        table->count = first_logical;
        table->broken_extended = table->parts[index].number;
        table->broken_why = why;
    }
    return 1;
}

int read_mbr(disk_source* disk, partition_table* table, const uint8_t* mbr) {
    table->scheme = TABLE_MBR;
    // MAX_GUEST_PARTITIONS marks that no extended partition has been seen yet.
    uint32_t extended = MAX_GUEST_PARTITIONS;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint8_t* e = mbr + 446 + 16 * k;
        // A boot flag other than 0 or 0x80 means these bytes are not a partition table.
        if (e[0] != 0 && e[0] != 0x80) {
            set_invalid(table, "the partition table is not recognised");
            return 1;
        }
        uint32_t type = e[4];
        uint64_t size = static_cast<uint64_t>(decode_le32(e + 12)) * GUEST_SECTOR;
        // An empty slot is skipped, but its number is not reused, so numbers follow the slot (1 to
        // 4).
        if (type == 0 || size == 0) continue;
        guest_partition& p = table->parts[table->count++];
        p = guest_partition{};
        p.number = k + 1;
        p.type = type;
        p.start = static_cast<uint64_t>(decode_le32(e + 8)) * GUEST_SECTOR;
        p.size = size;
        p.extended = is_extended_type(type);
        if (p.start == 0) {
            set_invalid(table, "a partition starts at the partition table");
            return 1;
        }
        if (p.extended) {
            if (extended != MAX_GUEST_PARTITIONS) {
                set_invalid(table, "more than one extended partition");
                return 1;
            }
            extended = table->count - 1;
        }
    }
    // The extended partition must be sound before its chain is read.
    if (const char* why = check_layout(table, disk->size)) {
        set_invalid(table, why);
        return 1;
    }
    if (extended != MAX_GUEST_PARTITIONS && !read_extended_chain(disk, table, extended)) return 0;
    if (const char* why = check_layout(table, disk->size)) set_invalid(table, why);
    return 1;
}

// Reads and checks the GPT header at sector lba and its entry array.
// The header must name lba as its own position. Returns 1 when both check
// out, 0 on a read failure, -1 when they do not check out.
int read_gpt_copy(disk_source* disk, uint64_t lba, partition_table* table) {
    // Whole sectors of the disk; a trailing partial sector is not counted.
    const uint64_t sectors = disk->size / GUEST_SECTOR;
    uint8_t header[GUEST_SECTOR];
    if (!read_disk(disk, lba * GUEST_SECTOR, header, GUEST_SECTOR)) return 0;
    static const uint8_t SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    for (int k = 0; k < 8; ++k)
        if (header[k] != SIGNATURE[k]) return -1;
    uint32_t header_size = decode_le32(header + 12);
    if (header_size < 92 || header_size > GUEST_SECTOR) return -1;
    uint32_t stored_crc = decode_le32(header + 16);
    // The CRC is computed with its own field zeroed, so the field is cleared in the local copy
    // before checking.
    encode_le32(header + 16, 0);
    if (crc32_of(header, header_size) != stored_crc) return -1;
    uint64_t my_lba = decode_le64(header + 24);
    uint64_t first_usable = decode_le64(header + 40);
    uint64_t last_usable = decode_le64(header + 48);
    uint64_t entries_lba = decode_le64(header + 72);
    uint32_t entry_count = decode_le32(header + 80);
    uint32_t entry_size = decode_le32(header + 84);
    uint32_t entries_crc = decode_le32(header + 88);
    // The usable range must be in order and lie inside the disk.
    if (my_lba != lba || first_usable > last_usable || last_usable >= sectors) return -1;
    if (entry_size < 128 || entry_size % 8 != 0 || entry_size > 4096 || entry_count == 0 ||
        static_cast<uint64_t>(entry_count) * entry_size > GPT_MOST_ENTRY_BYTES)
        return -1;
    const uint32_t array_bytes = entry_count * entry_size;
    // Whole sectors the array spans, rounded up. For example, 128 entries of 128 bytes are 16384
    // bytes, which is 32 sectors.
    const uint64_t array_sectors = (array_bytes + GUEST_SECTOR - 1) / GUEST_SECTOR;
    if (entries_lba < 2 || entries_lba >= sectors || sectors - entries_lba < array_sectors) return -1;
    // The entry array must not reach into the usable space.
    if (entries_lba + array_sectors > first_usable && entries_lba <= last_usable) return -1;
    uint8_t* entries = static_cast<uint8_t*>(AllocVecTags(array_bytes, TAG_END, 0, 0));
    if (!entries) {
        PrintFault(ERROR_NO_FREE_STORE, disk->name);
        return 0;
    }
    if (!read_disk(disk, entries_lba * GUEST_SECTOR, entries, array_bytes)) {
        FreeVec(entries);
        return 0;
    }
    int result = 1;
    // A CRC mismatch makes result -1, so no entries are read.
    if (crc32_of(entries, array_bytes) != entries_crc) result = -1;
    table->count = 0;
    for (uint32_t k = 0; result == 1 && k < entry_count; ++k) {
        const uint8_t* e = entries + static_cast<size_t>(k) * entry_size;
        bool used = false;
        // An entry whose type GUID is all zeros is unused.
        for (int b = 0; b < 16; ++b) used = used || e[b] != 0;
        if (!used) continue;
        uint64_t first = decode_le64(e + 32);
        uint64_t last = decode_le64(e + 40);
        if (first < first_usable || last > last_usable || last < first ||
            table->count == MAX_GUEST_PARTITIONS) {
            result = -1;
            break;
        }
        guest_partition& p = table->parts[table->count++];
        p = guest_partition{};
        p.number = k + 1;
        CopyMem(e, p.type_guid, 16);
        p.start = first * GUEST_SECTOR;
        // last is inclusive. For example, first 2048 and last 4095 give 2048 sectors, which is 1
        // MiB.
        p.size = (last - first + 1) * GUEST_SECTOR;
    }
    FreeVec(entries);
    if (result == 1 && check_layout(table, disk->size)) result = -1;
    if (result == 1) {
        table->gpt_first_usable = first_usable * GUEST_SECTOR;
        table->gpt_usable_end = (last_usable + 1) * GUEST_SECTOR;
    } else {
        // Partitions from a copy that fails its checks are cleared, so the backup is read into an
        // empty table.
        table->count = 0;
    }
    return result;
}

}  // namespace

// Takes and returns the final value, so passing the previous result as crc continues over more
// data.
uint32_t crc32_of(const uint8_t* data, uint32_t length, uint32_t crc) {
    crc = ~crc;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones only when the low bit is set, so the constant is applied only
        // then.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

int read_partition_table(disk_source* disk, partition_table* table) {
    table->scheme = TABLE_NONE;
    table->note = nullptr;
    table->count = 0;
    table->broken_extended = 0;
    table->broken_why = nullptr;
    table->gpt_first_usable = 0;
    table->gpt_usable_end = 0;
    table->gpt_from_backup = false;
    // A disk smaller than one sector is one area with no table.
    if (disk->size < GUEST_SECTOR) return 1;
    uint8_t mbr[GUEST_SECTOR];
    if (!read_disk(disk, 0, mbr, GUEST_SECTOR)) return 0;
    // Without the boot signature there is no table, and the whole disk is one area.
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return 1;
    // A file system's boot sector carries the same signature.
    if (looks_like_ntfs(mbr) || looks_like_fat(mbr)) return 1;
    bool protective = false;
    // Any of the four entries with the protective type means GPT.
    for (uint32_t k = 0; k < 4; ++k) protective = protective || mbr[446 + 16 * k + 4] == 0xEE;
    if (!protective) return read_mbr(disk, table, mbr);
    table->scheme = TABLE_GPT;
    int primary = read_gpt_copy(disk, 1, table);
    if (primary == 0) return 0;
    // A good primary copy leaves note null and the backup unread.
    if (primary == 1) return 1;
    const uint64_t last = disk->size / GUEST_SECTOR - 1;
    // A disk of one or two sectors has no separate sector for a backup, so the backup counts as
    // failed.
    int backup = last > 1 ? read_gpt_copy(disk, last, table) : -1;
    if (backup == 0) return 0;
    if (backup == 1) {
        table->note = "the primary GPT is damaged; read from the backup";
        table->gpt_from_backup = true;
        return 1;
    }
    set_invalid(table, "the GPT and its backup fail their checks");
    return 1;
}
