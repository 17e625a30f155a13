// Reading what lies inside the guest's disk: partition tables and file
// systems built with the real tools, their free space overwritten in a copy
// and the copy checked with the real checkers.
#include "guest_fs.h"
#include "helpers.h"

#include <map>

#include "engine/disk_source.h"
#include "guest/guest.h"
#include "guest/internal.h"
#include "image/raw.h"
#include "image/vdi.h"

namespace {

using namespace t;

// Also the default map unit, so index s of a found's free vector covers bytes s × 512 up to s ×
// 512 + 511.
constexpr uint32_t SECTOR = 512;

// A sector-by-sector picture of what the readers found.
struct found {
    uint32_t scheme = 0;
    std::string note;
    std::vector<guest_area> areas;
    // Indexed by unit and sized to the map's unit count.
    std::vector<bool> free;  // per unit
    uint32_t unit = SECTOR;
};

// Copies read_guest_map's result and cross-checks its two views of free space. The per-unit bitmap
// must add up to free_unit_count. The ranges must be non-empty, ascending with a gap between
// neighbours, and inside the disk, and free_ranges_within must find each one at its own index. At
// sector units the ranges, expanded sector by sector, must equal the bitmap.
bool read_found(disk_source* disk, uint32_t unit, found* out) {
    guest_map map;
    int ok = read_guest_map(disk, unit, &map);
    if (ok) {
        out->scheme = map.table_scheme;
        out->note = map.table_note ? map.table_note : "";
        out->areas.assign(map.areas, map.areas + map.area_count);
        out->unit = unit;
        out->free.assign(map.units, false);
        uint64_t count = 0;
        for (uint64_t u = 0; u < map.units; ++u) {
            out->free[u] = unit_is_free(&map, u);
            count += out->free[u];
        }
        EXPECT_EQ(count, map.free_unit_count);
        // The ranges: sorted, apart, and (sector by sector, where every
        // range is whole sectors) the same free space as the bitmap.
        std::vector<bool> from_ranges(map.units, false);
        for (uint32_t k = 0; k < map.range_count; ++k) {
            const guest_range& r = map.ranges[k];
            EXPECT_GT(r.length, 0u);
            if (k) {
                // Strictly greater: touching ranges would have been joined into one.
                EXPECT_GT(r.start, map.ranges[k - 1].start + map.ranges[k - 1].length);
            }
            EXPECT_LE(r.start + r.length, map.disk_size);
            for (uint64_t s = r.start / unit; unit == SECTOR && s < (r.start + r.length) / unit; ++s)
                from_ranges[s] = true;
            uint32_t first = 0;
            // A one-byte query at a range's start must report exactly that range first.
            EXPECT_EQ(free_ranges_within(&map, r.start, 1, &first), 1u);
            EXPECT_EQ(first, k);
        }
        if (unit == SECTOR) {
            EXPECT_TRUE(from_ranges == out->free);
        }
    }
    // The map is freed whether or not the read succeeded.
    free_guest_map(&map);
    return ok;
}

// The map of a raw disk file.
found map_of_raw(const std::string& name, uint32_t unit = SECTOR) {
    found out;
    raw_handle* raw = open_raw(name.c_str(), MODE_READONLY);
    EXPECT_NE(raw, nullptr);
    if (!raw) return out;
    disk_source disk;
    disk_of_raw(&disk, raw, static_cast<uint64_t>(file_size(name)));
    EXPECT_TRUE(read_found(&disk, unit, &out));
    close_raw(raw);
    return out;
}

// The map of a raw disk read through a dynamic VDI made from it by the
// program itself.
found map_through_vdi(const std::string& raw, const std::string& vdi, uint32_t unit = SECTOR) {
    found out;
    result r = run_tool({"convertfromraw", vdi, raw});
    EXPECT_EQ(r.rc, 0) << r.all;
    vdi_handle* h = open_vdi(vdi.c_str(), MODE_READONLY);
    EXPECT_NE(h, nullptr);
    if (!h) return out;
    EXPECT_EQ(read_header(h), 1);
    EXPECT_EQ(read_block_map(h), 1);
    disk_source disk;
    disk_of_image(&disk, h);
    EXPECT_TRUE(read_found(&disk, unit, &out));
    close_vdi(h);
    return out;
}

// Counts only units wholly inside the span, by integer division: start 1 MiB and length 6 MiB at
// 512-byte units cover sectors 2048 to 14335. The span must lie within f.free.
uint64_t free_bytes_in(const found& f, uint64_t start, uint64_t length) {
    uint64_t n = 0;
    for (uint64_t s = start / f.unit; s < (start + length) / f.unit; ++s) n += f.free[s] ? f.unit : 0;
    return n;
}

// A copy of the disk with every free sector overwritten.
void write_over_free(const std::string& from, const std::string& to, const found& f) {
    std::string bytes = read_file(from);
    for (size_t s = 0; s < f.free.size(); ++s)
        if (f.free[s])
            for (size_t k = s * f.unit; k < (s + 1) * f.unit && k < bytes.size(); ++k)
                bytes[k] = static_cast<char>(0xE7 ^ (k & 0x3F));
    write_file(to, bytes);
}

// One whole-disk case: its size in MiB, the make command for build, and the kind the reader must
// name.
struct fs_case {
    const char* label;
    family fam;
    uint32_t mib;
    const char* make;
    const char* kind;
};

// The cases vary the block size, flex_bg, lazy inode tables and content copied by mkfs -d, which
// build then handles by removing gone.bin only.
const fs_case FILE_SYSTEMS[] = {
    {"ext2, 1 KiB blocks", EXT, 16, "mkfs.ext2 -q -F -b 1024 @fs", "ext2"},
    {"ext3, 4 KiB blocks, no flex_bg", EXT, 24, "mkfs.ext3 -q -F -b 4096 -O ^flex_bg @fs", "ext3"},
    {"ext4, lazy inode tables", EXT, 32, "mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=1 @fs", "ext4"},
    {"ext4, 1 KiB blocks, no flex_bg, content at mkfs", EXT, 24,
     "mkfs.ext4 -q -F -b 1024 -O ^flex_bg -d @content @fs", "ext4"},
    {"FAT12", FAT, 4, "mkfs.vfat -F 12 @fs >/dev/null", "FAT12"},
    {"FAT16", FAT, 16, "mkfs.vfat -F 16 @fs >/dev/null", "FAT16"},
    {"FAT32", FAT, 40, "mkfs.vfat -F 32 @fs >/dev/null", "FAT32"},
    {"NTFS", NTFS, 16, "mkntfs -q -F -Q @fs", "NTFS"},
    {"swap", SWAP, 8, "mkswap @fs >/dev/null", "swap"},
};

// A file system filling the whole disk: its free space, overwritten, leaves
// it clean with every file intact; and every block that dumpe2fs calls free
// is found free. The readers of our own (FAT, swap), then those through the
// libraries (ext, NTFS), which builds without the libraries lack.
class GuestWholeDisk : public Guest {
protected:
    // Runs the FAT and swap cases when false and the ext and NTFS cases when true.
    void check_file_systems(bool through_library);
};

TEST_F(GuestWholeDisk, OwnReaders) { check_file_systems(false); }

TEST_F(GuestWholeDisk, LibraryReaders) {
    if (!guest_ext_supported() || !guest_ntfs_supported())
        GTEST_SKIP() << "the ext and NTFS readers are not built in (libext2fs or libntfs-3g absent)";
    check_file_systems(true);
}

// Each case rebuilds fs.raw, filled with seed c.mib. With no table, the reader must report one
// area covering the whole file that is not kept whole, has over a quarter of it free, and reports
// free bytes equal to the bitmap's count.
void GuestWholeDisk::check_file_systems(bool through_library) {
    for (const fs_case& c : FILE_SYSTEMS) {
        if ((c.fam == EXT || c.fam == NTFS) != through_library) continue;
        SCOPED_TRACE(c.label);
        const std::string fs = path("fs.raw");
        write_filled(fs, static_cast<uint64_t>(c.mib) * MiB, c.mib);
        build(c.fam, c.make, fs);
        found f = map_of_raw(fs);
        EXPECT_EQ(f.scheme, TABLE_NONE);
        ASSERT_EQ(f.areas.size(), 1u);
        const guest_area& a = f.areas[0];
        EXPECT_STREQ(a.kind, c.kind);
        EXPECT_FALSE(a.kept_whole) << a.reason;
        EXPECT_EQ(a.start, 0u);
        EXPECT_EQ(a.size, static_cast<uint64_t>(c.mib) * MiB);
        EXPECT_GT(a.free_bytes, a.size / 4);
        EXPECT_EQ(free_bytes_in(f, 0, a.size), a.free_bytes);
        // Swap's first page holds its header: 4096 bytes, sectors 0 to 7.
        if (c.fam == SWAP) {
            // All but the first page.
            EXPECT_EQ(a.free_bytes, a.size - 4096);
            EXPECT_FALSE(f.free[4096 / SECTOR - 1]);
        }
        // The overwritten copy must still check clean and read back every file; dumpe2fs then
        // reads the untouched fs.raw.
        write_over_free(fs, path("over.raw"), f);
        check_clean(c.fam, path("over.raw"), c.label);
        if (c.fam == EXT) {
            // dumpe2fs's free ranges, in blocks, are all found free.
            std::string out;
            ASSERT_EQ(shell("dumpe2fs " + q(fs) + " 2>/dev/null", &out), 0);
            uint64_t block = out.find("Block size:") != std::string::npos
                                 ? std::stoull(out.substr(out.find("Block size:") + 11))
                                 : 0;
            ASSERT_GT(block, 0u);
            uint64_t listed = 0;
            // Each group's "  Free blocks: " line lists single blocks and a-b ranges separated by
            // commas and spaces: "1234-2000, 2050" gives 767 blocks and then 1. stoull's used
            // count moves p past each number.
            for (size_t at = 0; (at = out.find("  Free blocks: ", at)) != std::string::npos;) {
                at += 15;
                std::string line = out.substr(at, out.find('\n', at) - at);
                for (size_t p = 0; p < line.size();) {
                    size_t used = 0;
                    uint64_t first = std::stoull(line.substr(p), &used);
                    uint64_t last = first;
                    p += used;
                    if (p < line.size() && line[p] == '-') {
                        last = std::stoull(line.substr(p + 1), &used);
                        p += used + 1;
                    }
                    listed += (last - first + 1) * block;
                    EXPECT_EQ(free_bytes_in(f, first * block, (last - first + 1) * block), (last - first + 1) * block)
                        << "blocks " << first << "-" << last;
                    while (p < line.size() && (line[p] == ',' || line[p] == ' ')) ++p;
                }
            }
            // The listed total must equal the reader's free bytes, so the reader finds exactly the
            // blocks dumpe2fs lists as free, and no others.
            EXPECT_EQ(listed, a.free_bytes);
        }
    }
}

// An MBR disk with primary and logical partitions, and a GPT disk: each
// partition found where sfdisk and sgdisk put it; nothing outside the file
// systems is free; everything checks clean after the free space is
// overwritten, whether the disk is read raw or through a VDI.
class GuestPartitioned : public Guest {
protected:
    // No sector outside every partition in where may be free. The disk's free space is overwritten
    // into over.raw, and each partition is cut out of it with dd and checked by its family's
    // checker.
    void check_disk(const std::string& disk, const found& f, const std::vector<std::pair<uint64_t, uint64_t>>& where,
                    const std::vector<part_spec>& specs) {
        write_over_free(disk, path("over.raw"), f);
        // Bytes outside the partitions are never free.
        std::vector<bool> inside(f.free.size(), false);
        for (auto& [start, size] : where)
            for (uint64_t s = start / SECTOR; s < (start + size) / SECTOR; ++s) inside[s] = true;
        for (size_t s = 0; s < f.free.size(); ++s) {
            if (!inside[s]) {
                ASSERT_FALSE(f.free[s]) << "sector " << s << " lies outside every partition";
            }
        }
        for (size_t k = 0; k < specs.size(); ++k) {
            const std::string fs = path("back" + std::to_string(k) + ".raw");
            must("dd if=" + q(path("over.raw")) + " of=" + q(fs) + " bs=512 skip=" +
                 std::to_string(where[k].first / SECTOR) + " count=" + std::to_string(where[k].second / SECTOR) +
                 " status=none");
            check_clean(specs[k].fam, fs, std::string("partition ") + std::to_string(k));
        }
    }
};

// The MBR has primary 1 at sector 2048 (8 MiB) and extended 2 from sector 20480 over 90112
// sectors, holding logicals 5, 6 and 7. The extended partition is not an area, so the readers
// report 1, 5, 6 and 7. The GPT's fourth partition has no make command and stays as filled, so it
// must be reported unknown and kept whole.
TEST_F(GuestPartitioned, MbrWithLogicalPartitionsAndGpt) {
    // Whether the ext and NTFS readers are built in decides what each area must report.
    const bool ext = guest_ext_supported(), ntfs = guest_ntfs_supported();
    struct disk_case {
        const char* label;
        const char* partition;  // the command that writes the table into @disk
        uint32_t scheme;
        std::vector<uint32_t> numbers;
        std::vector<part_spec> specs;
    };
    const disk_case cases[] = {
        {"MBR", "printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=20480, size=90112, type=5\\n"
                "start=22528, size=32768, type=83\\nstart=57344, size=16384, type=82\\n"
                "start=75776, size=32768, type=7\\n' | sfdisk -q @disk",
         TABLE_MBR, {1, 5, 6, 7},
         {{FAT, "mkfs.vfat -F 16 -s 1 @fs >/dev/null", "FAT16"},
          {EXT, "mkfs.ext4 -q -F -b 1024 -O ^flex_bg @fs", "ext4"},
          {SWAP, "mkswap @fs >/dev/null", "swap"},
          {NTFS, "mkntfs -q -F -Q @fs", "NTFS"}}},
        {"GPT", "sgdisk -o @disk >/dev/null && sgdisk -n 1:2048:+36M -n 2:0:+16M -n 3:0:+6M -n 4:0:+2M @disk >/dev/null",
         TABLE_GPT, {1, 2, 3, 4},
         {{FAT, "mkfs.vfat -F 32 -s 1 @fs >/dev/null", "FAT32"},
          {EXT, "mkfs.ext2 -q -F -b 4096 @fs", "ext2"},
          {SWAP, "mkswap @fs >/dev/null", "swap"},
          {OTHER, "", "unknown"}}},  // left as filled: not recognised
    };
    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string disk = path("disk.raw");
        write_filled(disk, 64ull * MiB, 3);
        std::string command = c.partition;
        for (size_t at; (at = command.find("@disk")) != std::string::npos;) command.replace(at, 5, q(disk));
        must(command);
        std::vector<std::pair<uint64_t, uint64_t>> where = partition_places(disk, c.numbers);
        // A short list means sfdisk's dump lacked a partition, and the case stops there.
        ASSERT_EQ(where.size(), c.numbers.size());
        fill_partitions(disk, where, c.specs);
        // Each disk is read twice, raw and through a VDI made from it, and both readings must give
        // the same areas.
        for (int through_vdi = 0; through_vdi < 2; ++through_vdi) {
            SCOPED_TRACE(through_vdi ? "through a VDI" : "raw");
            found f = through_vdi ? map_through_vdi(disk, path("disk.vdi")) : map_of_raw(disk);
            EXPECT_EQ(f.scheme, c.scheme) << f.note;
            ASSERT_EQ(f.areas.size(), c.numbers.size());
            for (size_t k = 0; k < c.numbers.size(); ++k) {
                const guest_area& a = f.areas[k];
                EXPECT_EQ(a.number, c.numbers[k]);
                EXPECT_EQ(a.start, where[k].first);
                EXPECT_EQ(a.size, where[k].second);
                // An area whose reader is not built in is kept whole with a fixed reason, and its
                // kind is not checked.
                bool supported = (c.specs[k].fam != EXT || ext) && (c.specs[k].fam != NTFS || ntfs);
                if (!supported) {
                    EXPECT_TRUE(a.kept_whole);
                    EXPECT_STREQ(a.reason, "support not built in");
                    continue;
                }
                EXPECT_STREQ(a.kind, c.specs[k].kind);
                // Only an unrecognised area may be kept whole.
                EXPECT_EQ(a.kept_whole, std::string(a.kind) == "unknown") << a.reason;
                EXPECT_EQ(free_bytes_in(f, a.start, a.size), a.free_bytes);
            }
            check_disk(disk, f, where, c.specs);
            if (through_vdi) {
                // The same answer as the raw disk, and at 1 MiB units a unit
                // is free when all its sectors are.
                found raw = map_of_raw(disk);
                EXPECT_EQ(raw.free, f.free);
                found coarse = map_of_raw(disk, MiB);
                for (size_t u = 0; u < coarse.free.size(); ++u) {
                    bool all = true;
                    // A 1 MiB unit spans 2048 sectors.
                    for (size_t s = u * (MiB / SECTOR); s < (u + 1) * (MiB / SECTOR); ++s) all = all && raw.free[s];
                    ASSERT_EQ(coarse.free[u], all) << "MiB " << u;
                }
            }
        }
    }
}

}  // namespace

namespace {

// damage alters the built file system; kind and reason are what the reader must report for it.
struct refusal_case {
    const char* label;
    family fam;
    uint32_t mib;
    const char* make;
    void (*damage)(Guest* test, const std::string& fs);
    const char* kind;
    const char* reason;
};

const refusal_case REFUSALS[] = {
    {"ext4 whose journal needs recovery", EXT, 16, "mkfs.ext4 -q -F @fs",
     [](Guest*, const std::string& fs) { must("debugfs -w -R 'feature needs_recovery' " + q(fs)); }, "ext4",
     "the journal needs recovery"},
    {"ext4 with errors recorded", EXT, 16, "mkfs.ext4 -q -F @fs",
     [](Guest*, const std::string& fs) { must("debugfs -w -R 'ssv state 3' " + q(fs)); }, "ext4",
     "errors recorded in the file system"},
    {"ext2 left mounted", EXT, 8, "mkfs.ext2 -q -F @fs",
     [](Guest*, const std::string& fs) { must("debugfs -w -R 'ssv state 0' " + q(fs)); }, "ext2",
     "not unmounted cleanly"},
    {"ext4 whose superblock checksum fails", EXT, 16, "mkfs.ext4 -q -F -O metadata_csum @fs",
     [](Guest*, const std::string& fs) { flip(fs, 1024 + 0x3FC, 0x01); }, "ext",
     "libext2fs cannot open it: Superblock checksum does not match superblock"},
    {"ext4 whose block bitmap checksum fails", EXT, 16, "mkfs.ext4 -q -F -b 4096 -O metadata_csum @fs",
     [](Guest*, const std::string& fs) {
         // dumpe2fs prints the first group's "Block bitmap at N" first; N times the 4096-byte
         // block size is its byte offset.
         std::string out;
         ASSERT_EQ(shell("dumpe2fs " + q(fs) + " 2>/dev/null", &out), 0);
         size_t at = out.find("Block bitmap at ");
         ASSERT_NE(at, std::string::npos);
         uint64_t block = std::stoull(out.substr(at + 16));
         flip(fs, block * 4096 + 4000, 0x10);  // a bit of the first group's bitmap, in use or not
     },
     "ext4", "libext2fs cannot read the block bitmaps: Block bitmap checksum does not match bitmap"},
    {"FAT12 marked dirty in the boot sector", FAT, 4, "mkfs.vfat -F 12 @fs >/dev/null",
     [](Guest*, const std::string& fs) { flip(fs, 0x25, 0x01); }, "FAT12",
     "not unmounted cleanly (dirty flag in the boot sector)"},
    {"FAT16 with the dirty bit in the FAT", FAT, 16, "mkfs.vfat -F 16 @fs >/dev/null",
     [](Guest*, const std::string& fs) { flip(fs, fat_entry1(fs, 16) + 1, 0x80); }, "FAT16",
     "not unmounted cleanly (dirty bit in the FAT)"},
    {"FAT32 with the dirty bit in the FAT", FAT, 40, "mkfs.vfat -F 32 @fs >/dev/null",
     [](Guest*, const std::string& fs) { flip(fs, fat_entry1(fs, 32) + 3, 0x08); }, "FAT32",
     "not unmounted cleanly (dirty bit in the FAT)"},
    {"FAT32 with a hard error recorded", FAT, 40, "mkfs.vfat -F 32 @fs >/dev/null",
     [](Guest*, const std::string& fs) { flip(fs, fat_entry1(fs, 32) + 3, 0x04); }, "FAT32",
     "disk errors recorded"},
    {"NTFS marked dirty", NTFS, 16, "mkntfs -q -F -Q @fs",
     [](Guest*, const std::string& fs) { set_ntfs_volume_flags(fs, 0x01); }, "NTFS", "marked dirty"},
    {"NTFS of a hibernated Windows", NTFS, 16, "mkntfs -q -F -Q @fs",
     [](Guest* test, const std::string& fs) {
         // A file named hiberfil.sys, 8192 bytes long and beginning with HIBR, is written into the
         // volume.
         const std::string hiber = fs + ".hiber";
         write_file(hiber, "HIBR" + std::string(8188, '\x11'));
         must("ntfscp -q " + q(fs) + " " + q(hiber) + " hiberfil.sys");
         (void)test;
     },
     "NTFS", "hibernated or left by Windows fast start-up"},
    {"swap holding a hibernation image", SWAP, 8, "mkswap @fs >/dev/null",
     [](Guest*, const std::string& fs) { patch(fs, 4096 - 10, std::string("S1SUSPEND\0", 10)); }, "swap",
     "holds a hibernation image"},
    {"FAT16 with a swap signature too", FAT, 16, "mkfs.vfat -F 16 @fs >/dev/null",
     [](Guest*, const std::string& fs) { patch(fs, 4096 - 10, "SWAPSPACE2"); }, "unknown",
     "signatures of more than one kind: FAT swap"},
};

// Volumes that are not clean, or that a check fails, are kept whole with
// the reason; nothing of the disk is free.
TEST_F(Guest, UncleanVolumesKeptWhole) {
    // A kept-whole area must leave every unit of the disk non-free, whatever the reader concluded.
    for (const refusal_case& c : REFUSALS) {
        SCOPED_TRACE(c.label);
        const std::string fs = path("fs.raw");
        write_filled(fs, static_cast<uint64_t>(c.mib) * MiB, c.mib);
        build(c.fam, c.make, fs);
        c.damage(this, fs);
        found f = map_of_raw(fs);
        ASSERT_EQ(f.areas.size(), 1u);
        const guest_area& a = f.areas[0];
        EXPECT_TRUE(a.kept_whole);
        EXPECT_EQ(a.free_bytes, 0u);
        EXPECT_EQ(std::count(f.free.begin(), f.free.end(), true), 0);
        // Without the family's reader the reason is the fixed one, and the case's kind and reason
        // are not checked.
        bool supported = (c.fam != EXT || guest_ext_supported()) && (c.fam != NTFS || guest_ntfs_supported());
        if (!supported) {
            EXPECT_STREQ(a.reason, "support not built in");
            continue;
        }
        EXPECT_STREQ(a.kind, c.kind);
        EXPECT_STREQ(a.reason, c.reason);
    }
}

}  // namespace

namespace {

// An empty reason expects the area to be read and used rather than kept whole.
struct area_expect {
    uint32_t number;
    const char* kind;
    const char* reason;  // empty: read and used
};

// damage edits the disk after the partitions are written. scheme and note are what the table
// reader must report, and areas lists the expected areas in order.
struct table_case {
    const char* label;
    bool gpt;
    void (*damage)(const std::string& disk);
    uint32_t scheme;
    const char* note;
    std::vector<area_expect> areas;
};

// 32768 sectors; the backup GPT header lies in the last one.
constexpr uint64_t TABLE_DISK = 16ull * MiB;

// Where the extended boot record after the first one lies.
uint64_t second_ebr(const std::string& disk, uint64_t extended) {
    std::string first = read_file(disk).substr(extended, 512);
    return extended + static_cast<uint64_t>(get32(first, 462 + 8)) * 512;
}

// GPT cases use two 6 MiB partitions at 1 and 7 MiB. MBR cases use a primary FAT and an extended
// partition at sector 14336 (7 MiB) whose logicals are 5 (swap) and 6 (left as filled). A damaged
// primary GPT is replaced by the backup with a note. Both copies failing, or an MBR that overlaps
// or passes the disk's end, makes the whole disk one kept-whole area numbered 0.
const table_case TABLES[] = {
    {"GPT read as it is", true, [](const std::string&) {}, TABLE_GPT, "",
     {{1, "FAT16", ""}, {2, "swap", ""}}},
    {"GPT whose primary header is damaged", true,
     [](const std::string& disk) { flip(disk, 512 + 0x38, 0x01); }, TABLE_GPT,
     "the primary GPT is damaged; read from the backup", {{1, "FAT16", ""}, {2, "swap", ""}}},
    {"GPT whose primary entry array is damaged", true,
     [](const std::string& disk) { flip(disk, 1024 + 0x18, 0x01); }, TABLE_GPT,
     "the primary GPT is damaged; read from the backup", {{1, "FAT16", ""}, {2, "swap", ""}}},
    {"GPT with both headers damaged", true,
     [](const std::string& disk) {
         // Byte 0x38 lies under the header's CRC; the primary header is at 512 and the backup in
         // the disk's last sector.
         flip(disk, 512 + 0x38, 0x01);
         flip(disk, TABLE_DISK - 512 + 0x38, 0x01);
     },
     TABLE_INVALID, "the GPT and its backup fail their checks",
     {{0, "partition table", "the GPT and its backup fail their checks"}}},
    {"GPT with a partition beyond the last usable sector, both copies", true,
     [](const std::string& disk) {
         // Entry 2's last sector made the disk's last, with the CRCs redone
         // by sgdisk refusing: written by hand into both arrays and headers.
         std::string b = read_file(disk);
         // For each copy: the entry array's start LBA is at 72 and entry 2's ending LBA at 40
         // within its 128-byte entry. The array CRC at 88 covers 128 entries of 128 bytes, and the
         // header CRC at 16 covers 92 bytes with that field zeroed while it is computed. Both
         // copies then pass their CRCs and must be refused for the range alone.
         for (uint64_t header : {uint64_t{512}, TABLE_DISK - 512}) {
             uint64_t entries = get64(b, header + 72) * 512;
             put64(b, entries + 128 + 40, TABLE_DISK / 512 - 1);
             uint32_t array_crc = crc32_of(reinterpret_cast<const uint8_t*>(b.data() + entries), 128 * 128);
             put32(b, header + 88, array_crc);
             put32(b, header + 16, 0);
             put32(b, header + 16, crc32_of(reinterpret_cast<const uint8_t*>(b.data() + header), 92));
         }
         write_file(disk, b);
     },
     TABLE_INVALID, "the GPT and its backup fail their checks",
     {{0, "partition table", "the GPT and its backup fail their checks"}}},
    {"MBR read as it is", false, [](const std::string&) {}, TABLE_MBR, "",
     {{1, "FAT16", ""}, {5, "swap", ""}, {6, "unknown", "not recognised"}}},
    {"MBR whose chain of extended boot records loops", false,
     [](const std::string& disk) {
         // The second (last) record links back to the first.
         std::string link(16, '\0');
         // Type 0x05 with relative start 0 and size 2048 points at the first record itself, at the
         // extended partition's start.
         link[4] = 0x05;
         put32(link, 12, 2048);
         patch(disk, second_ebr(disk, 7ull * MiB) + 462, link);
     },
     TABLE_MBR, "",
     {{1, "FAT16", ""}, {2, "extended", "the chain of extended boot records loops"}}},
    {"MBR with a logical partition past its extended partition", false,
     [](const std::string& disk) {
         std::string size(4, '\0');
         size[2] = 0x01;  // 65536 sectors
         // Sets the size of the first logical, in the first record at 7 MiB, to 32 MiB, far past
         // the extended partition's 18432 sectors.
         patch(disk, 7ull * MiB + 446 + 12, size);
     },
     TABLE_MBR, "",
     {{1, "FAT16", ""}, {2, "extended", "a logical partition lies outside its extended partition"}}},
    {"MBR with a partition past the disk's end", false,
     [](const std::string& disk) {
         std::string size(4, '\0');
         size[2] = 0x01;
         // Partition 1's size becomes 65536 sectors, 32 MiB, on a 16 MiB disk.
         patch(disk, 446 + 12, size);
     },
     TABLE_INVALID, "a partition lies past the disk's end",
     {{0, "partition table", "a partition lies past the disk's end"}}},
    {"MBR with overlapping partitions", false,
     [](const std::string& disk) {
         std::string entry(16, '\0');
         entry[4] = static_cast<char>(0x83);
         put32(entry, 8, 4096);
         put32(entry, 12, 2048);
         // Entry 3 covers sectors 4096 to 6143, inside partition 1 (2048 to 14335).
         patch(disk, 446 + 32, entry);
     },
     TABLE_INVALID, "partitions overlap", {{0, "partition table", "partitions overlap"}}},
};

// Damaged tables: a GPT copy that fails its checks is replaced by the other
// one; a table that cannot be trusted keeps the whole disk; a damaged
// extended chain keeps its extended partition whole.
TEST_F(Guest, DamagedPartitionTables) {
    // The file systems, made once: a FAT and a swap area.
    const std::vector<part_spec> specs = {{FAT, "mkfs.vfat -F 16 -s 1 @fs >/dev/null", "FAT16"},
                                          {SWAP, "mkswap @fs >/dev/null", "swap"}};
    // The FAT file is 6 MiB and the swap 3 MiB. They are made once and copied into each fresh
    // disk; a 6 MiB GPT partition keeps the disk's fill past the swap's 3 MiB.
    for (size_t k = 0; k < specs.size(); ++k) {
        const std::string fs = path("part" + std::to_string(k) + ".raw");
        write_filled(fs, (k ? 3ull : 6ull) * MiB, 200 + static_cast<uint32_t>(k));
        build(specs[k].fam, specs[k].make, fs);
    }
    for (const table_case& c : TABLES) {
        SCOPED_TRACE(c.label);
        const std::string disk = path("disk.raw");
        write_filled(disk, TABLE_DISK, 5);
        std::vector<std::pair<uint64_t, uint64_t>> where;
        if (c.gpt) {
            must("sgdisk -o " + q(disk) + " >/dev/null && sgdisk -n 1:2048:+6M -n 2:0:+6M " + q(disk) + " >/dev/null");
            where = {{MiB, 6ull * MiB}, {7ull * MiB, 6ull * MiB}};
        } else {
            // A primary FAT, and an extended partition at 7 MiB holding a
            // swap area and a partition left as filled.
            must("printf 'label: dos\\nstart=2048, size=12288, type=6\\nstart=14336, size=18432, type=5\\n"
                 "start=16384, size=6144, type=82\\nstart=24576, size=6144, type=83\\n' | sfdisk -q " + q(disk));
            where = {{MiB, 6ull * MiB}, {8ull * MiB, 3ull * MiB}};
        }
        for (size_t k = 0; k < specs.size(); ++k) {
            const std::string fs = path("part" + std::to_string(k) + ".raw");
            must("dd if=" + q(fs) + " of=" + q(disk) + " bs=512 seek=" + std::to_string(where[k].first / SECTOR) +
                 " conv=notrunc status=none");
        }
        c.damage(disk);
        found f = map_of_raw(disk);
        EXPECT_EQ(f.scheme, c.scheme);
        EXPECT_EQ(f.note, c.note);
        ASSERT_EQ(f.areas.size(), c.areas.size());
        uint64_t free_expected = 0;
        for (size_t k = 0; k < c.areas.size(); ++k) {
            const guest_area& a = f.areas[k];
            EXPECT_EQ(a.number, c.areas[k].number);
            EXPECT_STREQ(a.kind, c.areas[k].kind);
            EXPECT_EQ(a.kept_whole, c.areas[k].reason[0] != 0);
            EXPECT_STREQ(a.reason, c.areas[k].reason);
            EXPECT_EQ(free_bytes_in(f, a.start, a.size), a.free_bytes);
            free_expected += a.free_bytes;
            if (!a.kept_whole) {
                EXPECT_GT(a.free_bytes, 0u);
            }
        }
        // The whole disk's free space must equal the sum of the areas', so nothing outside them is
        // free.
        EXPECT_EQ(free_bytes_in(f, 0, TABLE_DISK), free_expected);
    }
}

}  // namespace

namespace {

// trim --dry-run: one line per area, the blocks to release (every byte free
// or zero, also where the two mix in one block) and the file's length
// before and after; nothing written.
TEST_F(Guest, TrimDryRunReport) {
    // Three 15 MiB partitions (30720 sectors each) at 1, 16 and 32 MiB on a 48 MiB disk, one VDI
    // block per MiB.
    const std::string disk = path("disk.raw");
    const uint32_t blocks = 48;
    write_filled(disk, uint64_t{blocks} * MiB, 11);
    must("printf 'label: dos\\nstart=2048, size=30720, type=6\\nstart=32768, size=30720, type=82\\n"
         "start=65536, size=30720, type=83\\n' | sfdisk -q " + q(disk));
    const std::vector<std::pair<uint64_t, uint64_t>> where = {
        {MiB, 15ull * MiB}, {16ull * MiB, 15ull * MiB}, {32ull * MiB, 15ull * MiB}};
    // The inode tables of the ext4 are zeroed when it is made: blocks that
    // hold some of them and free space otherwise are released too.
    const part_spec specs[] = {{FAT, "mkfs.vfat -F 16 -s 1 @fs >/dev/null", "FAT16"},
                               {SWAP, "mkswap @fs >/dev/null", "swap"},
                               {EXT, "mkfs.ext4 -q -F -b 1024 -O ^flex_bg -E lazy_itable_init=0 @fs", "ext4"}};
    // part.raw is reused for each partition once it has been copied in.
    for (size_t k = 0; k < 3; ++k) {
        const std::string fs = path("part.raw");
        write_filled(fs, where[k].second, 300 + static_cast<uint32_t>(k));
        build(specs[k].fam, specs[k].make, fs);
        must("dd if=" + q(fs) + " of=" + q(disk) + " bs=512 seek=" + std::to_string(where[k].first / SECTOR) +
             " conv=notrunc status=none");
    }
    const std::string vdi = path("disk.vdi");
    ASSERT_EQ(run_tool({"convertfromraw", vdi, disk, "dynamic"}).rc, 0);
    // The VDI as made, kept to show that the dry run writes nothing.
    const std::string before = read_file(vdi);
    // What may go: blocks where every byte is free (by the map read
    // sector by sector) or zero (by the disk's bytes).
    found f = map_of_raw(disk);
    ASSERT_EQ(f.areas.size(), 3u);
    const std::string bytes = read_file(disk);
    const std::vector<uint32_t> entries = map_of(before);
    const uint32_t stored = static_cast<uint32_t>(
        std::count_if(entries.begin(), entries.end(), [](uint32_t e) { return e != FREE && e != ZERO; }));
    uint32_t released = 0, mixed = 0;
    // Only stored blocks can be released. A block goes when each of its bytes is free by the
    // sector map or zero on the disk. mixed counts released blocks holding both zero bytes in used
    // space and some free space, which the ext4 inode tables supply.
    for (uint32_t b = 0; b < blocks; ++b) {
        if (entries[b] == FREE || entries[b] == ZERO) continue;
        bool all = true, some_zero_used = false;
        for (uint64_t at = uint64_t{b} * MiB; all && at < uint64_t{b + 1} * MiB; ++at) {
            bool is_free = f.free[at / SECTOR];
            all = is_free || bytes[at] == 0;
            some_zero_used = some_zero_used || !is_free;
        }
        released += all;
        mixed += all && some_zero_used && free_bytes_in(f, uint64_t{b} * MiB, MiB) > 0;
    }
    // At least 20 of the 48 blocks must go. Mixed blocks are required only with the ext4 reader
    // built in, because without it partition 3 is kept whole.
    EXPECT_GE(released, 20u);
    if (guest_ext_supported()) {
        EXPECT_GT(mixed, 0u) << "no block mixes free space and zeros: the case is not tested";
    }
    result r = run_tool({"trim", vdi, "--dry-run"});
    EXPECT_EQ(r.rc, 0) << r.all;
    std::string out = r.out;
    // Carriage returns become line breaks, so each progress update and each report line can be
    // matched whole.
    for (char& c : out)
        if (c == '\r') c = '\n';
    auto has = [&out](const std::string& line) { return out.find(line + "\n") != std::string::npos; };
    EXPECT_TRUE(has("Partition table: MBR")) << out;
    EXPECT_TRUE(has("  1: start 1048576, size 15728640, FAT16, free " + std::to_string(f.areas[0].free_bytes) +
                    " bytes"))
        << out;
    // Swap frees all but its 4096-byte first page: 15728640 − 4096 = 15724544.
    EXPECT_TRUE(has("  2: start 16777216, size 15728640, swap, free 15724544 bytes")) << out;
    if (guest_ext_supported()) {
        EXPECT_TRUE(has("  3: start 33554432, size 15728640, ext4, free " + std::to_string(f.areas[2].free_bytes) +
                        " bytes"))
            << out;
    } else {
        EXPECT_TRUE(has("  3: start 33554432, size 15728640, ext, kept whole: support not built in")) << out;
    }
    EXPECT_TRUE(has("Blocks allocated: " + std::to_string(stored))) << out;
    EXPECT_TRUE(has("Blocks to release: " + std::to_string(released))) << out;
    const uint32_t offset_data = get32(before, 344);
    // After the trim the file holds offset_data plus one MiB per block still stored; with 40
    // stored and 25 released, that is offset_data + 15 MiB.
    EXPECT_TRUE(has("File length: " + std::to_string(before.size()) + " bytes before, " +
                    std::to_string(offset_data + uint64_t{stored - released} * MiB) + " bytes after"))
        << out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(vdi) == before);
    // The trim itself ends where the report said.
    r = run_tool({"trim", vdi});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(static_cast<uint64_t>(file_size(vdi)), offset_data + uint64_t{stored - released} * MiB);
}

}  // namespace

namespace {

// A disk that cannot be read where a reader needs it (a raw file shorter
// than the disk): the whole reading fails, reported once with the file's
// name, whichever reader met the failure.
TEST_F(Guest, ReadFailuresEndTheReading) {
    // FAT32, ext4 and NTFS, each made at 40 MiB. The ext and NTFS cases are skipped when their
    // readers are not built in.
    const struct {
        family fam;
        const char* make;
    } cases[] = {
        {FAT, "mkfs.vfat -F 32 -s 1 @fs >/dev/null"},
        {EXT, "mkfs.ext4 -q -F -b 1024 @fs"},
        {NTFS, "mkntfs -q -F -Q @fs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        if ((c.fam == EXT && !guest_ext_supported()) || (c.fam == NTFS && !guest_ntfs_supported())) continue;
        const std::string fs = path("fs.raw");
        write_filled(fs, 40ull * MiB, 1);
        build(c.fam, c.make, fs);
        // The first 128 KiB are there: enough to recognise the file system,
        // not to read its map.
        write_file(fs, read_file(fs, 128 << 10));
        raw_handle* raw = open_raw(fs.c_str(), MODE_READONLY);
        ASSERT_NE(raw, nullptr);
        disk_source disk;
        // The disk is declared as 40 MiB while the file holds 128 KiB, so reads past the file
        // fail.
        disk_of_raw(&disk, raw, 40ull * MiB);
        guest_map map;
        os_capture capture;
        hook_capture(&capture);
        EXPECT_EQ(read_guest_map(&disk, SECTOR, &map), 0);
        hook_capture(nullptr);
        // The map is freed even after a failed read.
        free_guest_map(&map);
        close_raw(raw);
        EXPECT_EQ(capture.out, "");
        // Exactly one line, starting with the file's name; rfind at position 0 tests for the
        // prefix.
        EXPECT_EQ(std::count(capture.err.begin(), capture.err.end(), '\n'), 1) << capture.err;
        EXPECT_EQ(capture.err.rfind(fs + ": failed to read block ", 0), 0u) << capture.err;
    }
}

}  // namespace

namespace {

// Hostile tables and boot sectors: random partition entries, extended
// chains (some looping, some leaving their partition) and FAT parameter
// blocks and swap headers never make the readers fail, read outside the
// disk or call anything free outside an area they used.
TEST(GuestHostile, RandomTablesAndBootSectors) {
    // Each of 200 seeds builds a 2 MiB disk from a pattern and a seeded generator, so a failing
    // seed named by SCOPED_TRACE reproduces exactly.
    const std::string name = ::testing::TempDir() + "/guest-hostile.raw";
    const uint32_t sectors = 4096;  // a 2 MiB disk
    std::map<std::string, int> seen;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::string disk = pattern_block(sectors * SECTOR, seed);
        uint32_t x = seed * 2246822519u;
        // A linear congruential step; the low 8 bits are dropped before the modulo.
        auto next = [&x](uint32_t range) {
            x = x * 1664525u + 1013904223u;
            return (x >> 8) % range;
        };
        // The 0x55 0xAA boot signature in bytes 510 and 511 of the sector at the given offset.
        auto signature = [&disk](size_t at) {
            disk[at + 510] = 0x55;
            disk[at + 511] = static_cast<char>(0xAA);
        };
        // A FAT boot sector with small, plausible numbers, or a swap header.
        auto boot_sector = [&](size_t at) {
            // Both layouts need 4096 bytes at the offset.
            if (at + 4096 > disk.size()) return;
            if (next(2)) {
                disk.replace(at + 4086, 10, "SWAPSPACE2");
                put32(disk, at + 1024, 1);
                put32(disk, at + 1028, next(1024));
                return;
            }
            signature(at);
            disk[at] = static_cast<char>(0xEB);
            put32(disk, at + 11, 512u | (1u << next(4)) << 16);  // sector size, sectors per cluster
            put32(disk, at + 14, (1 + next(8)) | (1 + next(2)) << 16);  // reserved, FATs
            disk[at + 17] = static_cast<char>(next(2) ? 0 : 0x20);    // root entries
            disk[at + 18] = 0;
            put32(disk, at + 19, next(2) ? next(4096) : 0);
            disk[at + 22] = static_cast<char>(next(16));
            disk[at + 23] = 0;
            put32(disk, at + 32, next(8192));
            put32(disk, at + 36, next(64));
            disk[at + 0x25] = 0;
            disk[at + 0x41] = 0;
            // Entry 1 is set to all ones in one of sectors 1 to 8, which marks it clean if the FAT
            // lands there.
            put32(disk, at + 512 * (1 + next(8)), 0xFFFFFFFFu);  // entry 1 clean, where the FAT may be
        };
        // One disk in five is a bare boot sector with no table; the rest get an MBR.
        if (next(5) == 0) {
            boot_sector(0);
        } else {
            signature(0);
            // cursor keeps most partitions after the previous one; one in ten starts anywhere on
            // the disk, which produces overlaps.
            uint32_t cursor = 1 + next(64);
            for (uint32_t e = 0; e < 4; ++e) {
                size_t entry = 446 + 16 * e;
                disk[entry] = 0;
                disk[entry + 4] = 0;
                if (next(4) == 0) continue;
                static const uint8_t TYPES[] = {0x05, 0x0F, 0x83, 0x06, 0x0B, 0x82, 0x07, 0xEE};
                // 0xEE, the GPT protective type, can be picked only one time in six.
                uint8_t type = TYPES[next(sizeof TYPES - (next(6) ? 1 : 0))];
                uint32_t start = next(10) ? cursor + next(32) : next(sectors);
                uint32_t size = 8 + next(1536);
                cursor = start + size;
                disk[entry + 4] = static_cast<char>(type);
                put32(disk, entry + 8, start);
                put32(disk, entry + 12, size);
                if (type == 0xEE) {
                    // A protective entry gets an EFI PART header at sector 1 with only its
                    // signature and header size written.
                    disk.replace(SECTOR, 8, "EFI PART");
                    put32(disk, SECTOR + 12, 92);
                    continue;
                }
                bool extended = type == 0x05 || type == 0x0F;
                if (!extended) {
                    if (start + 8 < sectors && next(2)) boot_sector(size_t{start} * SECTOR);
                    continue;
                }
                // The chain of extended boot records.
                uint32_t record = start;
                // Up to six records, each holding one logical partition placed relative to its
                // record. The link to the next record is relative to the extended partition's
                // start, and one link in eight points back between that start and the current
                // record, so chains can loop.
                for (uint32_t k = 0; k < 6 && record + 2 < sectors; ++k) {
                    size_t at = size_t{record} * SECTOR;
                    signature(at);
                    for (int b = 446; b < 478; ++b) disk[at + b] = 0;
                    uint32_t lstart = 1 + next(64), lsize = 8 + next(256);
                    disk[at + 446 + 4] = static_cast<char>(next(2) ? 0x83 : 0x06);
                    put32(disk, at + 446 + 8, lstart);
                    put32(disk, at + 446 + 12, lsize);
                    if (record + lstart + 8 < sectors && next(2)) boot_sector(size_t{record + lstart} * SECTOR);
                    if (next(5) == 0) break;  // the chain ends
                    uint32_t following = next(8) ? record + lstart + lsize + next(16) : start + next(record - start + 1);
                    disk[at + 462 + 4] = 0x05;
                    put32(disk, at + 462 + 8, following - start);
                    put32(disk, at + 462 + 12, 8 + next(256));
                    record = following;
                }
            }
        }
        write_file(name, disk);
        found f = map_of_raw(name);
        // Tallies the outcomes, so the end of the test can show that each one was reached.
        ++seen[f.scheme == TABLE_MBR ? "MBR" : f.scheme == TABLE_NONE ? "no table" : "invalid table"];
        for (const guest_area& a : f.areas) {
            if (a.number > 4) ++seen["logical partition"];
            if (!a.kept_whole) ++seen[std::string("used: ") + a.kind];
            if (std::string(a.kind) == "extended") ++seen["broken chain"];
        }
        // Every free sector must lie wholly inside an area that was read and not kept whole.
        for (size_t s = 0; s < f.free.size(); ++s) {
            if (!f.free[s]) continue;
            bool inside = false;
            for (const guest_area& a : f.areas)
                inside = inside || (!a.kept_whole && s * SECTOR >= a.start && (s + 1) * SECTOR <= a.start + a.size);
            ASSERT_TRUE(inside) << "sector " << s << " is free outside every area read";
        }
    }
    std::remove(name.c_str());
    // The cases the generator is meant to reach, each reached.
    for (const char* what : {"MBR", "no table", "invalid table", "logical partition", "broken chain", "used: FAT12",
                             "used: swap"})
        EXPECT_GT(seen[what], 0) << what;
}

}  // namespace
