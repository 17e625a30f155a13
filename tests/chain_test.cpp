// Snapshot chains: a differencing image read through its parents by
// converttoraw and clone, every refusal of a chain that cannot be trusted,
// and clone's new image, which appears at its name only when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include "helpers.h"

namespace {

using namespace t;

// A UUID of the test's own making, 16 bytes as stored (never all zero).
std::string uuid_bytes(uint32_t seed) {
    std::string u(16, '\0');
    for (uint32_t j = 0; j < 16; ++j) u[j] = static_cast<char>(j < 4 ? seed >> (8 * j) : seed * 37 + j * 11 + 1);
    return u;
}

// The 8-4-4-4-12 text VirtualBox shows: its first three fields are stored
// little-endian.
std::string uuid_text(const std::string& u) {
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string text;
    char hex[3];
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(u[order[k]]));
        text += hex;
    }
    return text;
}

// One image of a chain, as the test lays it out byte by byte.
struct chain_image {
    std::string name;  // relative to the test's folder
    uint32_t type = 1;
    uint32_t block_size = MiB;
    bool vbox_layout = false;  // map at 1 MiB and data at 2 MiB, as VirtualBox writes
    uint64_t disk_size = 0;    // 0: every block whole
    std::vector<uint32_t> map;
    std::vector<std::string> places;
    uint32_t id = 0;       // its creation UUID's seed; the modification UUID's is id + 1000
    uint32_t parent = 0;   // the parent's id, 0 for none
    uint32_t recorded = 0; // seed of the parent's modification UUID it records; 0: none recorded
};

void write_chain_image(const std::string& path, const chain_image& s) {
    layout l;
    l.type = s.type;
    l.blocks = static_cast<uint32_t>(s.map.size());
    l.block_size = s.block_size;
    l.allocated = static_cast<uint32_t>(s.places.size());
    l.disk_size = s.disk_size;
    if (s.vbox_layout) {
        l.offset_blocks = MiB;
        l.offset_data = 2 * MiB;
    }
    write_image(path, l, s.map, s.places);
    std::string bytes = read_file(path);
    bytes.replace(0x188, 16, uuid_bytes(s.id));
    bytes.replace(0x198, 16, uuid_bytes(s.id + 1000));
    bytes.replace(0x1A8, 16, s.parent ? uuid_bytes(s.parent) : std::string(16, '\0'));
    bytes.replace(0x1B8, 16, s.recorded ? uuid_bytes(s.recorded) : std::string(16, '\0'));
    write_file(path, bytes);
}

// How each disk block was found, to show that every case was met.
enum found_as { STORED_IN_CHILD, STORED_IN_PARENT, ZERO_BLOCK_OVER_DATA, FREE_TO_THE_BASE, PAST_A_PARENT, CASES };

// The disk a chain gives (child first), worked out from the images as the test describes them.
std::string expected_disk(const std::vector<chain_image>& chain, std::vector<int>* seen) {
    const chain_image& child = chain[0];
    const uint32_t bs = child.block_size;
    std::string disk;
    for (uint32_t i = 0; i < child.map.size(); ++i) {
        std::string block(bs, '\0');
        for (size_t k = 0; k < chain.size(); ++k) {
            if (i >= chain[k].map.size()) {
                (*seen)[PAST_A_PARENT]++;
                break;
            }
            uint32_t e = chain[k].map[i];
            if (e == ZERO) {
                for (size_t below = k + 1; below < chain.size(); ++below)
                    if (i < chain[below].map.size() && chain[below].map[i] != FREE && chain[below].map[i] != ZERO)
                        (*seen)[ZERO_BLOCK_OVER_DATA]++;
                break;
            }
            if (e != FREE) {
                block = chain[k].places[e];
                block.resize(bs, '\0');
                (*seen)[k == 0 ? STORED_IN_CHILD : STORED_IN_PARENT]++;
                break;
            }
            if (k + 1 == chain.size()) (*seen)[FREE_TO_THE_BASE]++;
        }
        disk += block;
    }
    disk.resize(child.disk_size ? child.disk_size : disk.size());
    return disk;
}

// The temporary files found anywhere in the folder.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.size() >= 13 && name.substr(name.size() - 13) == ".imgsmith-tmp") found.push_back(e.path().string());
    }
    return found;
}

class Chain : public scratch {
protected:
    // Writes the chain's images; the child's path is returned.
    std::string write_chain(const std::vector<chain_image>& chain) {
        for (const chain_image& s : chain) {
            std::filesystem::create_directories(std::filesystem::path(path(s.name)).parent_path());
            write_chain_image(path(s.name), s);
        }
        return path(chain[0].name);
    }
    // Converts an image to raw through the program and returns the bytes.
    std::string to_raw(const std::string& image, const std::string& what) {
        ::unlink(path("check.raw").c_str());
        result r = run_cmd({"converttoraw", image, path("check.raw")});
        EXPECT_EQ(r.rc, 0) << what << r.err;
        std::string bytes = read_file(path("check.raw"));
        ::unlink(path("check.raw").c_str());
        return bytes;
    }
    // Every check of a finished clone.
    void check_clone(const std::string& clone, const std::string& expected, uint32_t type,
                     const std::vector<chain_image>& chain, const std::string& what) {
        std::string bytes = read_file(clone);
        ASSERT_GE(bytes.size(), 512u) << what;
        EXPECT_EQ(get32(bytes, 76), type) << what;
        EXPECT_EQ(bytes.substr(0x1A8, 32), std::string(32, '\0')) << what << ": no parent";
        for (const chain_image& s : chain) {
            EXPECT_NE(bytes.substr(0x188, 16), uuid_bytes(s.id)) << what << ": a fresh creation UUID";
            EXPECT_NE(bytes.substr(0x198, 16), uuid_bytes(s.id + 1000)) << what << ": a fresh modification UUID";
        }
        EXPECT_EQ(get64(bytes, 368), expected.size()) << what;
        EXPECT_EQ(get32(bytes, 376), MiB) << what;
        EXPECT_EQ(get32(bytes, 340), 512u) << what;
        EXPECT_EQ(get32(bytes, 344), 512 + ((4 * get32(bytes, 384) + 511) & ~511u)) << what;
        EXPECT_EQ(virtualbox_refusal(bytes), "") << what;
        EXPECT_EQ(inconsistency(bytes), "") << what;
        if (type == 1) {
            std::vector<uint32_t> map = map_of(bytes);
            std::vector<std::string> blocks = disk_blocks(bytes);
            for (size_t i = 0; i < map.size(); ++i)
                if (map[i] != FREE) {
                    EXPECT_NE(blocks[i], std::string(MiB, '\0')) << what << ": zero block " << i << " stored";
                }
        } else {
            EXPECT_EQ(bytes.size(), get32(bytes, 344) + static_cast<uint64_t>(get32(bytes, 384)) * MiB) << what;
        }
        EXPECT_TRUE(to_raw(clone, what) == expected) << what;
        EXPECT_TRUE(leftovers(dir_).empty()) << what;
        if (!find_program("qemu-img").empty()) {
            write_file(path("expected.raw"), expected);
            std::string out;
            EXPECT_EQ(shell("qemu-img check -f vdi " + clone, &out), 0) << what << out;
            EXPECT_EQ(shell("qemu-img compare -f vdi -F raw " + clone + " " + path("expected.raw"), &out), 0)
                << what << out;
            ::unlink(path("expected.raw").c_str());
        }
    }
};

// A chain of the given depth above a base, with every kind of entry.
std::vector<chain_image> random_chain(std::mt19937& rng, uint32_t diff_levels, bool fixed_base, bool snapshots_folder,
                                     uint32_t first_id, uint32_t* seed) {
    auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto data = [&](uint32_t zero_one_in) {
        return pick(zero_one_in) == 0 ? std::string(MiB, '\0') : pattern_block(MiB, (*seed)++);
    };
    std::vector<chain_image> chain(diff_levels + 1);
    uint32_t blocks = 2 + pick(4);
    for (uint32_t up = 0; up <= diff_levels; ++up) {  // from the base up to the child
        chain_image& s = chain[diff_levels - up];
        s.id = first_id + up;
        s.vbox_layout = pick(2) == 0;
        if (up == 0) {
            s.name = "base.vdi";
            s.type = fixed_base ? 2 : 1;
        } else {
            s.type = 4;
            s.name = (snapshots_folder ? "Snapshots/{" : "{") + uuid_text(uuid_bytes(s.id)) + "}.vdi";
            s.parent = s.id - 1;
            s.recorded = pick(4) == 0 ? 0 : s.parent + 1000;
            // Children as large as their parents, larger or smaller.
            blocks = std::max<uint32_t>(1, blocks + pick(4) - 1);
        }
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < blocks; ++i) {
            uint32_t roll = pick(20);
            if (up == 0 && fixed_base) s.map.push_back(i), order.push_back(i);
            else if (roll < (up == 0 ? 6u : 9u)) s.map.push_back(FREE);
            else if (roll < (up == 0 ? 9u : 12u)) s.map.push_back(ZERO);
            else s.map.push_back(static_cast<uint32_t>(order.size())), order.push_back(i);
        }
        // Places in an order of their own, not that of the disk blocks.
        if (!(up == 0 && fixed_base)) {
            std::shuffle(order.begin(), order.end(), rng);
            for (uint32_t k = 0; k < order.size(); ++k) s.map[order[k]] = k;
        }
        for (size_t k = 0; k < order.size(); ++k) s.places.push_back(data(5));
    }
    // A last block cut by the disk size, at times.
    if (pick(3) == 0) chain[0].disk_size = chain[0].map.size() * uint64_t{MiB} - 1000 - pick(MiB / 2);
    return chain;
}

TEST_F(Chain, GeneratedChainsReadAsTheirDisk) {
    std::mt19937 rng(21);
    std::vector<int> seen(CASES, 0);
    uint32_t seed = 1, id = 1;
    const char* types[] = {nullptr, "fixed", "dynamic"};
    int n = 0;
    for (uint32_t levels = 0; levels <= 4; ++levels) {
        for (int variant = 0; variant < 3; ++variant, ++n) {
            std::filesystem::remove_all(dir_);
            ::mkdir(dir_.c_str(), 0755);
            bool fixed_base = (n % 2) == 1;
            std::vector<chain_image> chain = random_chain(rng, levels, fixed_base, variant == 1, id, &seed);
            id += 10;
            const std::string child = write_chain(chain);
            const std::string expected = expected_disk(chain, &seen);
            std::string what = std::to_string(levels) + " levels, variant " + std::to_string(variant);
            EXPECT_TRUE(to_raw(child, what) == expected) << what;
            // Clone with and without a type word; without, the base's type.
            const char* type = types[n % 3];
            std::vector<std::string> words{"clone", child, path("clone.vdi")};
            if (type) words.push_back(type);
            result r = run_cmd(words);
            ASSERT_EQ(r.rc, 0) << what << r.err;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_NE(r.out.find("cloning finished\n"), std::string::npos) << what;
            bool fixed = type ? std::string(type) == "fixed" : fixed_base;
            check_clone(path("clone.vdi"), expected, fixed ? 2 : 1, chain, what);
            // The source chain is only read.
            for (const chain_image& s : chain) {
                std::string copy = path("again.vdi");
                write_chain_image(copy, s);
                EXPECT_TRUE(read_file(copy) == read_file(path(s.name))) << what << ": " << s.name << " changed";
                ::unlink(copy.c_str());
            }
        }
    }
    for (int c = 0; c < CASES; ++c) EXPECT_GT(seen[c], 0) << "case " << c << " never met";
}

// Every case of the lookup in one small chain, with the expected bytes
// written out: block size 256 KiB, so that clone reads through the chain
// instead of copying whole blocks.
TEST_F(Chain, EveryLookupCaseSmallBlocks) {
    const uint32_t bs = 256 * 1024;
    auto blk = [bs](uint32_t seed) { return pattern_block(bs, seed); };
    chain_image base{"base.vdi", 1, bs, false, 0, {1, 0, 2, FREE, ZERO}, {blk(1), blk(2), blk(3)}, 1, 0, 0};
    chain_image middle{"mid.vdi", 4, bs, true, 0, {FREE, ZERO, FREE, 0}, {blk(4)}, 2, 1, 1001};
    chain_image child{"child.vdi", 4, bs, false, 6ull * bs - 5, {FREE, FREE, 0, FREE, FREE, FREE}, {blk(5)}, 3, 2, 1002};
    const std::string path_child = write_chain({child, middle, base});
    std::string expected = blk(2)                     // free, free: the base's block
                           + std::string(bs, '\0')    // the middle's zero block over the base's data
                           + blk(5)                   // the child's own
                           + blk(4)                   // the middle's
                           + std::string(bs, '\0')    // past the middle's blocks_in_hdd
                           + std::string(bs, '\0');   // past every parent
    expected.resize(6ull * bs - 5);
    std::vector<int> seen(CASES, 0);
    ASSERT_TRUE(expected_disk({child, middle, base}, &seen) == expected);
    EXPECT_TRUE(to_raw(path_child, "to raw") == expected);
    ASSERT_EQ(run_cmd({"clone", path_child, path("clone.vdi")}).rc, 0);
    check_clone(path("clone.vdi"), expected, 1, {child, middle, base}, "small blocks");
}

// A snapshot over a base image that qemu made and wrote: its header,
// layout and identities are qemu's own.
TEST_F(Chain, SnapshotOfAQemuImage) {
    if (find_program("qemu-img").empty() || find_program("qemu-io").empty())
        GTEST_SKIP() << "qemu-img or qemu-io is not installed: skipped";
    std::string out;
    ASSERT_EQ(shell("qemu-img create -q -f vdi " + path("base.vdi") + " 6M", &out), 0) << out;
    ASSERT_EQ(shell("qemu-io -f vdi -c 'write -P 0x11 0 1M' -c 'write -P 0x22 1M 1M' -c 'write -P 0x33 5M 512K' " +
                        path("base.vdi"), &out), 0) << out;
    ASSERT_EQ(shell("qemu-img convert -f vdi -O raw " + path("base.vdi") + " " + path("base.raw"), &out), 0) << out;
    std::string expected = read_file(path("base.raw"));
    ASSERT_EQ(expected.size(), 6u * MiB);
    const std::string base = read_file(path("base.vdi"), 512);
    ::mkdir(path("Snapshots").c_str(), 0755);
    const std::string child = path("Snapshots/{child}.vdi");
    layout l;
    l.type = 4;
    l.blocks = 6;
    l.allocated = 2;
    write_image(child, l, {FREE, 1, FREE, ZERO, FREE, 0}, {pattern_block(MiB, 2), pattern_block(MiB, 3)});
    std::string bytes = read_file(child);
    bytes.replace(0x1A8, 16, base.substr(0x188, 16));  // its parent: the base
    bytes.replace(0x1B8, 16, base.substr(0x198, 16));  // as the base was when the snapshot was taken
    write_file(child, bytes);
    expected.replace(1 * MiB, MiB, pattern_block(MiB, 3));
    expected.replace(3 * MiB, MiB, std::string(MiB, '\0'));
    expected.replace(5 * MiB, MiB, pattern_block(MiB, 2));
    EXPECT_TRUE(to_raw(child, "qemu base") == expected);
    ASSERT_EQ(run_cmd({"clone", child, path("clone.vdi"), "fixed"}).rc, 0);
    check_clone(path("clone.vdi"), expected, 2, {}, "qemu base");
}

TEST_F(Chain, Refusals) {
    auto one = [](std::string name, uint32_t id, uint32_t parent, uint32_t recorded = 0) {
        chain_image s{std::move(name), parent ? 4u : 1u, MiB, false, 0, {0, FREE}, {pattern_block(MiB, id)}, id,
                     parent, recorded};
        return s;
    };
    chain_image other_size = one("base.vdi", 1, 0);
    other_size.block_size = MiB / 2;
    chain_image zero_parent = one("child.vdi", 2, 0);
    zero_parent.type = 4;
    chain_image damaged = one("base.vdi", 1, 0);
    const std::string parent_text = uuid_text(uuid_bytes(1));
    struct {
        const char* what;
        std::vector<chain_image> images;  // the first is the one converted
        std::string err;                 // @name: a file in the test's folder
        std::string or_err;              // the other order of two candidates
        bool damage;                     // base.vdi's map is cut off
    } cases[] = {
        {"no parent", {one("child.vdi", 2, 1)}, "@child.vdi: parent image {" + parent_text + "} not found beside it\n", "", false},
        {"type 4 without a parent UUID", {zero_parent},
         "@child.vdi: parent image {00000000-0000-0000-0000-000000000000} not found beside it\n", "", false},
        {"two candidates", {one("child.vdi", 2, 1), one("base.vdi", 1, 0), one("copy.vdi", 1, 0)},
         "@child.vdi: two images claim to be its parent: @base.vdi and @copy.vdi\n",
         "@child.vdi: two images claim to be its parent: @copy.vdi and @base.vdi\n", false},
        {"parent changed", {one("child.vdi", 2, 1, 9999), one("base.vdi", 1, 0)},
         "@child.vdi: its parent @base.vdi has changed since the snapshot was taken\n", "", false},
        {"its own parent", {one("child.vdi", 2, 2)}, "@child.vdi: its snapshot chain loops back to @child.vdi\n", "", false},
        {"a loop of two", {one("child.vdi", 2, 1), one("base.vdi", 1, 2)},
         "@base.vdi: its snapshot chain loops back to @child.vdi\n", "", false},
        {"another block size", {one("child.vdi", 2, 1), other_size},
         "@child.vdi: its parent @base.vdi has another block size\n", "", false},
        {"parent damaged", {one("child.vdi", 2, 1), damaged}, "@base.vdi: failed to read block map\n", "", true},
    };
    for (const auto& c : cases) {
        for (const char* command : {"converttoraw", "clone"}) {
            std::filesystem::remove_all(dir_);
            ::mkdir(dir_.c_str(), 0755);
            write_chain(c.images);
            if (c.damage) write_file(path("base.vdi"), read_file(path("base.vdi"), 512));
            std::string what = std::string(c.what) + " (" + command + ")";
            result r = run_cmd({command, path("child.vdi"), path("out.vdi")});
            EXPECT_EQ(r.rc, 20) << what;
            EXPECT_TRUE(r.err == named(c.err) || (!c.or_err.empty() && r.err == named(c.or_err))) << what << r.err;
            EXPECT_EQ(r.out, BANNER) << what;
            EXPECT_FALSE(file_exists(path("out.vdi"))) << what;
            EXPECT_TRUE(leftovers(dir_).empty()) << what;
            EXPECT_EQ(hook_open_files(), 0) << what;
            EXPECT_EQ(hook_live_allocations(), 0) << what;
        }
    }
    // A parent's modification UUID recorded as zero is not checked.
    std::filesystem::remove_all(dir_);
    ::mkdir(dir_.c_str(), 0755);
    write_chain({one("child.vdi", 2, 1, 0), one("base.vdi", 1, 0)});
    EXPECT_EQ(run_cmd({"converttoraw", path("child.vdi"), path("out.raw")}).rc, 0);
}

// 256 parents are read; one more is refused. Each parent lies in the
// Snapshots folder of its child's folder.
TEST_F(Chain, DepthLimit) {
    auto level = [](uint32_t k, uint32_t top) {
        std::string folder;
        for (uint32_t d = 0; d < k; ++d) folder += "Snapshots/";
        chain_image s{folder + "c" + std::to_string(k) + ".vdi", k == top ? 1u : 4u, MiB, false, 0, {FREE}, {}, 5000 - k,
                     k == top ? 0 : 5000 - k - 1, 0};
        if (k == top) s.map = {0}, s.places = {pattern_block(MiB, 3)};
        return s;
    };
    for (uint32_t top : {256u, 257u}) {
        std::filesystem::remove_all(dir_);
        ::mkdir(dir_.c_str(), 0755);
        std::vector<chain_image> chain;
        for (uint32_t k = 0; k <= top; ++k) chain.push_back(level(k, top));
        write_chain(chain);
        result r = run_cmd({"converttoraw", path("c0.vdi"), path("out.raw")});
        if (top == 256) {
            EXPECT_EQ(r.rc, 0) << r.err;
            EXPECT_TRUE(read_file(path("out.raw")) == pattern_block(MiB, 3));
        } else {
            EXPECT_EQ(r.rc, 20);
            EXPECT_EQ(r.err, path("c0.vdi") + ": its snapshot chain is more than 256 images deep\n");
            EXPECT_FALSE(file_exists(path("out.raw")));
        }
    }
}

// What clone refuses before it writes anything, as convertfromraw does;
// and converttoraw, too, writes over no image of the chain.
TEST_F(Chain, CloneRefusals) {
    chain_image base{"base.vdi", 1, MiB, false, 0, {0, FREE}, {pattern_block(MiB, 1)}, 1, 0, 0};
    chain_image child{"child.vdi", 4, MiB, false, 0, {FREE, 0}, {pattern_block(MiB, 2)}, 2, 1, 1001};
    const std::string text = "shopping list\n";
    struct {
        const char* what;
        std::vector<std::string> words;
        std::string err;
        bool usage;
    } cases[] = {
        {"no target", {"clone", "@child.vdi"}, "", true},
        {"too many words", {"clone", "@child.vdi", "@new.vdi", "fixed", "x"}, "", true},
        {"unknown type word", {"clone", "@child.vdi", "@new.vdi", "sparse"}, "", true},
        {"its own source", {"clone", "@child.vdi", "@child.vdi"}, "@child.vdi: input and output are the same file\n", false},
        {"the parent as target", {"clone", "@child.vdi", "@base.vdi"}, "@base.vdi: input and output are the same file\n", false},
        {"the parent by another name", {"clone", "@child.vdi", "@link.vdi"},
         "@link.vdi: input and output are the same file\n", false},
        {"a document at the target", {"clone", "@child.vdi", "@notes.txt"},
         "@notes.txt: exists and is not a vdi image; not replaced\n", false},
        {"a folder at the target", {"clone", "@child.vdi", "@dir"}, "@dir: exists and is not a vdi image; not replaced\n", false},
        {"a missing source", {"clone", "@missing.vdi", "@new.vdi"}, "@missing.vdi: No such file or directory\n", false},
        {"converttoraw over the parent", {"converttoraw", "@child.vdi", "@link.vdi"},
         "@link.vdi: input and output are the same file\n", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_);
        ::mkdir(dir_.c_str(), 0755);
        write_chain({child, base});
        ::link(path("base.vdi").c_str(), path("link.vdi").c_str());
        write_file(path("notes.txt"), text);
        ::mkdir(path("dir").c_str(), 0755);
        const std::string before_base = read_file(path("base.vdi")), before_child = read_file(path("child.vdi"));
        hook_reset();
        result r = run_cmd(named(c.words));
        EXPECT_EQ(r.rc, 20) << c.what;
        EXPECT_EQ(r.err, named(c.err)) << c.what;
        if (c.usage) {
            EXPECT_EQ(r.out, std::string(BANNER) + USAGE) << c.what;
        }
        EXPECT_TRUE(read_file(path("base.vdi")) == before_base) << c.what;
        EXPECT_TRUE(read_file(path("child.vdi")) == before_child) << c.what;
        EXPECT_EQ(read_file(path("notes.txt")), text) << c.what;
        EXPECT_FALSE(file_exists(path("new.vdi"))) << c.what;
        EXPECT_TRUE(leftovers(dir_).empty()) << c.what;
        EXPECT_EQ(hook_calls(CALL_WRITE), 0u) << c.what;
    }
}

class CloneInterrupted : public Chain {
protected:
    void SetUp() override {
        Chain::SetUp();
        base_ = {"base.vdi", 2, MiB, true, 0, {0, 1, 2, 3, 4}, {pattern_block(MiB, 1), std::string(MiB, '\0'),
                 pattern_block(MiB, 2), pattern_block(MiB, 3), pattern_block(MiB, 4)}, 1, 0, 0};
        child_ = {"Snapshots/child.vdi", 4, MiB, false, 5ull * MiB - 7, {FREE, 1, ZERO, 0, FREE},
                  {pattern_block(MiB, 5), pattern_block(MiB, 6)}, 2, 1, 1001};
        source_ = write_chain({child_, base_});
        std::vector<int> seen(CASES, 0);
        expected_ = expected_disk({child_, base_}, &seen);
        // An image that lies at the target before the run.
        layout l;
        l.blocks = 2;
        l.allocated = 1;
        write_image(path("keep.vdi"), l, {FREE, 0}, {pattern_block(MiB, 9)});
        kept_ = read_file(path("keep.vdi"));
    }
    // With a target that was empty or held an image: what a stopped run
    // leaves there is what was there, or the whole clone.
    void start(bool existing) {
        ::unlink(target().c_str());
        if (existing) write_file(target(), kept_);
        hook_reset();
    }
    void check_after(bool existing, const result& r, const std::string& what) {
        EXPECT_EQ(hook_open_files(), 0) << what;
        EXPECT_EQ(hook_live_allocations(), 0) << what;
        EXPECT_TRUE(leftovers(dir_).empty()) << what << ": temporary file left";
        EXPECT_EQ(r.err.find(".imgsmith-tmp"), std::string::npos) << what << r.err;
        std::string now = read_file(target());
        bool as_before = existing ? now == kept_ : !file_exists(target());
        if (r.rc == 0 || !as_before) {
            // Only a whole clone may take the name.
            hook_reset();
            ASSERT_EQ(virtualbox_refusal(now), "") << what;
            ASSERT_EQ(inconsistency(now), "") << what;
            EXPECT_TRUE(to_raw(target(), what) == expected_) << what;
        }
        // A rerun finishes the job.
        hook_reset();
        result again = run_cmd({"clone", source_, target()});
        ASSERT_EQ(again.rc, 0) << what << again.err;
        EXPECT_TRUE(to_raw(target(), what) == expected_) << what;
    }
    std::string target() { return path("new.vdi"); }
    chain_image base_, child_;
    std::string source_, expected_, kept_;
};

TEST_F(CloneInterrupted, BreakAtEveryPoll) {
    for (bool existing : {false, true}) {
        for (uint32_t poll = 1; poll <= 5; ++poll) {
            start(existing);
            hook_break_at_poll(poll);
            result r = run_cmd({"clone", source_, target()});
            std::string what = "poll " + std::to_string(poll) + (existing ? " over an image" : "");
            EXPECT_EQ(r.rc, 20) << what;
            EXPECT_EQ(r.err, "imgsmith: interrupted\n") << what;
            check_after(existing, r, what);
        }
    }
}

TEST_F(CloneInterrupted, EveryCallFailingInTurn) {
    start(true);
    ASSERT_EQ(run_cmd({"clone", source_, target()}).rc, 0);
    uint32_t counts[CALL_KINDS];
    for (int k = 0; k < CALL_KINDS; ++k) counts[k] = hook_calls(static_cast<os_call>(k));
    ASSERT_GE(counts[CALL_RENAME], 1u);
    ASSERT_GE(counts[CALL_SYNC], 2u);  // the file, then its folder
    for (bool existing : {false, true}) {
        for (os_call kind : {CALL_OPEN, CALL_READ, CALL_WRITE, CALL_SETSIZE, CALL_SYNC, CALL_RENAME, CALL_COPY,
                             CALL_ALLOC, CALL_LOCK, CALL_RANDOM}) {
            for (uint32_t nth = 1; nth <= counts[kind]; ++nth) {
                start(existing);
                hook_fail_call(kind, nth, kind == CALL_ALLOC ? ENOMEM : kind == CALL_WRITE ? ENOSPC : EIO);
                result r = run_cmd({"clone", source_, target()});
                std::string what = "call kind " + std::to_string(kind) + " #" + std::to_string(nth) +
                                   (existing ? " over an image" : "");
                if (r.rc != 0) {
                    size_t lines = std::count(r.err.begin(), r.err.end(), '\n');
                    EXPECT_GE(lines, 1u) << what;
                    EXPECT_LE(lines, 2u) << what << r.err;
                }
                check_after(existing, r, what);
            }
        }
    }
}

// A leftover of a stopped run is removed; one another run still writes is
// not, and neither is an image in use at the target.
TEST_F(CloneInterrupted, LeftoversAndImagesInUse) {
    const std::string temporary = target() + ".imgsmith-tmp";
    write_file(temporary, "half a clone");
    start(false);
    result r = run_cmd({"clone", source_, target()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(file_exists(temporary));
    EXPECT_TRUE(to_raw(target(), "after a leftover") == expected_);

    for (bool hold_temporary : {true, false}) {
        start(true);
        if (hold_temporary) write_file(temporary, "being written");
        const std::string held = hold_temporary ? temporary : target();
        const std::string held_bytes = read_file(held);
        // A write lock as our own writers take it, or a shared one on a
        // byte as qemu takes it, by another open file description.
        int fd = ::open(held.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = hold_temporary ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = hold_temporary ? 0 : 100;
        lock.l_len = hold_temporary ? 0 : 1;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
        r = run_cmd({"clone", source_, target()});
        ::close(fd);
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.err, target() + ": image is in use by another program\n");
        EXPECT_TRUE(read_file(held) == held_bytes);
        EXPECT_TRUE(read_file(target()) == kept_);
        ::unlink(temporary.c_str());
    }
}

// Every change is made to the temporary file, which is synced after the
// last of them (then renamed): the image at the name is never written.
TEST_F(CloneInterrupted, WritesOnlyTheTemporaryFile) {
    start(true);
    std::vector<os_change> journal;
    hook_journal(&journal);
    result r = run_cmd({"clone", source_, target()});
    hook_journal(nullptr);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_FALSE(journal.empty());
    // The folder is synced last, after the rename; before it, only the
    // temporary file is written, and it is synced after its last change.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal.back().kind, os_change::SYNC);
    EXPECT_EQ(journal.back().name, dir_);
    journal.pop_back();
    for (const os_change& c : journal) EXPECT_EQ(c.name, target() + ".imgsmith-tmp");
    EXPECT_EQ(journal.back().kind, os_change::SYNC);
    EXPECT_TRUE(to_raw(target(), "journal") == expected_);
}

// A fixed clone is given its space, or fails and leaves nothing behind.
TEST_F(CloneInterrupted, FixedCloneNeedsItsSpace) {
    std::string mnt = path("mnt"), why;
    if (!mount_small_tmpfs(mnt, &why)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
    undo unmount{"umount " + mnt};
    result r = run_cmd({"clone", source_, mnt + "/f.vdi"});  // the base is fixed: 5 MiB
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, mnt + "/f.vdi: No space left on device\n" + mnt + "/f.vdi: failed to allocate disk space for vdi file\n");
    EXPECT_TRUE(std::filesystem::is_empty(mnt));
    // A dynamic clone stores only its data, here 4 MiB: more than there is.
    r = run_cmd({"clone", source_, mnt + "/d.vdi", "dynamic"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_TRUE(std::filesystem::is_empty(mnt));
}

}  // namespace
