// Reading the guest's disk through an image, a chain or a raw file.
#include "helpers.h"

#include "engine/disk_source.h"
#include "image/raw.h"
#include "image/vdi.h"

namespace {

using namespace t;

constexpr uint32_t BS = 4096;

class DiskSource : public scratch {};

// Reads the whole disk in pieces of an awkward length, so that pieces
// straddle blocks and the disk's end.
std::string read_all(disk_source* disk, uint64_t length) {
    std::string out(length, '\0');
    for (uint64_t at = 0; at < length;) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(3000, length - at));
        EXPECT_EQ(read_disk(disk, at, reinterpret_cast<uint8_t*>(out.data() + at), piece), 1);
        at += piece;
    }
    return out;
}

// The name must outlive the handle, which keeps a pointer to it.
vdi_handle* open_read(const std::string& name) {
    vdi_handle* h = open_vdi(name.c_str(), MODE_READONLY);
    EXPECT_NE(h, nullptr);
    if (h) {
        EXPECT_EQ(read_header(h), 1);
        EXPECT_EQ(read_block_map(h), 1);
    }
    return h;
}

TEST_F(DiskSource, ChainLookups) {
    // Child: stored, free, zero, free, stored; parent: stored everywhere it
    // has blocks (3 of them): block 1 comes from the parent, block 2 is a
    // zero block in the child, block 3 lies past the parent's end.
    layout child;
    child.blocks = 5;
    child.block_size = BS;
    child.allocated = 2;
    child.disk_size = 5ull * BS - 100;  // the last block is cut
    write_image(path("child.vdi"), child, {1, FREE, ZERO, FREE, 0},
                {pattern_block(BS, 10), pattern_block(BS, 11)});
    layout parent;
    parent.blocks = 3;
    parent.block_size = BS;
    parent.allocated = 3;
    write_image(path("parent.vdi"), parent, {2, 0, 1},
                {pattern_block(BS, 20), pattern_block(BS, 21), pattern_block(BS, 22)});
    const std::string names[2] = {path("child.vdi"), path("parent.vdi")};
    vdi_handle* images[2] = {open_read(names[0]), open_read(names[1])};
    ASSERT_TRUE(images[0] && images[1]);
    disk_source disk;
    disk_of_chain(&disk, images, 2);
    EXPECT_EQ(disk.size, 5ull * BS - 100);
    EXPECT_EQ(disk_blocks(&disk), 5u);
    std::string expected = pattern_block(BS, 11) + pattern_block(BS, 20) + std::string(BS, '\0') +
                           std::string(BS, '\0') + pattern_block(BS, 10);
    expected.resize(5 * BS - 100);
    expected += std::string(200, '\0');  // past the disk's end: zeros
    EXPECT_EQ(read_all(&disk, 5 * BS + 100), expected);
    // One image alone: block 1 is free and reads zeros.
    disk_of_image(&disk, images[0]);
    std::string alone = read_all(&disk, 2 * BS);
    EXPECT_EQ(alone.substr(BS), std::string(BS, '\0'));
    close_vdi(images[0]);
    close_vdi(images[1]);
}

TEST_F(DiskSource, RawFileAndReadFailures) {
    write_file(path("disk.raw"), pattern_block(MiB, 1) + "tail");
    const std::string name = path("disk.raw");  // the handle keeps a pointer to it
    raw_handle* raw = open_raw(name.c_str(), MODE_READONLY);
    ASSERT_NE(raw, nullptr);
    disk_source disk;
    disk_of_raw(&disk, raw, MiB + 4);
    EXPECT_EQ(disk_blocks(&disk), 2u);
    EXPECT_EQ(read_all(&disk, MiB + 10), pattern_block(MiB, 1) + "tail" + std::string(6, '\0'));
    // A raw file shorter than the size given: a read failure naming it.
    disk_of_raw(&disk, raw, MiB + 100);
    os_capture capture;
    hook_capture(&capture);
    uint8_t buffer[100];
    EXPECT_EQ(read_disk(&disk, MiB, buffer, 100), 0);
    hook_capture(nullptr);
    EXPECT_EQ(capture.err, path("disk.raw") + ": failed to read block 1\n");
    close_raw(raw);
}

}  // namespace
