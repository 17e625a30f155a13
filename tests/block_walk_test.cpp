// The block walk: each block's length cut by the disk's size, the zero test
// and the copies on their fallback paths, and the reports naming the right
// file and block.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "commands/common.h"
#include "engine/block_walk.h"
#include "engine/disk_source.h"
#include "engine/passes.h"
#include "helpers.h"
#include "image/blocks.h"
#include "image/new_image.h"
#include "image/raw.h"
#include "image/vdi.h"

namespace {

using namespace t;

constexpr uint32_t BS = 4096;

class BlockWalk : public scratch {
protected:
    // A folder on another file system (tmpfs), where the kernel refuses
    // copies from or to the scratch folder and the copies fall back to
    // reading and writing; empty where there is none.
    std::string other_dir() {
        if (!other_.empty()) return other_;
        std::vector<char> name{'/', 'd', 'e', 'v', '/', 's', 'h', 'm', '/', 'w', 'a', 'l', 'k', '-',
                               'X', 'X', 'X', 'X', 'X', 'X', '\0'};
        if (mkdtemp(name.data())) other_ = name.data();
        return other_;
    }
    void TearDown() override {
        if (!other_.empty()) shell("rm -rf " + other_);
        scratch::TearDown();
    }
    std::string other_;
};

struct seen_step {
    int64_t position;
    uint32_t length;
    uint32_t held;
    bool operator==(const seen_step&) const = default;
};

std::vector<seen_step> walk_all(disk_source* disk, uint32_t blocks, std::string* progress) {
    std::vector<uint8_t> buffer(disk->block_size);
    block_walk walk;
    start_walk(&walk, disk, "walking", blocks, buffer.data());
    std::vector<seen_step> steps;
    os_capture capture;
    hook_capture(&capture);
    walk_step step;
    while (walk_next(&walk, &step)) steps.push_back({step.position, step.length, step.at.held});
    hook_capture(nullptr);
    EXPECT_FALSE(walk.failed);
    *progress = capture.all;
    return steps;
}

TEST_F(BlockWalk, StepsAreCutByTheDiskSize) {
    constexpr uint32_t I = HELD_IN_IMAGE, Z = HELD_ZEROS;
    struct {
        const char* what;
        uint64_t disk_size;
        std::vector<uint32_t> map;
        std::vector<seen_step> steps;
    } cases[] = {
        {"whole blocks", 2 * BS, {0, FREE}, {{0, BS, I}, {BS, BS, Z}}},
        {"last block cut", BS + 100, {FREE, 0}, {{0, BS, Z}, {BS, 100, I}}},
        {"disk ends before the last blocks", BS, {0, 1, ZERO}, {{0, BS, I}, {BS, 0, I}, {BS, 0, Z}}},
        {"disk beyond the blocks", 3 * BS, {0}, {{0, BS, I}}},
    };
    for (const auto& c : cases) {
        layout l;
        l.blocks = static_cast<uint32_t>(c.map.size());
        l.block_size = BS;
        l.allocated = 2;
        l.disk_size = c.disk_size;
        write_image(path("a.vdi"), l, c.map, {pattern_block(BS, 1), pattern_block(BS, 2)});
        const std::string name = path("a.vdi");
        vdi_guard image(open_vdi(name.c_str(), MODE_READONLY));
        ASSERT_TRUE(image.held && read_header(image.held) && read_block_map(image.held));
        disk_source disk;
        disk_of_image(&disk, image.held);
        std::string progress;
        EXPECT_EQ(walk_all(&disk, l.blocks, &progress), c.steps) << c.what;
        EXPECT_TRUE(progress.ends_with("\rwalking 100%\n")) << c.what << progress;
    }
}

// Positions past 4 GiB, and a raw disk whose last block is cut.
TEST_F(BlockWalk, LargeAndRawDisks) {
    const std::string name = path("disk.raw");
    ASSERT_EQ(shell("truncate -s " + std::to_string(5000ull * MiB - 1) + " " + name), 0);
    raw_guard raw(open_raw(name.c_str(), MODE_READONLY));
    ASSERT_NE(raw.held, nullptr);
    disk_source disk;
    disk_of_raw(&disk, raw.held, 5000ull * MiB - 1);
    std::string progress;
    std::vector<seen_step> steps = walk_all(&disk, disk_blocks(&disk), &progress);
    ASSERT_EQ(steps.size(), 5000u);
    EXPECT_EQ(steps[4096], (seen_step{4096ll * MiB, MiB, HELD_IN_RAW}));
    EXPECT_EQ(steps[4999], (seen_step{4999ll * MiB, MiB - 1, HELD_IN_RAW}));
}

// A file that cannot be mapped (a character device) is read instead.
TEST_F(BlockWalk, ZeroTestReadsWhatCannotBeMapped) {
    std::vector<uint8_t> buffer(BS, 0xAA);
    os_file* zero = Open("/dev/zero", MODE_READONLY);
    ASSERT_NE(zero, nullptr);
    block_span span{zero, "/dev/zero", 0, BS, 3};
    bool is_zero = false, loaded = false;
    EXPECT_EQ(test_span_zero(&span, buffer.data(), &is_zero, &loaded), 1);
    EXPECT_TRUE(is_zero && loaded);
    EXPECT_EQ(buffer, std::vector<uint8_t>(BS, 0));
    Close(zero);

    os_file* random = Open("/dev/urandom", MODE_READONLY);
    ASSERT_NE(random, nullptr);
    span = {random, "/dev/urandom", 0, BS, 3};
    is_zero = loaded = false;
    EXPECT_EQ(test_span_zero(&span, buffer.data(), &is_zero, &loaded), 1);
    EXPECT_TRUE(!is_zero && loaded);
    Close(random);
}

// Copies from and to spans of every relation of lengths, inside the
// kernel and through the buffer (across file systems), and a source cut
// short in the part not copied, which must fail either way.
TEST_F(BlockWalk, CopiesAndTheirFallback) {
    const std::string source = pattern_block(BS, 5);
    struct {
        const char* what;
        uint32_t from_length, to_length;
        size_t file_length;  // of the source file
        std::string expected;  // the target's bytes; empty: the copy fails
    } cases[] = {
        {"same length", BS, BS, BS, source},
        {"short source padded", 100, BS, BS, source.substr(0, 100) + std::string(BS - 100, '\0')},
        {"long source cut", BS, 100, BS, source.substr(0, 100)},
        {"long source cut short in its file", BS, 100, BS - 1, ""},
        {"source cut short", BS, BS, BS - 1, ""},
    };
    std::vector<std::string> folders{dir_};
    if (!other_dir().empty()) folders.push_back(other_dir());
    for (const std::string& folder : folders) {
        for (const auto& c : cases) {
            std::string what = std::string(c.what) + (folder == dir_ ? "" : ", across file systems");
            write_file(path("from"), source.substr(0, c.file_length));
            write_file(folder + "/to", std::string(BS, 'x'));
            const std::string from_name = path("from"), to_name = folder + "/to";
            os_file* from = Open(from_name.c_str(), MODE_READONLY);
            os_file* to = Open(to_name.c_str(), MODE_OLDFILE);
            ASSERT_TRUE(from && to);
            block_span from_span{from, from_name.c_str(), 0, c.from_length, 7};
            block_span to_span{to, to_name.c_str(), 0, c.to_length, 9};
            std::vector<uint8_t> buffer(BS, 0xAA);  // no zeros to pad with by chance
            os_capture capture;
            hook_capture(&capture);
            int copied = copy_span(&from_span, &to_span, buffer.data());
            hook_capture(nullptr);
            Close(from);
            Close(to);
            if (c.expected.empty()) {
                EXPECT_EQ(copied, 0) << what;
                EXPECT_EQ(capture.err, from_name + ": failed to read block 7\n") << what;
                continue;
            }
            EXPECT_EQ(copied, 1) << what << capture.err;
            std::string expected = c.expected + std::string(BS, 'x').substr(c.expected.size());
            EXPECT_TRUE(read_file(to_name) == expected) << what;
        }
    }
    // A copy the system fails is a failed write of the target.
    write_file(path("from"), source);
    write_file(path("to"), "");
    const std::string from_name = path("from"), to_name = path("to");
    os_file* from = Open(from_name.c_str(), MODE_READONLY);
    os_file* to = Open(to_name.c_str(), MODE_OLDFILE);
    block_span from_span{from, from_name.c_str(), 0, BS, 7};
    block_span to_span{to, to_name.c_str(), 0, BS, 9};
    std::vector<uint8_t> buffer(BS);
    hook_fail_call(CALL_COPY, 1, ENOSPC);
    os_capture capture;
    hook_capture(&capture);
    EXPECT_EQ(copy_span(&from_span, &to_span, buffer.data()), 0);
    hook_capture(nullptr);
    EXPECT_EQ(capture.err, to_name + ": No space left on device\n" + to_name + ": failed to write block 9\n");
    Close(from);
    Close(to);
}

// Conversions where the kernel cannot copy (across file systems) give the
// same bytes as where it can, the last block cut by the disk's size too.
TEST_F(BlockWalk, ConversionsAcrossFileSystems) {
    if (other_dir().empty()) GTEST_SKIP() << "no folder on another file system (/dev/shm) here";
    const std::string other = other_dir();
    std::string raw = pattern_block(MiB, 1) + std::string(MiB, '\0') + pattern_block(MiB / 2 + 3, 2);
    write_file(path("in.raw"), raw);
    for (const char* type : {"fixed", "dynamic"}) {
        ASSERT_EQ(run_cmd({"convertfromraw", path("same.vdi"), path("in.raw"), type}).rc, 0);
        result r = run_cmd({"convertfromraw", other + "/a.vdi", path("in.raw"), type});
        ASSERT_EQ(r.rc, 0) << type << r.err;
        const std::string across = without_identity(read_file(other + "/a.vdi"));
        EXPECT_TRUE(across == without_identity(read_file(path("same.vdi")))) << type;
        r = run_cmd({"converttoraw", other + "/a.vdi", path("out.raw")});
        ASSERT_EQ(r.rc, 0) << type << r.err;
        EXPECT_TRUE(read_file(path("out.raw")) == raw) << type;
        r = run_cmd({"converttoraw", path("same.vdi"), other + "/out.raw"});
        ASSERT_EQ(r.rc, 0) << type << r.err;
        EXPECT_TRUE(read_file(other + "/out.raw") == raw) << type;
    }
}

// A snapshot chain copied into a new image (as a clone does): each block
// from the image of the chain that holds it, zeros where none does.
TEST_F(BlockWalk, ChainIntoNewImage) {
    layout child;
    child.blocks = 4;
    child.block_size = MiB;
    child.allocated = 2;
    child.disk_size = 4ull * MiB - 5;
    write_image(path("child.vdi"), child, {1, FREE, ZERO, 0}, {pattern_block(MiB, 1), pattern_block(MiB, 2)});
    layout parent = child;
    parent.allocated = 3;
    write_image(path("parent.vdi"), parent, {0, 1, 2, FREE},
                {pattern_block(MiB, 3), pattern_block(MiB, 4), pattern_block(MiB, 5)});
    const std::string names[2] = {path("child.vdi"), path("parent.vdi")};
    vdi_guard child_image(open_vdi(names[0].c_str(), MODE_READONLY));
    vdi_guard parent_image(open_vdi(names[1].c_str(), MODE_READONLY));
    for (vdi_handle* h : {child_image.held, parent_image.held}) {
        ASSERT_TRUE(h && read_header(h) && read_block_map(h));
    }
    vdi_handle* chain[2] = {child_image.held, parent_image.held};
    disk_source disk;
    disk_of_chain(&disk, chain, 2);
    // Block 2 is a zero block in the child, hiding the parent's; block 3 is
    // cut by the disk's size: the bytes the child keeps past the disk's end
    // are not the disk's, and the new image has zeros there.
    std::string last = pattern_block(MiB, 1);
    last.replace(MiB - 5, 5, 5, '\0');
    const std::string expected =
        pattern_block(MiB, 2) + pattern_block(MiB, 4) + std::string(MiB, '\0') + last;
    for (uint32_t type : {IMAGE_TYPE_DYNAMIC, IMAGE_TYPE_FIXED}) {
        const std::string name = path("new.vdi");
        uint8_t uuids[2 * UUID_BYTES];
        for (uint8_t& b : uuids) b = 0x5a;  // any identity but none
        vdi_guard image(open_vdi(name.c_str(), MODE_NEWFILE));
        ASSERT_NE(image.held, nullptr);
        init_new_header(image.held, 4, type, disk.size, type == IMAGE_TYPE_FIXED ? 4 : 0, uuids);
        ASSERT_TRUE(write_new_image(image.held, type == IMAGE_TYPE_FIXED));
        std::vector<uint8_t> buffer(MiB);
        os_capture capture;
        hook_capture(&capture);
        EXPECT_EQ(copy_disk_to_image(&disk, image.held, "cloning", buffer.data()), 1) << type;
        hook_capture(nullptr);
        ASSERT_EQ(close_vdi(image.take()), 1);
        std::string made = read_file(name);
        std::string content;
        for (const std::string& b : disk_blocks(made)) content += b;
        EXPECT_TRUE(content == expected) << type;
        EXPECT_EQ(inconsistency(made), "") << type;
        if (type == IMAGE_TYPE_DYNAMIC) {
            EXPECT_EQ(map_of(made), (std::vector<uint32_t>{0, 1, FREE, 2})) << type;
        }
    }
}

}  // namespace
