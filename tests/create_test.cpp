// create: arguments, header and map bytes, large images.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <set>

#include "helpers.h"
#include "image/format.h"

namespace {

using namespace t;

class Create : public scratch {};

// Each row runs create and checks the exit code, both outputs and whether the file was made. The
// file is then unlinked, so every row starts with no image. Exit code 20 marks every refusal; a
// size word that is not a number prints the usage on stdout instead of an error on stderr.
TEST_F(Create, Arguments) {
    const std::string usage = std::string(BANNER) + USAGE;
    // Each row gives the words after "create a.vdi", the exit code, stdout, stderr, and whether
    // a.vdi must exist afterwards. A size word with a leading space and the type words in any
    // letter case are accepted; zero and negative sizes fail the size check, and 524288 GiB (2^49
    // bytes) is the first size above the 524287 GiB limit.
    struct {
        std::vector<std::string> words;  // after "create a.vdi"
        int rc;
        std::string out, err;
        bool file;
    } cases[] = {
        {{"1"}, 0, BANNER, "", true},
        {{"fixed", "1"}, 0, BANNER, "", true},
        {{"DYNAMIC", "1"}, 0, BANNER, "", true},
        {{" 2"}, 0, BANNER, "", true},
        {{"x"}, 20, usage, "", false},
        {{"0"}, 20, BANNER, "VDI size must be > 0 GiB\n", false},
        {{"fixed", "0"}, 20, BANNER, "VDI size must be > 0 GiB\n", false},
        {{"dynamic", "-5"}, 20, BANNER, "VDI size must be > 0 GiB\n", false},
        {{"-99999999999"}, 20, BANNER, "VDI size must be > 0 GiB\n", false},
        // Beyond the largest disk qemu-img accepts (0x1fffff8000000 bytes).
        {{"524288"}, 20, BANNER, "@a.vdi: disk too large (at most 524287 GiB)\n", false},
        {{"1048576"}, 20, BANNER, "@a.vdi: disk too large (at most 524287 GiB)\n", false},
        {{"dynamic", "4294967296"}, 20, BANNER, "@a.vdi: disk too large (at most 524287 GiB)\n", false},
        {{"99999999999"}, 20, BANNER, "@a.vdi: disk too large (at most 524287 GiB)\n", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"create", path("a.vdi")};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // The last word names the row in failure messages.
        std::string label = c.words.empty() ? "(none)" : c.words.back();
        result r = run_cmd(words);
        EXPECT_EQ(r.rc, c.rc) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, named(c.err)) << label;
        EXPECT_EQ(file_exists(path("a.vdi")), c.file) << label;
        ::unlink(path("a.vdi").c_str());
    }
}

// One header field: its byte offset within the 512-byte header, its width in bytes and a name.
// Used only to mark which header bytes the zero check skips.
struct header_field {
    uint32_t offset;
    uint32_t width;
    const char* name;
};

// The header fields the program reads or sets; header bytes outside them
// are zero in the images it creates.
constexpr header_field HEADER_FIELDS[] = {
    {HDR_FILE_INFO, FILE_INFO_BYTES, "file_info"},
    {HDR_SIGNATURE, 4, "signature"},
    {HDR_VERSION, 4, "version"},
    {HDR_HEADER_SIZE, 4, "header_size"},
    {HDR_IMAGE_TYPE, 4, "image_type"},
    {HDR_IMAGE_FLAGS, 4, "image_flags"},
    {HDR_DESCRIPTION, DESCRIPTION_BYTES, "description"},
    {HDR_OFFSET_BLOCKS, 4, "offset_blocks"},
    {HDR_OFFSET_DATA, 4, "offset_data"},
    {HDR_CYLINDERS, 4, "cylinders"},
    {HDR_HEADS, 4, "heads"},
    {HDR_SECTORS, 4, "sectors"},
    {HDR_SECTOR_SIZE, 4, "sector_size"},
    {HDR_DISK_SIZE, 8, "disk_size"},
    {HDR_BLOCK_SIZE, 4, "block_size"},
    {HDR_BLOCK_EXTRA, 4, "block_extra"},
    {HDR_BLOCKS_IN_HDD, 4, "blocks_in_hdd"},
    {HDR_BLOCKS_ALLOCATED, 4, "blocks_allocated"},
    {HDR_CREATION_UUID, UUID_BYTES, "creation_uuid"},
    {HDR_MODIFICATION_UUID, UUID_BYTES, "modification_uuid"},
    {HDR_PARENT_UUID, UUID_BYTES, "parent_uuid"},
    {HDR_PARENT_MODIFICATION_UUID, UUID_BYTES, "parent_modification_uuid"},
    {HDR_LCHS_SECTOR_SIZE, 4, "lchs_sector_size"},
};

// Header bytes outside the fields the program sets must be zero.
void expect_other_bytes_zero(const std::string& img) {
    // Marks every byte of every listed field, then requires the rest of the first 512 bytes to be
    // zero. Overlapping fields are harmless. Every offset plus width must stay at or below 512,
    // and img must hold at least 512 bytes.
    std::vector<bool> covered(512, false);
    for (const header_field& f : HEADER_FIELDS)
        for (uint32_t i = 0; i < f.width; ++i) covered[f.offset + i] = true;
    for (size_t i = 0; i < 512; ++i)
        if (!covered[i]) {
            EXPECT_EQ(img[i], 0) << "header byte " << i;
        }
}

// For each row the image is created, its length is checked, and the header and map up to
// offset_data are compared. The rows follow offset_data = 512 + 4 × blocks, with one map entry per
// 1 MiB block: 1 GiB gives 1024 blocks and 512 + 4096 = 4608. A fixed image adds its whole disk
// size, so 4608 + 2^30 = 1073746432; a dynamic one ends at offset_data.
TEST_F(Create, HeaderAndMapBytes) {
    struct {
        std::vector<std::string> words;
        // type is also what the map check reads: 2 expects block i mapped to i, and any other
        // value expects every entry FREE with allocated 0.
        uint32_t type, blocks, offset_data, allocated;
        int64_t length;
        uint64_t disk_size;
    } cases[] = {
        {{"1"}, 2, 1024, 4608, 1024, 1073746432, 1ull << 30},
        {{"dynamic", "2"}, 1, 2048, 8704, 0, 8704, 2ull << 30},
        {{"dynamic", "5"}, 1, 5120, 20992, 0, 20992, 5368709120ull},
        {{"fixed", "3"}, 2, 3072, 12800, 3072, 12800 + (3ll << 30), 3ull << 30},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"create", path("a.vdi")};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ASSERT_EQ(run_cmd(words).rc, 0);
        EXPECT_EQ(file_size(path("a.vdi")), c.length);
        std::string img = read_file(path("a.vdi"), c.offset_data);
        // The first 64 bytes hold the banner text padded with zeros.
        std::string expected(64, '\0');
        std::string text = "<<< Sun VirtualBox Disk Image >>>\n";
        expected.replace(0, text.size(), text);
        EXPECT_EQ(img.substr(0, 64), expected);
        // Bytes 64 to 79 are a fixed 12-byte sequence followed by the image type as a
        // little-endian 32-bit word.
        EXPECT_EQ(img.substr(64, 16), std::string("\x7F\x10\xDA\xBE\x01\x00\x01\x00\x90\x01\x00\x00", 12) +
                                          std::string(1, static_cast<char>(c.type)) + std::string(3, '\0'));
        EXPECT_EQ(get32(img, 80), 0u);
        EXPECT_EQ(get32(img, 340), 512u);
        // Offsets are checked against the row: 344 against offset_data, 368 against disk_size as a
        // 64-bit value, 384 against blocks and 388 against allocated. 376 must be 1 MiB, the block
        // size that the arithmetic above assumes.
        EXPECT_EQ(get32(img, 344), c.offset_data);
        EXPECT_EQ(get32(img, 360), 512u);
        EXPECT_EQ(get64(img, 368), c.disk_size);
        EXPECT_EQ(get32(img, 376), MiB);
        EXPECT_EQ(get32(img, 380), 0u);
        EXPECT_EQ(get32(img, 384), c.blocks);
        EXPECT_EQ(get32(img, 388), c.allocated);
        EXPECT_EQ(get32(img, 0x1D4), 512u);  // logical sector size
        EXPECT_EQ(img.substr(0x1A8, 32), std::string(32, '\0'));  // no parent
        EXPECT_EQ(img.substr(0x1C8, 12), std::string(12, '\0'));  // geometry not computed
        // Each checker returns an empty string when it has no complaint.
        EXPECT_EQ(virtualbox_refusal(img), "");
        EXPECT_EQ(inconsistency(img, file_size(path("a.vdi"))), "");
        expect_other_bytes_zero(img);
        std::vector<uint32_t> map = map_of(img);
        for (uint32_t i = 0; i < c.blocks; ++i) {
            ASSERT_EQ(map[i], c.type == 2 ? i : FREE) << i;
        }
        // The bytes between the map and the data area stay zero.
        EXPECT_EQ(img.substr(512 + 4 * c.blocks), std::string(c.offset_data - 512 - 4 * c.blocks, '\0'));
    }
    // The 5 GiB disk size: low word 0x40000000, then high word 1.
    ASSERT_EQ(run_cmd({"create", path("b.vdi"), "5"}).rc, 0);
    EXPECT_EQ(read_file(path("b.vdi"), 512).substr(368, 8), std::string("\0\0\0\x40\x01\0\0\0", 8));
}

// Every new image has its own creation and modification UUIDs, random
// version-4 UUIDs in VirtualBox's byte order.
TEST_F(Create, FreshIdentities) {
    // Twenty images give forty UUIDs, which must all differ, including an image's own two. Byte 7
    // is the high byte of the third field stored little-endian, so its top nibble is the version:
    // the stored bytes 77 46 print as 4677. The top two bits of byte 8 must be 10 for the variant.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string name = path("i" + std::to_string(i) + ".vdi");
        ASSERT_EQ(run_cmd({"create", name, "dynamic", "1"}).rc, 0);
        std::string header = read_file(name, 512);
        for (size_t at : {0x188u, 0x198u}) {
            std::string uuid = header.substr(at, 16);
            EXPECT_EQ(static_cast<uint8_t>(uuid[7]) >> 4, 4) << "version, UUID at " << at;
            EXPECT_EQ(static_cast<uint8_t>(uuid[8]) >> 6, 2) << "variant, UUID at " << at;
            EXPECT_TRUE(seen.insert(uuid).second) << "a UUID seen before";
        }
    }
}

// st_blocks counts 512-byte units, so the fixed image must have at least 1 GiB actually allocated
// rather than a sparse hole, while the dynamic one occupies under 1 MiB.
TEST_F(Create, FixedImagesOwnTheirSpace) {
    ASSERT_EQ(run_cmd({"create", path("f.vdi"), "fixed", "1"}).rc, 0);
    struct stat st;
    ASSERT_EQ(::stat(path("f.vdi").c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 1ll << 30) << "the data area is not reserved";
    ASSERT_EQ(run_cmd({"create", path("d.vdi"), "dynamic", "1"}).rc, 0);
    ASSERT_EQ(::stat(path("d.vdi").c_str(), &st), 0);
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20);
}

// 65536 GiB in 1 MiB blocks is 67108864 map entries of 4 bytes each. The file is the header plus
// that map with no data area, and every map byte must be 0xFF.
TEST_F(Create, LargeImages) {
    ASSERT_EQ(run_cmd({"create", path("d.vdi"), "dynamic", "65536"}).rc, 0);
    EXPECT_EQ(file_size(path("d.vdi")), 512 + 268435456);  // a 256 MiB map
    std::string img = read_file(path("d.vdi"));
    EXPECT_EQ(get32(img, 384), 67108864u);
    EXPECT_EQ(img.find_first_not_of('\xFF', 512), std::string::npos);
}

// The largest size qemu-img accepts gets past the size check (to the map's
// allocation, failed here so that no 2 GiB map is written), and the failure
// leaves nothing behind.
TEST_F(Create, LargestSize) {
    // Allocations above 64 MiB fail in the hook, so the map for 524287 GiB (524287 × 1024 entries
    // × 4 bytes) is refused. is_empty(dir_) shows that neither the image nor a temporary file
    // remains.
    hook_alloc_limit(64u << 20);
    result r = run_cmd({"create", path("d.vdi"), "dynamic", "524287"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, "imgsmith: not enough memory\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A type word where the file name belongs: the name was forgotten. The
// words are tried in the test's own folder, where a wrong run would leave
// the file.
TEST_F(Create, TypeWordAsNameIsUsage) {
    // getcwd with a null buffer allocates the old path, which is restored and freed at the end.
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    const std::string usage = std::string(BANNER) + USAGE;
    // The first word of each line stands where the file name belongs. The two-word lines show that
    // a type word is refused as a name even when another type word follows, whatever the letter
    // case.
    const std::vector<std::vector<std::string>> lines = {
        {"dynamic", "20"}, {"fixed", "1"}, {"FIXED", "1"}, {"Dynamic", "dynamic", "1"}, {"fixed", "fixed", "1"}};
    for (const auto& words : lines) {
        std::vector<std::string> line{"create"};
        line.insert(line.end(), words.begin(), words.end());
        result r = run_cmd(line);
        EXPECT_EQ(r.rc, 20) << words[0];
        EXPECT_EQ(r.out, usage) << words[0];
        EXPECT_EQ(r.err, "") << words[0];
        // words[0] is the file a wrong run would have created.
        EXPECT_FALSE(file_exists(words[0])) << words[0];
    }
    // A file so named is still made when the name says it is one.
    result r = run_cmd({"create", "./dynamic", "dynamic", "1"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(file_exists("dynamic"));
    EXPECT_EQ(::chdir(cwd), 0);
    std::free(cwd);
}

// A reference image is made first. Each row removes the name, puts that image back for replacing
// rows, and makes the nth call of one kind fail with the given errno. Every row must exit 20 with
// its text, leave the name as it was, leave no .imgsmith-tmp file, and close every file and free
// every allocation the run made.
TEST_F(Create, Failures) {
    std::string name = path("a.vdi");
    ASSERT_EQ(run_cmd({"create", name, "dynamic", "1"}).rc, 0);
    const std::string image = read_file(name);
    // nth counts from 1: CALL_WRITE 2 fails the map write after the header write succeeded, and
    // CALL_ALLOC 5 and 6 show that the same failure is reported differently by which allocation
    // meets it.
    struct {
        os_call call;
        uint32_t nth;
        int err;
        bool replacing;  // an image of that name is there already
        std::string text;
    } cases[] = {
        {CALL_OPEN, 1, EACCES, false, "@a.vdi: Permission denied\n"},
        {CALL_RANDOM, 1, ENOSYS, false, "@a.vdi: Function not implemented\n"},
        {CALL_LOCK, 1, EIO, false, "@a.vdi: Input/output error\n"},
        {CALL_SETSIZE, 1, EIO, true,  // the old image stays as it is
         "@a.vdi: Input/output error\n@a.vdi: failed to allocate disk space for vdi file\n"},
        {CALL_SETSIZE, 1, ENOSPC, false,
         "@a.vdi: No space left on device\n@a.vdi: failed to allocate disk space for vdi file\n"},
        {CALL_WRITE, 1, ENOSPC, false, "@a.vdi: No space left on device\n@a.vdi: failed to write vdi header\n"},
        {CALL_WRITE, 2, ENOSPC, false, "@a.vdi: No space left on device\n@a.vdi: failed to write block map\n"},
        {CALL_ALLOC, 1, ENOMEM, false, "imgsmith: not enough memory\n"},
        {CALL_ALLOC, 5, ENOMEM, false, "@a.vdi: Cannot allocate memory\n"},  // the open file's record
        {CALL_ALLOC, 6, ENOMEM, false, "imgsmith: not enough memory\n"},
        {CALL_SYNC, 1, EIO, true, "@a.vdi: Input/output error\n"},
        {CALL_RENAME, 1, EIO, false, "@a.vdi: Input/output error\n"},
    };
    for (const auto& c : cases) {
        // Clears the failure and counters of the previous row, so nth counts from this run's first
        // call.
        hook_reset();
        ::unlink(name.c_str());
        if (c.replacing) write_file(name, image);
        hook_fail_call(c.call, c.nth, c.err);
        result r = run_cmd({"create", name, "dynamic", "1"});
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.err, named(c.text));
        // What was at the name stays, and no temporary file is left.
        if (c.replacing) {
            EXPECT_TRUE(read_file(name) == image) << c.text;
        } else {
            EXPECT_FALSE(file_exists(name)) << c.text;
        }
        EXPECT_FALSE(file_exists(name + ".imgsmith-tmp")) << c.text;
        EXPECT_EQ(hook_open_files(), 0);
        EXPECT_EQ(hook_live_allocations(), 0);
    }
}

}  // namespace
