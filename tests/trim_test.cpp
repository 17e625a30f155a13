// trim: real file systems in a partitioned disk, made into a dynamic
// image and trimmed; afterwards the checkers find them clean, every file
// reads back, nothing outside them changed, and the image is sound. Then
// compact's interruption tests over trim: break, failing calls, power cuts.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "guest/guest.h"
#include "guest_fs.h"
#include "helpers.h"
#include "image/findings.h"

namespace {

using namespace t;

constexpr size_t MODIFICATION_UUID = 0x198;
constexpr size_t CREATION_UUID = 0x188;

uint32_t stored_count(const std::string& image) {
    const std::vector<uint32_t> map = map_of(image);
    return static_cast<uint32_t>(
        std::count_if(map.begin(), map.end(), [](uint32_t e) { return e != FREE && e != ZERO; }));
}

std::string without_modification(std::string image) {
    image.replace(MODIFICATION_UUID, 16, 16, '\0');
    return image;
}

struct disk_case {
    const char* label;
    const char* partition;  // writes the table into @disk; empty: none
    std::vector<uint32_t> numbers;
    std::vector<part_spec> specs;
};

// The ext file systems are made without discarding, so that their free
// space keeps the filling and only trim can give it back.
const disk_case DISKS[] = {
    {"MBR with logical partitions",
     "printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=20480, size=90112, type=5\\n"
     "start=22528, size=32768, type=83\\nstart=57344, size=16384, type=82\\n"
     "start=75776, size=32768, type=7\\n' | sfdisk -q @disk",
     {1, 5, 6, 7},
     {{FAT, "mkfs.vfat -F 16 -s 1 @fs >/dev/null", "FAT16"},
      {EXT, "mkfs.ext4 -q -F -b 1024 -O ^flex_bg -E nodiscard @fs", "ext4"},
      {SWAP, "mkswap @fs >/dev/null", "swap"},
      {NTFS, "mkntfs -q -F -Q @fs", "NTFS"}}},
    {"GPT",
     "sgdisk -o @disk >/dev/null && sgdisk -n 1:2048:+36M -n 2:0:+16M -n 3:0:+8M -n 4:0:+2M @disk >/dev/null",
     {1, 2, 3, 4},
     {{FAT, "mkfs.vfat -F 32 -s 1 @fs >/dev/null", "FAT32"},
      {EXT, "mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=1 @fs", "ext4"},
      {EXT, "mkfs.ext3 -q -F -b 1024 -E nodiscard @fs", "ext3"},
      {OTHER, "", "unknown"}}},  // left as filled: kept whole
};

class Trim : public Guest {
protected:
    // Builds the disk of the case (64 MiB, filled) into disk.raw and its
    // dynamic image disk.vdi; sets where_.
    void make_disk(const disk_case& c) {
        const std::string disk = path("disk.raw");
        write_filled(disk, 64ull * MiB, 3);
        std::string command = c.partition;
        for (size_t at; (at = command.find("@disk")) != std::string::npos;) command.replace(at, 5, q(disk));
        must(command);
        where_ = partition_places(disk, c.numbers);
        ASSERT_EQ(where_.size(), c.numbers.size());
        fill_partitions(disk, where_, c.specs);
        result r = run_tool({"convertfromraw", path("disk.vdi"), disk, "dynamic"});
        ASSERT_EQ(r.rc, 0) << r.all;
    }
    std::vector<std::pair<uint64_t, uint64_t>> where_;
};

// Every file system checks clean and reads back; bytes outside them are as
// they were; every disk block either reads as before or is released; the
// image is sound, has fewer blocks and a new modification UUID; a second
// run finds nothing to do.
TEST_F(Trim, FileSystemsStayWhole) {
    if (!guest_ext_supported() || !guest_ntfs_supported())
        GTEST_SKIP() << "the ext and NTFS readers are not built in (libext2fs or libntfs-3g absent)";
    for (const disk_case& c : DISKS) {
        SCOPED_TRACE(c.label);
        make_disk(c);
        const std::string vdi = path("disk.vdi"), disk = path("disk.raw");
        const std::string before = read_file(vdi);
        result r = run_tool({"trim", vdi});
        ASSERT_EQ(r.rc, 0) << r.all;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("trimming finished\n"), std::string::npos) << r.out;
        const std::string after = read_file(vdi);
        EXPECT_EQ(inconsistency(after), "");
        EXPECT_EQ(virtualbox_refusal(after), "");
        EXPECT_LT(stored_count(after) + 20, stored_count(before));
        EXPECT_EQ(after.size(), get32(after, 344) + uint64_t{stored_count(after)} * MiB);
        EXPECT_EQ(after.substr(CREATION_UUID, 16), before.substr(CREATION_UUID, 16));
        EXPECT_NE(after.substr(MODIFICATION_UUID, 16), before.substr(MODIFICATION_UUID, 16));
        if (!find_program("qemu-img").empty()) {
            std::string out;
            EXPECT_EQ(shell("qemu-img check -f vdi " + q(vdi), &out), 0) << out;
        }
        // Through the guest's eyes.
        ASSERT_EQ(run_tool({"converttoraw", vdi, path("out.raw")}).rc, 0);
        const std::string old_disk = read_file(disk), new_disk = read_file(path("out.raw"));
        ASSERT_EQ(new_disk.size(), old_disk.size());
        std::vector<bool> inside(old_disk.size() / 512, false);
        for (auto& [start, size] : where_)
            for (uint64_t s = start / 512; s < (start + size) / 512; ++s) inside[s] = true;
        for (size_t s = 0; s < inside.size(); ++s)
            if (!inside[s]) {
                ASSERT_EQ(new_disk.compare(s * 512, 512, old_disk, s * 512, 512), 0)
                    << "sector " << s << " outside the file systems changed";
            }
        const std::vector<uint32_t> map = map_of(after);
        for (size_t b = 0; b < map.size(); ++b)
            if (map[b] != FREE && map[b] != ZERO) {
                ASSERT_EQ(new_disk.compare(b * MiB, MiB, old_disk, b * MiB, MiB), 0) << "kept block " << b;
            }
        for (size_t k = 0; k < c.specs.size(); ++k) {
            const std::string fs = path("back.raw");
            must("dd if=" + q(path("out.raw")) + " of=" + q(fs) + " bs=512 skip=" +
                 std::to_string(where_[k].first / 512) + " count=" + std::to_string(where_[k].second / 512) +
                 " status=none");
            check_clean(c.specs[k].fam, fs, c.specs[k].kind);
        }
        // Nothing more to give back.
        r = run_tool({"trim", vdi});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.out.find("Blocks to release: 0\n"), std::string::npos) << r.out;
        EXPECT_TRUE(read_file(vdi) == after);
    }
}

// Images trim must not touch: compact's refusals, and a parent of images
// beside it. Nothing written.
TEST_F(Trim, Refusals) {
    const std::string vdi = path("a.vdi");
    layout l;
    l.blocks = 2;
    l.allocated = 1;
    struct {
        const char* what;
        void (*change)(std::string&);
        bool dependent;
        std::string err;
    } cases[] = {
        {"fixed", [](std::string& b) { put32(b, 76, 2); }, false, ": not a dynamic vdi file\n"},
        {"differencing", [](std::string& b) { put32(b, 76, 4); }, false, ": not a dynamic vdi file\n"},
        {"dynamic with a parent", [](std::string& b) { b[0x1A8] = 1; }, false,
         ": differencing image: its content depends on its parent image\n"},
        {"parent of a snapshot", [](std::string&) {}, true, ""},
    };
    for (const auto& c : cases) {
        write_image(vdi, l, {0, FREE}, {std::string(MiB, '\0')});
        std::string bytes = read_file(vdi);
        bytes.replace(CREATION_UUID, 16, std::string(16, '\x42'));
        c.change(bytes);
        write_file(vdi, bytes);
        std::string err = vdi + c.err;
        shell("rm -rf " + q(path("Snapshots")));
        if (c.dependent) {
            must("mkdir " + q(path("Snapshots")));
            const std::string child = path("Snapshots/{child}.vdi");
            std::string child_bytes = bytes;
            child_bytes.replace(CREATION_UUID, 16, std::string(16, '\x43'));
            child_bytes.replace(0x1A8, 16, bytes.substr(CREATION_UUID, 16));
            put32(child_bytes, 76, 4);
            write_file(child, child_bytes);
            err = vdi + ": other images depend on it (" + child + "); not trimmed\n";
        }
        for (bool dry : {false, true}) {
            result r = dry ? run_cmd({"trim", vdi, "--dry-run"}) : run_cmd({"trim", vdi});
            EXPECT_EQ(r.rc, 20) << c.what;
            EXPECT_EQ(r.out, BANNER) << c.what;
            EXPECT_EQ(r.err, err) << c.what;
            EXPECT_TRUE(read_file(vdi) == bytes) << c.what;
        }
    }
}

// File systems that are not clean are kept whole: none of their blocks is
// released, whatever their free space holds, and the disk reads as before.
TEST_F(Trim, UncleanFileSystemsKeptWhole) {
    struct {
        const char* what;
        family fam;
        const char* make;
        void (*damage)(const std::string& fs);
    } cases[] = {
        {"ext4 whose journal needs recovery", EXT, "mkfs.ext4 -q -F -E nodiscard @fs",
         [](const std::string& fs) { must("debugfs -w -R 'feature needs_recovery' " + q(fs)); }},
        {"FAT16 with the dirty bit in the FAT", FAT, "mkfs.vfat -F 16 @fs >/dev/null",
         [](const std::string& fs) { flip(fs, fat_entry1(fs, 16) + 1, 0x80); }},
        {"NTFS marked dirty", NTFS, "mkntfs -q -F -Q @fs",
         [](const std::string& fs) { set_ntfs_volume_flags(fs, 0x01); }},
        {"NTFS of a hibernated Windows", NTFS, "mkntfs -q -F -Q @fs",
         [](const std::string& fs) {
             const std::string hiber = fs + ".hiber";
             write_file(hiber, "HIBR" + std::string(8188, '\x11'));
             must("ntfscp -q " + q(fs) + " " + q(hiber) + " hiberfil.sys");
         }},
        {"a GPT whose both copies fail their checks", FAT, "",
         [](const std::string&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string disk = path("disk.raw"), vdi = path("disk.vdi");
        write_filled(disk, 32ull * MiB, 5);
        std::vector<std::pair<uint64_t, uint64_t>> where = {{MiB, 15ull * MiB}, {16ull * MiB, 15ull * MiB}};
        if (!c.make[0]) {
            // Both GPT copies made, then their headers' CRCs spoiled.
            must("sgdisk -o -n 1:2048:+15M -n 2:0:+15M -t 1:0700 " + q(disk) + " >/dev/null");
            flip(disk, 512 + 16, 0x01);
            flip(disk, 32ull * MiB - 512 + 16, 0x01);
            fill_partitions(disk, where, {{FAT, "mkfs.vfat -F 16 -s 1 @fs >/dev/null", "FAT16"},
                                          {FAT, "mkfs.vfat -F 16 -s 1 @fs >/dev/null", "FAT16"}});
        } else {
            // A clean FAT16 beside the unclean one, to show the rest is trimmed.
            must("printf 'label: dos\\nstart=2048, size=30720, type=6\\nstart=32768, size=30720, type=83\\n' | "
                 "sfdisk -q " + q(disk));
            fill_partitions(disk, where, {{FAT, "mkfs.vfat -F 16 -s 1 @fs >/dev/null", "FAT16"},
                                          {c.fam, c.make, ""}});
            const std::string fs = path("part1.raw");
            c.damage(fs);
            must("dd if=" + q(fs) + " of=" + q(disk) + " bs=512 seek=32768 conv=notrunc status=none");
        }
        ASSERT_EQ(run_tool({"convertfromraw", vdi, disk, "dynamic"}).rc, 0);
        const std::string before = read_file(vdi);
        result r = run_tool({"trim", vdi});
        ASSERT_EQ(r.rc, 0) << r.all;
        const std::string after = read_file(vdi);
        EXPECT_EQ(inconsistency(after), "");
        ASSERT_EQ(run_tool({"converttoraw", vdi, path("out.raw")}).rc, 0);
        const std::string old_disk = read_file(disk), new_disk = read_file(path("out.raw"));
        const std::vector<uint32_t> map = map_of(after);
        const bool gpt_broken = !c.make[0];
        // The clean FAT16 gives blocks back, unless the table is not trusted.
        uint32_t released_in_first = 0;
        for (uint32_t b = 1; b < 16; ++b) released_in_first += map[b] == FREE;
        if (gpt_broken) {
            EXPECT_TRUE(after == before) << r.out;
        } else {
            EXPECT_GT(released_in_first, 5u) << r.out;
        }
        EXPECT_NE(r.out.find("kept whole"), std::string::npos) << r.out;
        // The unclean one: every byte as before.
        EXPECT_EQ(new_disk.compare(16ull * MiB, 16ull * MiB, old_disk, 16ull * MiB, 16ull * MiB), 0);
    }
}

// compact's interruption tests, over trim: a FAT12 disk in an image of
// small blocks, its stored blocks in an order that makes trim move some.
constexpr uint32_t BS = 128 * 1024;

class TrimInterrupted : public Guest {
protected:
    void SetUp() override {
        Guest::SetUp();
        if (IsSkipped()) return;
        const std::string fs = path("fs.raw");
        write_filled(fs, 8ull * MiB, 21);
        build(FAT, "mkfs.vfat -F 12 @fs >/dev/null", fs);
        const std::string disk = read_file(fs);
        const uint32_t blocks = static_cast<uint32_t>(disk.size() / BS);
        // Places in reverse disk order, with a few blocks not stored (the
        // last zero ones) and one zero block stored.
        std::vector<uint32_t> map(blocks, FREE);
        std::vector<std::string> places;
        for (uint32_t b = blocks; b-- > 0;) {
            std::string block = disk.substr(b * size_t{BS}, BS);
            if (b == blocks - 1) continue;  // left for the next writer
            if (b == blocks - 2) block.assign(BS, '\0');
            map[b] = static_cast<uint32_t>(places.size());
            places.push_back(block);
        }
        layout l;
        l.blocks = blocks;
        l.block_size = BS;
        l.allocated = static_cast<uint32_t>(places.size());
        write_image(path("start.vdi"), l, map, places);
        start_ = read_file(path("start.vdi"));
        before_ = disk_blocks(start_);
        // The uninterrupted run, whose result every finished run must equal.
        write_file(img(), start_);
        hook_reset();
        result r = run_cmd({"trim", img()});
        ASSERT_EQ(r.rc, 0) << r.all;
        finished_ = read_file(img());
        for (int k = 0; k < CALL_KINDS; ++k) counts_[k] = hook_calls(static_cast<os_call>(k));
        const std::vector<uint32_t> end_map = map_of(finished_);
        released_.assign(blocks, false);
        uint32_t released = 0, moved = 0;
        for (uint32_t b = 0; b < blocks; ++b) {
            released_[b] = map[b] != FREE && end_map[b] == FREE;
            released += released_[b];
            moved += end_map[b] != FREE && end_map[b] != map[b];
        }
        ASSERT_GE(released, 10u);
        ASSERT_GE(moved, 3u);
        // Through the guest: clean and every file there.
        std::string raw;
        for (const std::string& b : disk_blocks(finished_)) raw += b;
        write_file(path("back.raw"), raw);
        check_clean(FAT, path("back.raw"), "uninterrupted");
    }
    std::string img() { return path("a.vdi"); }

    // A state a stopped run left: consistent, every disk block as before or
    // released by the whole run (bytes the guest does not use), and safe for
    // the next writer, which stores a new block at place blocks_allocated.
    void check_state(const std::string& file, const std::string& what) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
        uint32_t errors = 0, harmless = 0;
        ASSERT_TRUE(count_findings(bytes, bytes + get32(file, 340), file.size(), &errors, &harmless)) << what;
        EXPECT_EQ(errors, 0u) << what;
        ASSERT_EQ(inconsistency(file), "") << what;
        EXPECT_EQ(virtualbox_refusal(file), "") << what;
        const std::vector<std::string> now = disk_blocks(file);
        const std::vector<uint32_t> map = map_of(file);
        for (size_t b = 0; b < now.size(); ++b)
            if (now[b] != before_[b]) {
                ASSERT_TRUE(released_[b] && map[b] == FREE) << what << ": disk block " << b << " changed";
            }
        expect_next_writer_safe(file, now, what);
    }
    // After a stopped run: a sound state, and a rerun that ends where an
    // uninterrupted run ends (but for the modification UUID).
    void check_and_finish(const std::string& what) {
        check_state(read_file(img()), what);
        hook_reset();
        result r = run_cmd({"trim", img()});
        ASSERT_EQ(r.rc, 0) << what << r.err;
        EXPECT_TRUE(without_modification(read_file(img())) == without_modification(finished_)) << what;
    }
    void start() {
        write_file(img(), start_);
        hook_reset();
    }
    std::string start_, finished_;
    std::vector<std::string> before_;
    std::vector<bool> released_;
    uint32_t counts_[CALL_KINDS];
};

// The output, in order: the reading of the file systems, the report, the
// check of the blocks and the counts (all before any write), then
// compact's moving and the end; a dry run stops after the counts.
TEST_F(TrimInterrupted, OutputInOrder) {
    const uint32_t stored = stored_count(start_), kept = stored_count(finished_);
    const std::string report =
        "\rreading 0%\rreading 100%\n"
        "Partition table: none (one file system on the whole disk)\n"
        "  0: start 0, size 8388608, FAT12, free ";
    const std::string counts = "Blocks allocated: " + std::to_string(stored) + "\nBlocks to release: " +
                               std::to_string(stored - kept) + "\nFile length: " + std::to_string(start_.size()) +
                               " bytes before, " + std::to_string(finished_.size()) + " bytes after\n";
    for (bool dry : {true, false}) {
        start();
        result r = dry ? run_cmd({"trim", img(), "--dry-run"}) : run_cmd({"trim", img()});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string& out = r.out;
        ASSERT_EQ(out.substr(0, strlen(BANNER) + report.size()), BANNER + report) << out;
        size_t checking = out.find("\rchecking 0%"), end_checking = out.find("\rchecking 100%\n");
        ASSERT_NE(checking, std::string::npos) << out;
        ASSERT_NE(end_checking, std::string::npos) << out;
        EXPECT_EQ(out.find(" bytes\n", strlen(BANNER) + report.size()) + 7, checking) << out;
        const size_t after_checking = end_checking + strlen("\rchecking 100%\n");
        EXPECT_EQ(out.substr(after_checking, counts.size()), counts) << out;
        const std::string rest = out.substr(after_checking + counts.size());
        if (dry) {
            EXPECT_EQ(rest, "") << out;
            EXPECT_TRUE(read_file(img()) == start_);
        } else {
            EXPECT_EQ(rest.substr(0, strlen("\rtrimming 0%")), "\rtrimming 0%") << out;
            EXPECT_EQ(rest.substr(rest.size() - strlen("\rtrimming 100%\ntrimming finished\n")),
                      "\rtrimming 100%\ntrimming finished\n")
                << out;
        }
    }
}

TEST_F(TrimInterrupted, BreakAtEveryPoll) {
    bool finished = false;
    for (uint32_t poll = 1; !finished && poll < 1000; ++poll) {
        start();
        hook_break_at_poll(poll);
        result r = run_cmd({"trim", img()});
        if (r.rc == 0) {
            finished = true;
            EXPECT_TRUE(without_modification(read_file(img())) == without_modification(finished_)) << poll;
            continue;
        }
        EXPECT_EQ(r.rc, 20) << poll;
        EXPECT_EQ(r.err, "imgsmith: interrupted\n") << poll;
        EXPECT_EQ(r.out.substr(r.out.size() - 1), "\n") << poll;  // progress line closed
        EXPECT_EQ(hook_open_files(), 0);
        EXPECT_EQ(hook_live_allocations(), 0);
        check_and_finish("break at poll " + std::to_string(poll));
    }
    EXPECT_TRUE(finished);
}

TEST_F(TrimInterrupted, EveryCallFailingInTurn) {
    ASSERT_GE(counts_[CALL_WRITE], 3u);  // map, final map, header
    for (int k = 0; k < CALL_KINDS; ++k) {
        const auto kind = static_cast<os_call>(k);
        for (uint32_t nth = 1; nth <= counts_[kind]; ++nth) {
            start();
            hook_fail_call(kind, nth, kind == CALL_ALLOC ? ENOMEM : kind == CALL_WRITE ? ENOSPC : EIO);
            result r = run_cmd({"trim", img()});
            std::string what = std::string(call_name(kind)) + " #" + std::to_string(nth);
            if (r.rc == 0) {
                // A call the command can do without: the same result, nothing said.
                EXPECT_EQ(r.err, "") << what;
                EXPECT_TRUE(without_modification(read_file(img())) == without_modification(finished_)) << what;
                continue;
            }
            expect_failed_cleanly(r, what);
            check_and_finish(what);
        }
    }
}

TEST_F(TrimInterrupted, CrashAfterEveryChange) {
    start();
    std::vector<os_change> journal;
    hook_journal(&journal);
    ASSERT_EQ(run_cmd({"trim", img()}).rc, 0);
    hook_journal(nullptr);
    ASSERT_FALSE(journal.empty());
    std::mt19937 rng(7);
    for (size_t cut = 0; cut <= journal.size(); ++cut) {
        for (int variant = 0; variant < 8; ++variant) {
            std::string file = crash_state(start_, journal, cut, variant, rng);
            std::string what = "cut after change " + std::to_string(cut) + ", variant " + std::to_string(variant);
            check_state(file, what);
            if (variant < 2) {
                write_file(img(), file);
                hook_reset();
                ASSERT_EQ(run_cmd({"trim", img()}).rc, 0) << what;
                EXPECT_TRUE(without_modification(read_file(img())) == without_modification(finished_)) << what;
            }
        }
    }
}

}  // namespace
