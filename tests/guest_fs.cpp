/*
 * Builds real file systems inside plain files for the guest tests, using the system's mkfs, copy
 * and checker tools through the shell. Files are first filled with non-zero bytes, then a file
 * system is made in each and content() is copied in. Disk files receive those file systems at
 * their partition starts, and single bytes can be patched to damage on-disk structures. SetUp
 * skips the test when any tool is missing and writes content() into a content folder, which build
 * reads; fill_partitions calls build for each partition, and check_clean compares every surviving
 * file against content(). Every path passes through q() so scratch names stay one shell word.
 */
#include "guest_fs.h"

namespace t {

// Zero bytes of the pattern become 0x5C, so any zero a reader later meets was written by a tool
// and not left by the fill.
void write_filled(const std::string& name, uint64_t size, uint32_t seed) {
    std::string bytes = pattern_block(static_cast<uint32_t>(size), seed);
    for (char& c : bytes)
        if (c == 0) c = 0x5C;
    write_file(name, bytes);
}

// Wraps the text in single quotes so spaces and shell characters in scratch paths reach the
// command as one word.
std::string q(const std::string& s) { return "'" + s + "'"; }

// On failure the command and its captured output are printed. ASSERT_EQ returns from must alone,
// so the caller goes on after a failed command.
void must(const std::string& command) {
    std::string out;
    int rc = shell(command, &out);
    ASSERT_EQ(rc, 0) << command << "\n" << out;
}

// Checks the tools in list order and reports only the first absent one.
bool tools_present(std::string* missing) {
    for (const char* tool : {"mkfs.ext4", "debugfs", "e2fsck", "dumpe2fs", "mkfs.vfat", "fsck.vfat", "mcopy",
                             "mtype", "mdel", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "mkswap", "sfdisk",
                             "sgdisk"})
        if (find_program(tool).empty()) {
            *missing = tool;
            return false;
        }
    return true;
}

std::map<std::string, std::string> content() {
    // middle.bin and large.bin are big enough to span many file-system blocks. Files other than
    // gone.bin must read back intact after the free space is overwritten.
    return {{"small.txt", "a few bytes of text\n"},
            {"middle.bin", pattern_block(300000, 7)},
            {"large.bin", pattern_block(2 * MiB + 1234, 8)},
            {"gone.bin", pattern_block(700000, 9)}};  // written, then removed
}

// Rewrites the whole file; the asserted bound keeps the patch within the file's current length, so
// patch never extends a file.
void patch(const std::string& name, uint64_t offset, const std::string& bytes) {
    std::string all = read_file(name);
    ASSERT_LE(offset + bytes.size(), all.size());
    all.replace(offset, bytes.size(), bytes);
    write_file(name, all);
}

// Little-endian: the bytes 00 02 give 512.
uint32_t le16(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

void flip(const std::string& name, uint64_t offset, uint8_t bits) {
    std::string byte = read_file(name).substr(offset, 1);
    byte[0] = static_cast<char>(byte[0] ^ bits);
    patch(name, offset, byte);
}

// The boot parameter block's word at 14 is the reserved sector count and its word at 11 the bytes
// per sector, so the first FAT starts at their product. Entry 1 lies 2 bytes in for 16-bit FATs
// and 4 bytes in for 32-bit ones: with 32 reserved sectors of 512 bytes, FAT32 entry 1 is at
// 16388.
uint64_t fat_entry1(const std::string& fs, uint32_t bits) {
    std::string boot = read_file(fs, 512);
    return static_cast<uint64_t>(le16(boot, 14)) * le16(boot, 11) + (bits == 32 ? 4 : 2);
}

// Reads the bytes per sector, sectors per cluster and the signed clusters-per-record byte; a
// negative value n means records of 2^-n bytes, so -10 gives 1024. Record 3 is located from each
// MFT start cluster, its attributes are walked by their lengths up to the all-ones end marker, and
// the flag word inside the resident volume information value is flipped.
void set_ntfs_volume_flags(const std::string& fs, uint8_t flags) {
    std::string b = read_file(fs);
    uint64_t sector = le16(b, 11), per_cluster = static_cast<uint8_t>(b[13]);
    int8_t per_record = static_cast<int8_t>(b[0x40]);
    uint64_t record_bytes = per_record > 0 ? per_record * sector * per_cluster : 1ull << -per_record;
    for (size_t field : {0x30, 0x38}) {  // $MFT, $MFTMirr
        uint64_t record = get64(b, field) * sector * per_cluster + 3 * record_bytes;
        ASSERT_EQ(b.substr(record, 4), "FILE");
        bool done = false;
        for (uint64_t a = record + le16(b, record + 0x14); !done && get32(b, a) != 0xFFFFFFFFu;
             a += get32(b, a + 4)) {
            // An attribute length of zero would keep the walk on the same attribute forever.
            ASSERT_GT(get32(b, a + 4), 0u);
            if (get32(b, a) != 0x70) continue;  // VOLUME_INFORMATION
            uint64_t at = a + le16(b, a + 0x14) + 0x0A;
            // When (at + 2) % 512 is 0, the flags fill bytes 510 and 511 of a sector, which the
            // update sequence fix-up replaces on reading; a flip there would not change the value
            // read.
            ASSERT_NE((at + 2) % 512, 0u) << "the flags lie under a fix-up";
            flip(fs, at, flags);
            done = true;
        }
        ASSERT_TRUE(done) << "no volume information in $Volume";
    }
}

void Guest::SetUp() {
    scratch::SetUp();
    std::string missing;
    if (!tools_present(&missing)) GTEST_SKIP() << missing << " is not installed";
    must("mkdir -p " + q(path("content")));
    for (auto& [name, bytes] : content()) write_file(path("content/" + name), bytes);
}

void Guest::build(family fam, const std::string& make, const std::string& fs) {
    std::string command = make;
    for (size_t at; (at = command.find("@fs")) != std::string::npos;) command.replace(at, 3, q(fs));
    for (size_t at; (at = command.find("@content")) != std::string::npos;)
        command.replace(at, 8, q(path("content")));
    must(command);
    // With -d the make command has already copied the content folder, so only gone.bin is removed.
    // NTFS gets every file except gone.bin, and swap or other families get nothing after the make
    // command.
    if (fam == EXT && make.find("-d ") == std::string::npos) {
        for (auto& [name, bytes] : content())
            must("debugfs -w -R " + q("write " + path("content/" + name) + " " + name) + " " + q(fs));
        must("debugfs -w -R 'rm gone.bin' " + q(fs));
    } else if (fam == EXT) {
        must("debugfs -w -R 'rm gone.bin' " + q(fs));
    } else if (fam == FAT) {
        for (auto& [name, bytes] : content())
            must("mcopy -i " + q(fs) + " " + q(path("content/" + name)) + " ::/" + name);
        must("mdel -i " + q(fs) + " ::/gone.bin");
    } else if (fam == NTFS) {
        for (auto& [name, bytes] : content())
            if (name != "gone.bin") must("ntfscp -q " + q(fs) + " " + q(path("content/" + name)) + " " + name);
    }
}

// Parses lines of the form "<disk><n> : start= S, size= Z" from sfdisk -d and turns sectors into
// bytes. The first number not found stops the scan, which leaves the result short.
std::vector<std::pair<uint64_t, uint64_t>> partition_places(const std::string& disk,
                                                             const std::vector<uint32_t>& numbers) {
    std::vector<std::pair<uint64_t, uint64_t>> where;
    std::string dump;
    EXPECT_EQ(shell("sfdisk -d " + q(disk), &dump), 0) << dump;
    for (uint32_t n : numbers) {
        std::string key = disk + std::to_string(n) + " : start=";
        size_t at = dump.find(key);
        EXPECT_NE(at, std::string::npos) << dump;
        if (at == std::string::npos) break;
        uint64_t start = std::stoull(dump.substr(at + key.size()));
        uint64_t size = std::stoull(dump.substr(dump.find("size=", at) + 5));
        where.push_back({start * 512, size * 512});
    }
    return where;
}

void Guest::fill_partitions(const std::string& disk, const std::vector<std::pair<uint64_t, uint64_t>>& where,
                            const std::vector<part_spec>& specs) {
    for (size_t k = 0; k < specs.size(); ++k) {
        const std::string fs = path("part" + std::to_string(k) + ".raw");
        // Each partition file gets its own seed, 100 + k, so the fills differ between partitions.
        // where must hold at least as many entries as specs.
        write_filled(fs, where[k].second, 100 + static_cast<uint32_t>(k));
        // An empty make command leaves the partition holding only the fill.
        if (specs[k].make[0]) build(specs[k].fam, specs[k].make, fs);
        // conv=notrunc keeps the disk's length and every byte outside the partition.
        must("dd if=" + q(fs) + " of=" + q(disk) + " bs=512 seek=" + std::to_string(where[k].first / 512) +
             " conv=notrunc status=none");
    }
}

void Guest::check_clean(family fam, const std::string& fs, const std::string& label) {
    std::string out;
    if (fam == EXT) {
        EXPECT_EQ(shell("e2fsck -fn " + q(fs), &out), 0) << label << "\n" << out;
    } else if (fam == FAT) {
        EXPECT_EQ(shell("fsck.vfat -n " + q(fs), &out), 0) << label << "\n" << out;
    } else if (fam == NTFS) {
        EXPECT_EQ(shell("ntfsfix -n " + q(fs), &out), 0) << label << "\n" << out;
    } else {
        return;  // nothing to check
    }
    for (auto& [name, bytes] : content()) {
        if (name == "gone.bin") continue;
        std::string command = fam == EXT   ? "debugfs -R " + q("dump " + name + " " + path("back")) + " " + q(fs)
                              : fam == FAT ? "mcopy -n -i " + q(fs) + " ::/" + name + " " + q(path("back"))
                                           : "ntfscat " + q(fs) + " " + name + " > " + q(path("back"));
        // The previous copy is removed first, so a failed extraction cannot pass by comparing an
        // older file.
        shell("rm -f " + q(path("back")));
        EXPECT_EQ(shell(command, &out), 0) << label << ": " << command << "\n" << out;
        EXPECT_TRUE(read_file(path("back")) == bytes) << label << ": " << name << " does not read back";
    }
}

}  // namespace t
