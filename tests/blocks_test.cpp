// Block map and block I/O against small images.
#include <cerrno>

#include "console/progress.h"
#include "engine/block_walk.h"
#include "helpers.h"
#include "image/blocks.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

using namespace t;

// Fixture for tests that build small images in the scratch folder and open them directly. The map
// is not read by open(); each test calls read_block_map itself, and some first call
// validate_image.
class Blocks : public scratch {
protected:
    // Opens the image and reads header and map; the name outlives the handle.
    vdi_handle* open(const std::string& file, int32_t mode = MODE_OLDFILE) {
        name_ = path(file);
        vdi_handle* h = open_vdi(name_.c_str(), mode);
        EXPECT_NE(h, nullptr);
        if (h) {
            EXPECT_TRUE(read_header(h));
        }
        return h;
    }
    // Path of the image last opened through open(), kept alive so that expected error texts can be
    // built as name_ + ": ...". Each call to open() replaces it.
    std::string name_;
};

TEST_F(Blocks, ReadAndWriteThroughTheMap) {
    layout l;
    l.blocks = 3;
    l.block_size = 4096;
    l.allocated = 2;
    // Map {1, FREE, 0} puts disk block 0 in place 1 (pattern 11) and disk block 2 in place 0
    // (pattern 10), so reads below must go through the map and not by disk position.
    write_image(path("a.vdi"), l, {1, FREE, 0}, {pattern_block(4096, 10), pattern_block(4096, 11)});
    vdi_handle* h = open("a.vdi");
    ASSERT_TRUE(read_block_map(h));
    EXPECT_EQ(get_map_entry(h->block_map, 0), 1u);
    EXPECT_EQ(get_map_entry(h->block_map, 1), FREE);
    std::string buf(4096, '\0');
    auto* b = reinterpret_cast<uint8_t*>(buf.data());
    ASSERT_TRUE(read_block(h, b, 0));
    EXPECT_EQ(buf, pattern_block(4096, 11));
    ASSERT_TRUE(read_block(h, b, 2));
    EXPECT_EQ(buf, pattern_block(4096, 10));
    std::string other = pattern_block(4096, 12);
    // Writing disk block 0 lands in place 1; disk_blocks on the closed file then shows the new
    // pattern as disk block 0.
    ASSERT_TRUE(write_block(h, reinterpret_cast<const uint8_t*>(other.data()), 0));
    close_vdi(h);
    EXPECT_EQ(disk_blocks(read_file(path("a.vdi")))[0], other);
}

TEST_F(Blocks, MapWithoutAllocationIsAllFree) {
    layout l;
    l.blocks = 3;
    write_file(path("a.vdi"), make_header(l) + std::string(512, 'x'));
    vdi_handle* h = open("a.vdi");
    // With no blocks allocated, all three entries are written as FREE: 3 entries of 4 bytes give
    // the 12 bytes of 0xFF checked below, at offset 512 right after the header.
    ASSERT_TRUE(write_block_map(h));
    close_vdi(h);
    std::string img = read_file(path("a.vdi"));
    EXPECT_EQ(img.substr(512, 12), std::string(12, '\xFF'));
    EXPECT_EQ(img.substr(524), std::string(500, 'x'));  // past the map: untouched
}

TEST_F(Blocks, MapFailures) {
    layout l;
    l.blocks = 300;
    std::string header = make_header(l);
    struct {
        const char* what;
        std::string bytes;
        uint32_t blocks;
    } cases[] = {
        {"map cut short", header + std::string(1000, '\xFF'), 300},
        {"map beyond 4 GiB of entries", header + std::string(1200, '\xFF'), 0x40000000},
        {"largest count", header + std::string(1200, '\xFF'), 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        std::string bytes = c.bytes;
        // Offset 384 holds the header's block count, patched here after make_header was built for
        // 300 blocks.
        put32(bytes, 384, c.blocks);
        write_file(path("a.vdi"), bytes);
        vdi_handle* h = open("a.vdi");
        os_capture cap;
        hook_capture(&cap);
        // Either check may refuse; the same error line is expected whichever one does. 300 entries
        // need 1200 map bytes and only 1000 are present; 0x40000000 entries need 4 GiB; 0xFFFFFFFF
        // entries need 4 bytes short of 16 GiB.
        EXPECT_FALSE(validate_image(h, CHECK_BLOCKS) && read_block_map(h)) << c.what;
        hook_capture(nullptr);
        EXPECT_EQ(cap.err, name_ + ": failed to read block map\n") << c.what;
        close_vdi(h);
    }
    // No allocation may be left behind by any of the refused reads.
    EXPECT_EQ(hook_live_allocations(), 0);
}

TEST_F(Blocks, ReadPastTheEndClosesTheProgressLine) {
    layout l;
    l.blocks = 2;
    l.block_size = 4096;
    std::string img = make_header(l);
    img.resize(1024);
    put32(img, 512, 0);
    put32(img, 516, 1);
    // The map sits at 512 and the data at 1024. Place 0 is whole, while place 1 holds only 100 of
    // its 4096 bytes, so reading disk block 1 must fail.
    img += pattern_block(4096, 1) + std::string(100, 'y');  // place 1 is cut short
    write_file(path("a.vdi"), img);
    vdi_handle* h = open("a.vdi");
    ASSERT_TRUE(read_block_map(h));
    std::string buf(4096, '\0');
    os_capture c;
    hook_capture(&c);
    // Leaves an unfinished line "\rconverting 50%" (1 of 2). The error report must end that line
    // first, which is the '\n' expected before the file name.
    display_progress("converting", 1, 2);
    EXPECT_FALSE(read_block(h, reinterpret_cast<uint8_t*>(buf.data()), 1));
    hook_capture(nullptr);
    EXPECT_EQ(c.all, "\rconverting 50%\n" + name_ + ": failed to read block 1\n");
    close_vdi(h);
}

TEST_F(Blocks, FarEntryFailsCleanly) {
    // 0xFFFFFFFE is a place like any other: far beyond the end of the file.
    layout l;
    l.blocks = 1;
    write_image(path("a.vdi"), l, {0xFFFFFFFE}, {});
    vdi_handle* h = open("a.vdi");
    ASSERT_TRUE(read_block_map(h));
    std::string buf(MiB, '\0');
    os_capture c;
    hook_capture(&c);
    EXPECT_FALSE(read_block(h, reinterpret_cast<uint8_t*>(buf.data()), 0));
    hook_capture(nullptr);
    EXPECT_EQ(c.err, name_ + ": failed to read block 0\n");
    close_vdi(h);
}

TEST_F(Blocks, PlaceBeyondFourGiB) {
    // Data block 4096 at 1 MiB blocks with offset_data 4608 lies at 4294971904.
    layout l;
    l.blocks = 1024;
    l.allocated = 1;
    write_image(path("a.vdi"), l, std::vector<uint32_t>(1024, FREE), {});
    {
        // Entry 0 is patched in place to 4096, because write_image got an all-FREE map and no
        // places to write.
        std::string map(4, '\0');
        put32(map, 0, 4096);
        FILE* f = std::fopen(path("a.vdi").c_str(), "r+b");
        std::fseek(f, 512, SEEK_SET);
        std::fwrite(map.data(), 1, 4, f);
        std::fclose(f);
    }
    vdi_handle* h = open("a.vdi");
    // 512 bytes of header plus 1024 entries of 4 bytes each give 4608.
    ASSERT_EQ(h->offset_data, 4608u);
    ASSERT_TRUE(read_block_map(h));
    std::string block = pattern_block(MiB, 7);
    ASSERT_TRUE(write_block(h, reinterpret_cast<const uint8_t*>(block.data()), 0));
    close_vdi(h);
    // The write extends the file to the end of that place, 4294971904 + 1 MiB bytes.
    EXPECT_EQ(file_size(path("a.vdi")), 4294971904ll + MiB);
    std::string back(MiB, '\0');
    FILE* f = std::fopen(path("a.vdi").c_str(), "rb");
    ASSERT_EQ(::fseeko(f, 4294971904ll, SEEK_SET), 0);
    ASSERT_EQ(std::fread(back.data(), 1, MiB, f), MiB);
    std::fclose(f);
    EXPECT_EQ(back, block);
}

TEST_F(Blocks, ReadAndWriteFaults) {
    layout l;
    l.blocks = 2;
    l.block_size = 4096;
    write_image(path("a.vdi"), l, {0, 1}, {pattern_block(4096, 1), pattern_block(4096, 2)});
    vdi_handle* h = open("a.vdi");
    ASSERT_TRUE(read_block_map(h));
    std::string buf(4096, 'z');
    auto* b = reinterpret_cast<uint8_t*>(buf.data());
    struct {
        os_call call;
        int err;
        bool write;
        std::string err_text;
    } cases[] = {
        {CALL_WRITE, ENOSPC, true, "@a.vdi: No space left on device\n@a.vdi: failed to write block 1\n"},
        {CALL_WRITE, EIO, true, "@a.vdi: Input/output error\n@a.vdi: failed to write block 1\n"},
        {CALL_READ, EIO, false, "@a.vdi: Input/output error\n@a.vdi: failed to read block 1\n"},
    };
    for (const auto& c : cases) {
        // Clears the last case's injected failure and its call counts, so "1" below means the
        // first call made in this case.
        hook_reset();
        hook_fail_call(c.call, 1, c.err);
        os_capture cap;
        hook_capture(&cap);
        // Opens a "compacting 0%" progress line, which the failure's report must close.
        display_progress("compacting", 0, 1);
        EXPECT_FALSE(c.write ? write_block(h, b, 1) : read_block(h, b, 1));
        hook_capture(nullptr);
        std::string expected = named(c.err_text);
        EXPECT_EQ(cap.all, "\rcompacting 0%\n" + expected);
    }
    close_vdi(h);
    // None of the failed writes changed block 1, which still holds pattern 2.
    EXPECT_EQ(disk_blocks(read_file(path("a.vdi")))[1], pattern_block(4096, 2));
}

TEST(ZeroTest, EveryPositionAndSize) {
    // Sizes on both sides of 16, plus the empty one, which counts as zero. A single nonzero byte
    // is then set at every position in turn, and each must be noticed.
    for (uint32_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        std::string b(size, '\0');
        EXPECT_TRUE(block_is_zero(reinterpret_cast<const uint8_t*>(b.data()), size));
        for (uint32_t i = 0; i < size; ++i) {
            b[i] = 1;
            EXPECT_FALSE(block_is_zero(reinterpret_cast<const uint8_t*>(b.data()), size)) << size << " " << i;
            b[i] = 0;
        }
    }
}

}  // namespace
