// resize: the new layout, the refusals, and that no block's content is ever
// lost, however the command is stopped.
#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <random>

#include "helpers.h"

namespace {

using namespace t;

// Sizes are whole GiB, so blocks are larger than compact's 4 KiB: with 32
// KiB blocks a 1 GiB map (128 KiB) takes four places, and the files stay
// small.
constexpr uint32_t BS = 32768;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint32_t MARK = 0x1D8;  // an unfinished resize's mark in the header
constexpr const char* TOO_FULL = "blocks_allocated above blocks_in_hdd";

// The disk blocks that are not all zero, by number: what the image holds.
using content = std::map<uint32_t, std::string>;

std::string block_of(const std::string& img, uint32_t i) {
    uint32_t bs = get32(img, 376), entry = get32(img, get32(img, 340) + 4ull * i);
    if (entry == FREE || entry == ZERO) return {};
    uint64_t at = get32(img, 344) + static_cast<uint64_t>(entry) * bs;
    std::string b = at < img.size() ? img.substr(at, bs) : std::string();
    b.resize(bs, '\0');
    return b;
}

content content_of(const std::string& img) {
    content c;
    for (uint32_t i = 0, n = get32(img, 384); i < n; ++i) {
        std::string b = block_of(img, i);
        if (!b.empty() && b.find_first_not_of('\0') != std::string::npos) c[i] = b;
    }
    return c;
}

// An image of BS blocks: map entry per disk block, data places holding a
// pattern or zeros.
struct test_image {
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // (disk block, place)
    std::vector<bool> zero;                              // per place
    uint32_t blocks;
    uint32_t type = 1;
    uint32_t offset_data = 0;  // 0: right after the map
};

void write_test_image(const std::string& name, const test_image& s) {
    std::vector<uint32_t> map(s.blocks, FREE);
    for (auto [i, place] : s.entries) map[i] = place;
    std::vector<std::string> places;
    for (size_t k = 0; k < s.zero.size(); ++k)
        places.push_back(s.zero[k] ? std::string(BS, '\0') : pattern_block(BS, static_cast<uint32_t>(k) + 1));
    layout l;
    l.type = s.type;
    l.blocks = s.blocks;
    l.block_size = BS;
    l.allocated = static_cast<uint32_t>(s.entries.size());
    l.offset_data = s.offset_data;
    write_image(name, l, map, places);
}

// n blocks, all stored in order (a full image).
test_image full_image(uint32_t n, uint32_t type = 1) {
    test_image s{{}, std::vector<bool>(n, false), n, type};
    for (uint32_t i = 0; i < n; ++i) s.entries.push_back({i, i});
    return s;
}

// 16 blocks, 8 stored, the first places among them.
test_image half_full_image() {
    return {{{2, 0}, {5, 1}, {0, 2}, {9, 3}, {15, 4}, {3, 5}, {11, 6}, {7, 7}}, std::vector<bool>(8, false), 16};
}

// 2 GiB: data below 1 GiB, stored all-zero blocks past it between them, and
// one data place at the top that packing moves down.
test_image shrink_image() {
    const uint32_t half = static_cast<uint32_t>(GiB / BS);
    return {{{0, 3}, {1, 0}, {half + 7, 1}, {2, 2}, {2 * half - 1, 4}, {3, 5}, {half, 6}},
            {false, true, false, false, true, false, true},
            2 * half};
}

// As the command prints sizes.
std::string size_text(uint64_t bytes) {
    return bytes % GiB ? std::to_string(bytes) + " bytes" : std::to_string(bytes / GiB) + " GiB";
}

bool marked(const std::string& img) { return get32(img, MARK) != 0; }

// The count of map entries that name a place.
uint32_t stored_count(const std::string& img) {
    uint32_t n = 0;
    for (uint32_t i = 0, blocks = get32(img, 384); i < blocks; ++i) {
        uint32_t e = get32(img, get32(img, 340) + 4ull * i);
        n += e != FREE && e != ZERO;
    }
    return n;
}

std::string without_modification(std::string img) {
    img.replace(0x198, 16, std::string(16, '\0'));
    return img;
}

class Resize : public scratch {
protected:
    std::string img() { return path("a.vdi"); }
};

// A finished run: the guest's disk as it was, zeros past its old end, the
// layout the format and the other programs expect.
void expect_finished(const std::string& after, const std::string& before, uint64_t size, const std::string& what) {
    EXPECT_EQ(get64(after, 368), size) << what;
    EXPECT_EQ(get32(after, 384), (size + BS - 1) / BS) << what;
    EXPECT_EQ(content_of(after), content_of(before)) << what;
    EXPECT_EQ(inconsistency(after), "") << what;
    EXPECT_EQ(virtualbox_refusal(after), "") << what;
    EXPECT_FALSE(marked(after)) << what;
    // The same image, a new modification: creation UUID kept, the other new.
    EXPECT_EQ(after.substr(0x188, 16), before.substr(0x188, 16)) << what;
    EXPECT_NE(after.substr(0x198, 16), before.substr(0x198, 16)) << what;
    EXPECT_EQ(get32(after, 388), stored_count(after)) << what;  // no place left unnamed
    EXPECT_EQ(get32(after, 344) % 512, 0u) << what;
    EXPECT_EQ(get32(after, 340) % 512, 0u) << what;
}

TEST_F(Resize, Growing) {
    struct {
        const char* what;
        test_image image;
        std::string size;
        uint64_t new_size;
        uint32_t moves;  // places the map takes, all of them stored
        bool map_moves;
    } cases[] = {
        {"full: the map takes four places", full_image(8), "1", GiB, 4, true},
        {"half full, the first places scattered", half_full_image(), "1G", GiB, 4, true},
        {"nothing stored: the map takes four places, nothing to move", {{}, {}, 8}, "1gib", GiB, 0, true},
        {"fewer blocks stored than the map takes", {{{3, 0}, {5, 1}}, {0, 0}, 8}, "1", GiB, 2, true},
        {"room before the data: the map grows in place", {{{1, 0}, {6, 1}}, {0, 0}, 8, 1, 512 + 4 * 32768},
         "1", GiB, 0, false},
        {"by a number of GiB: one entry more, one place more", full_image(8), "+1", GiB + 8 * BS, 5, true},
    };
    for (const auto& c : cases) {
        write_test_image(img(), c.image);
        const std::string before = read_file(img());
        std::vector<os_change> journal;
        hook_reset();
        hook_journal(&journal);
        result r = run_cmd({"resize", img(), c.size});
        hook_journal(nullptr);
        ASSERT_EQ(r.rc, 0) << c.what << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        const std::string after = read_file(img());
        expect_finished(after, before, c.new_size, c.what);
        EXPECT_EQ(hook_calls(CALL_COPY), c.moves) << c.what;
        const uint32_t old_data = get32(before, 344), new_blocks = get32(after, 384);
        // The places the new map's bytes past the old data start need, and
        // one more at most: the new map starts after the old one, which
        // stays until the switch (here, as for any disk below 256 GiB at
        // 1 MiB blocks, the old map is smaller than a block).
        const uint64_t extra = 512 + 4ull * new_blocks - old_data;
        EXPECT_LE(c.moves, (extra + BS - 1) / BS + 1) << c.what;
        if (c.map_moves) {
            EXPECT_EQ(get32(after, 344), old_data + (1024 + 4ull * new_blocks - old_data + BS - 1) / BS * BS) << c.what;
            EXPECT_EQ(get32(after, 340), 1024u) << c.what;  // the first sector past the old map
        } else {
            EXPECT_EQ(get32(after, 344), old_data) << c.what;
            EXPECT_EQ(get32(after, 340), 512u) << c.what;
            EXPECT_EQ(after.size(), before.size()) << c.what;
        }
        EXPECT_EQ(after.size(), get32(after, 344) + static_cast<uint64_t>(get32(after, 388)) * BS) << c.what;
        // Nothing written but the copies, the maps and the header.
        for (const os_change& ch : journal) {
            if (ch.kind != os_change::WRITE) continue;
            bool header = ch.position == 0 && ch.data.size() == 512;
            const uint64_t end = static_cast<uint64_t>(ch.position) + ch.data.size();
            bool map = ch.position >= 512 && end <= get32(after, 340) + 4ull * new_blocks;
            bool copy = ch.data.size() == BS && ch.position >= old_data;
            EXPECT_TRUE(header || map || copy) << c.what << ": a write at " << ch.position;
        }
        std::string progress;
        for (uint32_t j = 0, shown = 101; c.moves && j <= c.moves; ++j)
            if (j * 100 / c.moves != shown) progress += "\rmoving " + std::to_string(shown = j * 100 / c.moves) + "%";
        EXPECT_EQ(r.out, std::string(BANNER) + "Disk size: " + size_text(get64(before, 368)) +
                             "\nNew disk size: " + size_text(c.new_size) + "\n" + (c.moves ? progress + "\n" : "") +
                             "resizing finished\n")
            << c.what;
    }
}

// A fixed image gets its new blocks allocated, reserved and zero, after the
// others; moved places make a note.
TEST_F(Resize, GrowingAFixedImage) {
    write_test_image(img(), full_image(8, 2));
    const std::string before = read_file(img());
    result r = run_cmd({"resize", img(), "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Note: the blocks of this fixed image are no longer in disk order"), std::string::npos);
    const std::string head = read_file(img(), 1 << 20);
    const uint32_t blocks = get32(head, 384), offset_data = get32(head, 344);
    EXPECT_EQ(get32(head, 76), 2u);
    EXPECT_EQ(get32(head, 388), blocks);
    EXPECT_EQ(file_size(img()), offset_data + static_cast<int64_t>(blocks) * BS);
    EXPECT_EQ(virtualbox_refusal(head), "");
    EXPECT_EQ(inconsistency(head, file_size(img())), "");
    // The old blocks as they were (the first four moved past the others),
    // the new ones in order after them.
    std::vector<uint32_t> map = map_of(head);
    EXPECT_EQ(std::vector<uint32_t>(map.begin(), map.begin() + 10), (std::vector<uint32_t>{4, 5, 6, 7, 0, 1, 2, 3, 8, 9}));
    EXPECT_EQ(map.back(), blocks - 1);
    const std::string file = read_file(img(), offset_data + 12ull * BS);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(block_of(file, i), block_of(before, i)) << i;
    EXPECT_EQ(block_of(file, 8), std::string(BS, '\0'));
}

// A fixed image whose map has room grows in place: its new blocks follow
// the others, in disk order still, and no note is made.
TEST_F(Resize, GrowingAFixedImageWithRoom) {
    test_image s = full_image(8, 2);
    s.offset_data = 512 + 4 * 32768;
    write_test_image(img(), s);
    const std::string before = read_file(img());
    result r = run_cmd({"resize", img(), "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.find("Note:"), std::string::npos);
    const std::string head = read_file(img(), 1 << 20);
    std::vector<uint32_t> map = map_of(head);
    for (uint32_t i = 0; i < map.size(); ++i) ASSERT_EQ(map[i], i);
    EXPECT_EQ(get32(head, 344), get32(before, 344));
    EXPECT_EQ(get32(head, 388), 32768u);
    EXPECT_EQ(file_size(img()), get32(head, 344) + 32768ll * BS);
    EXPECT_EQ(virtualbox_refusal(head), "");
}

// A disk that ended inside a block: the rest of that block, which the old
// disk did not show, reads as zeros once it is inside the disk.
TEST_F(Resize, OldEndInsideABlock) {
    write_test_image(img(), full_image(8));
    std::string b = read_file(img());
    put64(b, 368, 8ull * BS - 1000);
    write_file(img(), b);
    ASSERT_EQ(run_cmd({"resize", img(), "1"}).rc, 0);
    const std::string after = read_file(img());
    const std::string last = block_of(b, 7);
    EXPECT_EQ(block_of(after, 7), last.substr(0, BS - 1000) + std::string(1000, '\0'));
    EXPECT_EQ(inconsistency(after), "");
}

// CRC-32 as GPT headers and entry arrays carry it.
uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A sound primary GPT (protective MBR, header and entry array with their
// CRCs) for a disk of the given sectors, written into the disk's first
// sectors at `at` of the image bytes; `partition_end` > 0 adds a third
// entry from sector 2048 to that sector (exclusive).
void put_gpt(std::string& b, size_t at, uint64_t disk_sectors, uint64_t partition_end) {
    b[at + 510] = 0x55;
    b[at + 511] = static_cast<char>(0xAA);
    b[at + 446 + 4] = static_cast<char>(0xEE);
    put32(b, at + 446 + 8, 1);
    put32(b, at + 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(disk_sectors - 1, 0xFFFFFFFFu)));
    std::string entries(128 * 128, '\0');
    if (partition_end > 0) {
        entries[2 * 128] = 1;  // a type GUID that is not zero
        entries[2 * 128 + 16] = 2;
        put64(entries, 2 * 128 + 32, 2048);
        put64(entries, 2 * 128 + 40, partition_end - 1);
    }
    std::string h(92, '\0');
    h.replace(0, 8, "EFI PART");
    put32(h, 8, 0x00010000);
    put32(h, 12, 92);
    put64(h, 24, 1);
    put64(h, 32, disk_sectors - 1);
    put64(h, 40, 34);
    put64(h, 48, disk_sectors - 34);
    h[56] = 7;  // the disk's GUID
    put64(h, 72, 2);
    put32(h, 80, 128);
    put32(h, 84, 128);
    put32(h, 88, crc32_of(entries));
    put32(h, 16, crc32_of(h));
    b.replace(at + 512, 92, h);
    b.replace(at + 1024, entries.size(), entries);
}

// The guest's partitions are left alone; a GPT's backup header, now short
// of the end, is the guest's tools' to move.
TEST_F(Resize, GptNote) {
    for (bool gpt : {false, true}) {
        write_test_image(img(), {{{0, 0}}, {true}, 8});
        std::string b = read_file(img());
        const size_t at = get32(b, 344);
        if (gpt) {
            put_gpt(b, at, 8 * BS / 512, 0);
        } else {
            b[at + 510] = 0x55;
            b[at + 511] = static_cast<char>(0xAA);
            b[at + 446 + 4] = static_cast<char>(0x83);
            put32(b, at + 446 + 8, 1);
            put32(b, at + 446 + 12, 5);
        }
        write_file(img(), b);
        result r = run_cmd({"resize", img(), "1"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out.find("Note: the disk's GPT backup header is now not at the end of the disk; the guest's "
                             "partitioning tools move it there (e.g. sgdisk -e).\n") != std::string::npos,
                  gpt);
        EXPECT_EQ(content_of(read_file(img())), content_of(b));
    }
}

TEST_F(Resize, Shrinking) {
    write_test_image(img(), shrink_image());
    const std::string before = read_file(img());
    result r = run_cmd({"resize", img(), "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string after = read_file(img());
    expect_finished(after, before, GiB, "shrink");
    // Zero blocks past the end released, the top place packed down, the
    // file cut after the four kept.
    EXPECT_EQ(get32(after, 388), 4u);
    EXPECT_EQ(after.size(), get32(after, 344) + 4ull * BS);
    EXPECT_EQ(get32(after, 512 + 4 * 3), 1u);  // place 5 moved to place 1
    EXPECT_EQ(get32(after, 344), get32(before, 344));
    // The entries past the end are free on disk too: growing again makes
    // no move and finds the blocks zero.
    ASSERT_EQ(run_cmd({"resize", img(), "2"}).rc, 0);
    const std::string again = read_file(img());
    EXPECT_EQ(content_of(again), content_of(before));
    EXPECT_EQ(hook_calls(CALL_COPY), 1u);  // the packing's only
}

TEST_F(Resize, ShrinkRefusals) {
    const uint32_t half = static_cast<uint32_t>(GiB / BS);
    auto with_partition = [&](uint64_t end_sector, bool gpt) {
        // A partition table in block 0, which then holds data.
        test_image s{{{0, 0}}, {false}, 2 * half};
        write_test_image(img(), s);
        std::string b = read_file(img());
        const size_t at = get32(b, 344);
        b.replace(at, BS, std::string(BS, '\0'));
        if (gpt) {
            put_gpt(b, at, 2 * GiB / 512, end_sector);  // the third entry
        } else {
            b[at + 510] = 0x55;
            b[at + 511] = static_cast<char>(0xAA);
            put32(b, at + 446 + 4, 0x83);
            put32(b, at + 446 + 8, 1);
            put32(b, at + 446 + 12, static_cast<uint32_t>(end_sector - 1));
        }
        write_file(img(), b);
    };
    struct {
        const char* what;
        std::function<void()> make;
        std::string err;
    } cases[] = {
        {"data past the end", [&] { write_test_image(img(), {{{0, 0}, {half + 1, 1}, {half + 2, 2}, {half, 3}}, {0, 0, 0, 1}, 2 * half}); },
         ": 2 blocks past the new end hold data; not resized\n"},
        {"an MBR partition past the end", [&] { with_partition(GiB / 512 + 1, false); },
         ": partition 1 ends past the new end; not resized\n"},
        {"a GPT partition past the end", [&] { with_partition(GiB / 512 + 8, true); },
         ": partition 3 ends past the new end; not resized\n"},
        {"a fixed image", [&] {
             write_test_image(img(), {{}, {}, 2 * half});
             std::string b = read_file(img());
             put32(b, 76, 2);
             write_file(img(), b);
         }, ": not a dynamic vdi file\n"},
    };
    for (const auto& c : cases) {
        c.make();
        const std::string before = read_file(img());
        hook_reset();
        result r = run_cmd({"resize", img(), "1"});
        EXPECT_EQ(r.rc, 20) << c.what;
        EXPECT_EQ(r.err, img() + c.err) << c.what;
        EXPECT_EQ(read_file(img()), before) << c.what;
        EXPECT_EQ(hook_calls(CALL_WRITE), 0u) << c.what;
    }
    // A partition that ends right at the new end is fine.
    with_partition(GiB / 512, false);
    EXPECT_EQ(run_cmd({"resize", img(), "1"}).rc, 0);
}

TEST_F(Resize, Refusals) {
    struct {
        const char* what;
        std::vector<std::string> words;
        std::string err;  // empty: the usage text
        void (*change)(std::string&) = nullptr;
    } cases[] = {
        {"no size", {"resize", "@a.vdi"}, ""},
        {"a unit", {"resize", "@a.vdi", "2T"}, ""},
        {"two signs", {"resize", "@a.vdi", "++2"}, ""},
        {"a fraction", {"resize", "@a.vdi", "1.5"}, ""},
        {"zero", {"resize", "@a.vdi", "0"}, "VDI size must be > 0 GiB\n"},
        {"negative", {"resize", "@a.vdi", "-3"}, "VDI size must be > 0 GiB\n"},
        {"past qemu's limit", {"resize", "@a.vdi", "524288"}, "@a.vdi: disk too large (at most 524287 GiB)\n"},
        {"differencing", {"resize", "@a.vdi", "2"}, "@a.vdi: differencing image: its content depends on its parent image\n",
         [](std::string& b) { b[0x1A8] = 1; }},
        {"version 1.0", {"resize", "@a.vdi", "2"}, "@a.vdi: unsupported vdi version\n",
         [](std::string& b) { put32(b, 68, 0x00010000); }},
        {"not an image", {"resize", "@a.vdi", "2"}, "@a.vdi: not a vdi file\n", [](std::string& b) { b[0] = 'x'; b[10] = 0; }},
    };
    for (const auto& c : cases) {
        write_test_image(img(), full_image(8));
        std::string bytes = read_file(img());
        if (c.change) c.change(bytes);
        write_file(img(), bytes);
        result r = run_cmd(named(c.words));
        EXPECT_EQ(r.rc, 20) << c.what;
        if (c.err.empty()) {
            EXPECT_EQ(r.out, std::string(BANNER) + USAGE) << c.what;
        } else {
            EXPECT_EQ(r.err, named(c.err)) << c.what;
        }
        EXPECT_EQ(read_file(img()), bytes) << c.what;
    }
    // A size equal to the current one: nothing written.
    write_test_image(img(), {{{0, 0}}, {false}, static_cast<uint32_t>(GiB / BS)});
    const std::string same = read_file(img());
    hook_reset();
    result r = run_cmd({"resize", img(), "1GB"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(BANNER) + "Disk size: 1 GiB\nNew disk size: 1 GiB\n");
    EXPECT_EQ(hook_calls(CALL_WRITE), 0u);
    EXPECT_EQ(read_file(img()), same);
    EXPECT_EQ(run_cmd({"resize", img(), "+0"}).rc, 0);
    EXPECT_EQ(read_file(img()), same);
}

// A child records its parent's size, so an image others depend on keeps it.
TEST_F(Resize, ImagesDependingOnIt) {
    write_test_image(img(), full_image(8));
    std::string child = read_file(img());
    const std::string parent = child;
    child.replace(0x188, 16, std::string(16, '\x42'));         // its own identity
    child.replace(0x1A8, 16, parent.substr(0x188, 16));        // its parent's
    ::mkdir(path("Snapshots").c_str(), 0755);
    write_file(path("Snapshots/{child}.vdi"), child);
    result r = run_cmd({"resize", img(), "2"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, img() + ": other images depend on it (" + path("Snapshots/{child}.vdi") +
                         "); not resized\n");
    EXPECT_EQ(read_file(img()), parent);
}

// An interrupted run leaves its size in the image: another size is refused
// until the same command (or the size it printed) finishes it.
TEST_F(Resize, AnotherSizeAfterAnInterruption) {
    for (std::string size : {"1", "+1"}) {
        write_test_image(img(), full_image(8));
        const std::string before = read_file(img());
        hook_reset();
        hook_fail_call(CALL_WRITE, 2, ENOSPC);  // the header with the mark went out; the map did not
        ASSERT_EQ(run_cmd({"resize", img(), size}).rc, 20);
        hook_reset();
        ASSERT_TRUE(marked(read_file(img())));
        const std::string word = size == "1" ? "1G" : "+1G";
        for (std::string other : {"2", "1", "+2"}) {
            if (other == size) continue;
            result r = run_cmd({"resize", img(), other});
            EXPECT_EQ(r.rc, 20) << size << " then " << other;
            EXPECT_EQ(r.err, img() + ": an earlier resize was interrupted; run it again with " + word + "\n") << other;
        }
        ASSERT_EQ(run_cmd({"resize", img(), word}).rc, 0);
        expect_finished(read_file(img()), before, size == "1" ? GiB : GiB + 8 * BS, size);
        EXPECT_EQ(run_cmd({"resize", img(), "2"}).rc, 0);
    }
}

// The states a stopped run leaves, for each kind of run.
struct interrupted_case {
    const char* name;
    test_image (*image)();
    const char* size;
    bool too_full;  // the count passes blocks_in_hdd while the copies are made
};

void PrintTo(const interrupted_case& c, std::ostream* os) { *os << c.name; }

test_image full8() { return full_image(8); }

// The first places named from four sectors of the map, so that a torn map
// write points some of them at their copies and leaves the others.
test_image scattered_image() {
    return {{{0, 2}, {130, 0}, {260, 3}, {390, 1}, {5, 4}, {140, 5}, {270, 6}, {400, 7}},
            std::vector<bool>(8, false),
            512};
}

const interrupted_case INTERRUPTED[] = {
    {"GrowFull", full8, "1", true},
    {"GrowHalfFull", half_full_image, "1", false},
    {"GrowScattered", scattered_image, "1", false},
    {"Shrink", shrink_image, "1", false},
};

class ResizeInterrupted : public Resize, public ::testing::WithParamInterface<interrupted_case> {
protected:
    // A state a stopped run left: consistent, every disk block as before
    // (zeros past the old end), and safe for the next writer, which stores
    // a new block at place blocks_allocated and must change no other block.
    // VirtualBox's open rules hold but where the copies of a nearly full
    // image push the count past blocks_in_hdd, until the switch.
    void check_state(const std::string& file, const std::string& what) {
        const std::string problem = inconsistency(file);
        if (!problem.empty()) {
            ASSERT_TRUE(GetParam().too_full && marked(file) && problem == TOO_FULL) << what << ": " << problem;
        }
        std::string refusal = virtualbox_refusal(file);
        if (!refusal.empty()) {
            EXPECT_TRUE(GetParam().too_full && marked(file) && refusal == TOO_FULL) << what << ": " << refusal;
        }
        ASSERT_EQ(content_of(file), before_) << what;
        uint32_t written;
        const std::string data = pattern_block(BS, 99);
        std::string next = next_writer(file, data, &written);
        if (written == FREE) return;  // every block stored: nothing to write
        content expected = before_;
        expected[written] = data;
        EXPECT_EQ(content_of(next), expected) << what << ": the next writer overwrote a block";
    }
    void check_and_finish(const std::string& what) {
        check_state(read_file(img()), what);
        hook_reset();
        result r = run_cmd({"resize", img(), GetParam().size});
        ASSERT_EQ(r.rc, 0) << what << r.err;
        EXPECT_EQ(without_modification(read_file(img())), finished_) << what;
    }
    void start() {
        write_test_image(img(), GetParam().image());
        original_ = read_file(img());
        before_ = content_of(original_);
        hook_reset();
    }
    void run_whole() {
        start();
        ASSERT_EQ(run_cmd({"resize", img(), GetParam().size}).rc, 0);
        for (int k = 0; k < CALL_KINDS; ++k) counts_[k] = hook_calls(static_cast<os_call>(k));
        std::string after = read_file(img());
        expect_finished(after, original_, GiB, GetParam().name);
        finished_ = without_modification(after);
    }
    uint32_t counts_[CALL_KINDS];  // the calls of an uninterrupted run
    std::string original_;
    content before_;
    std::string finished_;
};

TEST_P(ResizeInterrupted, BreakAtEveryPoll) {
    run_whole();
    for (uint32_t poll = 1;; ++poll) {
        start();
        hook_break_at_poll(poll);
        result r = run_cmd({"resize", img(), GetParam().size});
        if (r.rc == 0) {
            ASSERT_GT(poll, 1u);  // the run polls at all
            break;
        }
        std::string what = "break at poll " + std::to_string(poll);
        EXPECT_EQ(r.rc, 20) << what;
        EXPECT_EQ(r.err, "imgsmith: interrupted\n") << what;
        EXPECT_EQ(r.out.back(), '\n') << what;
        EXPECT_EQ(hook_open_files(), 0) << what;
        EXPECT_EQ(hook_live_allocations(), 0) << what;
        check_and_finish(what);
    }
}

TEST_P(ResizeInterrupted, EveryCallFailingInTurn) {
    run_whole();
    const os_call kinds[] = {CALL_WRITE, CALL_SYNC, CALL_SETSIZE, CALL_COPY, CALL_READ,
                             CALL_OPEN, CALL_LOCK, CALL_ALLOC, CALL_RANDOM};
    const uint32_t* counts = counts_;
    EXPECT_GE(counts[CALL_SYNC], 3u);
    for (os_call kind : kinds) {
        for (uint32_t nth = 1; nth <= counts[kind]; ++nth) {
            start();
            hook_fail_call(kind, nth, kind == CALL_ALLOC ? ENOMEM : kind == CALL_WRITE ? ENOSPC : EIO);
            result r = run_cmd({"resize", img(), GetParam().size});
            std::string what = "call kind " + std::to_string(kind) + " #" + std::to_string(nth);
            if (r.rc == 0 && (kind == CALL_READ || kind == CALL_OPEN)) {
                // A nearby file that cannot be read is passed over.
                EXPECT_EQ(without_modification(read_file(img())), finished_) << what;
                continue;
            }
            expect_failed_cleanly(r, what);
            check_and_finish(what);
        }
    }
}

TEST_P(ResizeInterrupted, CrashAfterEveryChange) {
    run_whole();
    start();
    std::vector<os_change> journal;
    hook_journal(&journal);
    ASSERT_EQ(run_cmd({"resize", img(), GetParam().size}).rc, 0);
    hook_journal(nullptr);
    ASSERT_FALSE(journal.empty());

    std::mt19937 rng(7);
    bool refused_somewhere = false;
    for (size_t cut = 0; cut <= journal.size(); ++cut) {
        for (int variant = 0; variant < 16; ++variant) {
            std::string file = crash_state(original_, journal, cut, variant, rng);
            std::string what = "cut after change " + std::to_string(cut) + ", variant " + std::to_string(variant);
            check_state(file, what);
            refused_somewhere = refused_somewhere || !virtualbox_refusal(file).empty();
            // Every state, torn ones too, is finished by a rerun.
            write_file(img(), file);
            hook_reset();
            ASSERT_EQ(run_cmd({"resize", img(), GetParam().size}).rc, 0) << what;
            EXPECT_EQ(without_modification(read_file(img())), finished_) << what;
        }
    }
    // The window is there exactly where it was said to be.
    EXPECT_EQ(refused_somewhere, GetParam().too_full);
}

INSTANTIATE_TEST_SUITE_P(Resize, ResizeInterrupted, ::testing::ValuesIn(INTERRUPTED),
                         [](const auto& info) { return std::string(info.param.name); });

// qemu reads what resize made as the old disk with zeros after it, and
// writes past the old end.
TEST_F(Resize, AsQemuSeesIt) {
    if (find_program("qemu-img").empty() || find_program("qemu-io").empty()) GTEST_SKIP() << "qemu-img not installed";
    struct {
        const char* what;
        std::vector<std::string> make;
        std::string size;
    } cases[] = {
        {"dynamic, grown", {"create", "@a.vdi", "dynamic", "1"}, "3"},
        {"fixed, grown", {"create", "@a.vdi", "fixed", "1"}, "2"},
        {"dynamic, grown by", {"create", "@a.vdi", "dynamic", "2"}, "+1"},
        {"dynamic, shrunk", {"create", "@a.vdi", "dynamic", "3"}, "2"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run_cmd(named(c.make)).rc, 0) << c.what;
        std::string out;
        ASSERT_EQ(shell(named("qemu-io -c 'write -P 0x11 0 1M' -c 'write -P 0x22 5M 64k' "
                              "-c 'write -P 0x33 1023M 1M' @a.vdi"), &out), 0) << out;
        ASSERT_EQ(shell(named("cp @a.vdi @old.vdi")), 0);
        result r = run_cmd({"resize", img(), c.size});
        ASSERT_EQ(r.rc, 0) << c.what << r.err;
        EXPECT_EQ(shell(named("qemu-img check @a.vdi"), &out), 0) << c.what << out;
        EXPECT_EQ(shell(named("qemu-img compare @old.vdi @a.vdi"), &out), 0) << c.what << out;
        EXPECT_EQ(virtualbox_refusal(read_file(img(), 512)), "") << c.what;
        const std::string end = std::to_string(get64(read_file(img(), 512), 368) - 4096);
        EXPECT_EQ(shell(named("qemu-io -c 'write -P 0x5a " + end + " 4096' -c 'read -P 0x5a " + end +
                              " 4096' -c 'read -P 0x11 0 1M' -c 'read -P 0x33 1023M 1M' @a.vdi"), &out), 0)
            << c.what << out;
        EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << c.what << out;
        EXPECT_EQ(shell(named("qemu-img check @a.vdi"), &out), 0) << c.what << out;
    }
}

// 1 GiB to 64 TiB and back: the map of 64 Mi entries is written and read a
// piece at a time.
TEST_F(Resize, SixtyFourTebibytesAndBack) {
    layout l;
    l.blocks = 1024;
    std::vector<uint32_t> map(1024, FREE);
    map[0] = 1;
    map[700] = 0;
    write_image(img(), l, map, {pattern_block(MiB, 1), pattern_block(MiB, 2)});
    const std::vector<size_t> before = disk_digest(img());
    hook_reset();
    result r = run_cmd({"resize", img(), "65536"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_LE(hook_largest_allocation(), 4u * MiB);
    std::string head = read_file(img(), 512);
    EXPECT_EQ(get32(head, 384), 64u << 20);
    EXPECT_EQ(get64(head, 368), 64ull << 40);
    EXPECT_EQ(virtualbox_refusal(head), "");
    EXPECT_EQ(inconsistency(read_file(img(), get32(head, 340) + 4ull * get32(head, 384)), file_size(img())), "");
    hook_reset();
    r = run_cmd({"resize", img(), "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_LE(hook_largest_allocation(), 4u * MiB);
    EXPECT_EQ(disk_digest(img()), before);
}

}  // namespace
