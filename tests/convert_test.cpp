// convertfromraw and converttoraw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "helpers.h"

namespace {

using namespace t;

// Raw disk content from a pattern of block kinds, one letter a MiB:
// '0' zeros, 'd' data, 'f' only the first byte set, 'l' only the last one.
// The last block is cut to `size` when given.
std::string raw_disk(const std::string& kinds, int64_t size = -1) {
    // Builds the disk one MiB block at a time from the pattern; e.g. "d0fl0" gives 5 MiB, and each
    // of its 'f' and 'l' blocks holds a single nonzero byte, enough for a dynamic image to store
    // the block.
    std::string raw;
    // The seed advances only on 'd' blocks, so the first data block is pattern_block(MiB, 1) and
    // the next pattern_block(MiB, 2), whatever zero blocks lie between them.
    uint32_t seed = 1;
    for (char k : kinds) {
        std::string b(MiB, '\0');
        if (k == 'd') b = pattern_block(MiB, seed++);
        if (k == 'f') b[0] = 1;
        if (k == 'l') b[MiB - 1] = 1;
        raw += b;
    }
    // Resizing cuts or zero-pads: "dd" with 1572864 keeps the first block and half of the second,
    // and "" with 0 stays empty.
    if (size >= 0) raw.resize(static_cast<size_t>(size));
    return raw;
}

// Expected progress output for a conversion of `blocks` blocks: one "\rconverting N%" for each
// distinct percentage from 0 to 100, then a newline. For 3 blocks, i = 0..3 gives 0, 33, 66 and
// 100; with more than 100 blocks, repeated percentages are shown once. blocks must not be zero
// since it divides, so callers leave the text out for empty disks.
std::string progress_text(uint32_t blocks) {
    std::string s;
    // Starts at a value no percentage equals, so 0% is always the first one emitted.
    uint32_t last = 0xFFFFFFFF;
    for (uint32_t i = 0; i <= blocks; ++i) {
        uint32_t p = i * 100 / blocks;
        if (p != last) s += "\rconverting " + std::to_string(p) + "%";
        last = p;
    }
    return s + "\n";
}

// Runs a shell command when the test ends, however it ends.
class Convert : public scratch {
protected:
    // Short form of the fixture's path(), used for every file the commands read or write.
    std::string p(const char* name) { return path(name); }
};

// Converts small raw disks and checks the image's header fields, block map, length and stored
// content against each case's expected layout.
TEST_F(Convert, FromRawLayouts) {
    struct {
        const char* what;
        std::string raw;
        const char* type;  // nullptr: none given (fixed)
        uint32_t image_type, blocks, offset_data, allocated;
        std::vector<uint32_t> map;
        int64_t length;
    } cases[] = {
        {"1.5 MiB fixed", raw_disk("dd", 1572864), nullptr, 2, 2, 1024, 2, {0, 1}, 1024 + 2 * MiB},
        {"1.5 MiB first MiB zero, dynamic", raw_disk("0d", 1572864), "dynamic", 1, 2, 1024, 1,
         {FREE, 0}, 1024 + MiB},
        {"ascending data blocks", raw_disk("d0fl0"), "Dynamic", 1, 5, 1024, 3, {0, FREE, 1, 2, FREE},
         1024 + 3 * MiB},
        {"all zero, dynamic", raw_disk("000"), "dynamic", 1, 3, 1024, 0, {FREE, FREE, FREE}, 1024},
        {"all zero, fixed", raw_disk("000"), "fixed", 2, 3, 1024, 3, {0, 1, 2}, 1024 + 3 * MiB},
        {"one byte", std::string(1, 'x'), "dynamic", 1, 1, 1024, 1, {0}, 1024 + MiB},
        {"empty", "", "dynamic", 1, 0, 512, 0, {}, 512},
        {"empty fixed", "", nullptr, 2, 0, 512, 0, {}, 512},
    };
    // Each case overwrites disk.raw and a.vdi, so no case depends on what an earlier one left.
    for (const auto& c : cases) {
        write_file(p("disk.raw"), c.raw);
        std::vector<std::string> words{"convertfromraw", p("a.vdi"), p("disk.raw")};
        // Without a type word the image comes out fixed, as the "1.5 MiB fixed" and "empty fixed"
        // cases show; "Dynamic" checks that the word's case is ignored.
        if (c.type) words.push_back(c.type);
        result r = run_cmd(words);
        EXPECT_EQ(r.rc, 0) << c.what;
        // An empty disk has zero blocks, so no progress line is printed at all, only the banner
        // and the final message.
        EXPECT_EQ(r.out, std::string(BANNER) + (c.blocks ? progress_text(c.blocks) : "") +
                             "conversion finished\n")
            << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        std::string img = read_file(p("a.vdi"));
        // The file length is offset_data plus allocated blocks times MiB; e.g. "ascending data
        // blocks" stores 3 of 5 blocks, giving 1024 + 3 MiB, and an all-zero dynamic disk is just
        // its 1024-byte head.
        EXPECT_EQ(static_cast<int64_t>(img.size()), c.length) << c.what;
        // Header fields are read at fixed byte offsets: image type (1 dynamic, 2 fixed in these
        // cases), data offset, disk size, block count and allocated count.
        EXPECT_EQ(get32(img, 76), c.image_type) << c.what;
        EXPECT_EQ(get32(img, 344), c.offset_data) << c.what;
        EXPECT_EQ(get64(img, 368), c.raw.size()) << c.what;  // not rounded
        EXPECT_EQ(get32(img, 384), c.blocks) << c.what;
        EXPECT_EQ(get32(img, 388), c.allocated) << c.what;
        EXPECT_EQ(map_of(img), c.map) << c.what;
        std::string content;
        for (const std::string& b : disk_blocks(img)) content += b;
        std::string padded = c.raw;
        // Blocks read back through the map are whole MiB, so the expected content is the raw disk
        // zero-padded to a block multiple; 1572864 bytes become 2 MiB.
        padded.resize(static_cast<size_t>(c.blocks) * MiB, '\0');
        EXPECT_TRUE(content == padded) << c.what;
    }
}

// Converts each raw disk to an image of both types and back, and requires the raw output to match
// byte for byte, including sizes that are not a multiple of a block.
TEST_F(Convert, RoundTrips) {
    struct {
        std::string kinds;
        int64_t size;
    } cases[] = {
        {"d", -1},       {"d", 1},           {"d", MiB - 1},         {"dd", MiB + 1},
        {"f0l", -1},     {"0f0l0", -1},      {"ld0f", 3 * MiB + 5},  {"00", 2 * MiB - 1},
        {"", 0},         {"l", MiB},         {"dl", MiB + MiB / 2},
    };
    for (const auto& c : cases) {
        for (const char* type : {"fixed", "dynamic"}) {
            // Sizes such as 1, MiB - 1 and MiB + 1 put the disk end just inside, at and just past
            // a block boundary.
            std::string raw = raw_disk(c.kinds, c.size);
            write_file(p("in.raw"), raw);
            ASSERT_EQ(run_cmd({"convertfromraw", p("a.vdi"), p("in.raw"), type}).rc, 0);
            std::string image = read_file(p("a.vdi"));
            if (!raw.empty()) {  // an empty disk (disk_size 0) is the one VirtualBox refuses
                EXPECT_EQ(virtualbox_refusal(image), "") << c.kinds << " " << type;
                EXPECT_EQ(inconsistency(image), "") << c.kinds << " " << type;
            }
            result r = run_cmd({"converttoraw", p("a.vdi"), p("out.raw")});
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_TRUE(read_file(p("out.raw")) == raw) << c.kinds << " " << c.size << " " << type;
            // And back to a fixed image with the same numbers and data.
            ASSERT_EQ(run_cmd({"convertfromraw", p("b.vdi"), p("out.raw"), type}).rc, 0);
            // Converting the recovered raw again must give the first image, once without_identity
            // has been applied to both.
            EXPECT_TRUE(without_identity(read_file(p("a.vdi"))) == without_identity(read_file(p("b.vdi"))));
        }
    }
}

// Writes hand-built images through write_image and checks what converttoraw makes of them.
TEST_F(Convert, ToRawLayouts) {
    struct {
        const char* what;
        layout l;
        std::vector<uint32_t> map;
        std::vector<std::string> data;
        std::string raw;  // expected content
    } cases[] = {
        {"no block allocated", {1, 3, MiB, 0, 0}, {FREE, FREE, FREE}, {}, std::string(3 * MiB, '\0')},
        {"disk size within the last block", {1, 2, MiB, 2, 1572864}, {1, 0},
         {pattern_block(MiB, 1), pattern_block(MiB, 2)},
         pattern_block(MiB, 2) + pattern_block(MiB, 1).substr(0, MiB / 2)},
        {"disk size ends before the last block", {1, 3, MiB, 3, MiB}, {0, 1, 2},
         {pattern_block(MiB, 4), pattern_block(MiB, 5), pattern_block(MiB, 6)}, pattern_block(MiB, 4)},
        {"small blocks", {2, 3, 512, 3, 0}, {2, 1, 0},
         {pattern_block(512, 7), pattern_block(512, 8), pattern_block(512, 9)},
         pattern_block(512, 9) + pattern_block(512, 8) + pattern_block(512, 7)},
    };
    // As the expected data shows, the layout braces give image type, block count, block size,
    // allocated count and disk size, and a disk size of 0 yields every block in full. Map entries
    // name the stored slot: in the second case block 0 is slot 1, so pattern 2 comes first, then
    // half of pattern 1 as the disk ends at 1.5 MiB.
    for (const auto& c : cases) {
        write_image(p("a.vdi"), c.l, c.map, c.data);
        result r = run_cmd({"converttoraw", p("a.vdi"), p("out.raw")});
        EXPECT_EQ(r.rc, 0) << c.what << r.err;
        // Progress counts every block in the map even when the disk ends earlier, as in the third
        // case with 3 blocks but a 1 MiB disk.
        EXPECT_EQ(r.out, std::string(BANNER) + progress_text(c.l.blocks) + "conversion finished\n") << c.what;
        EXPECT_TRUE(read_file(p("out.raw")) == c.raw) << c.what;
    }
}

// Zero blocks (VirtualBox's released blocks) read as zeros, like free ones.
TEST_F(Convert, ToRawZeroBlocks) {
    // With the map {ZERO, 1, FREE, 0}, blocks 0 and 2 come out as zeros, block 1 from stored slot
    // 1 (pattern 2) and block 3 from slot 0 (pattern 1).
    layout l;
    l.blocks = 4;
    l.block_size = 4096;
    l.allocated = 2;
    write_image(p("a.vdi"), l, {ZERO, 1, FREE, 0}, {pattern_block(4096, 1), pattern_block(4096, 2)});
    result r = run_cmd({"converttoraw", p("a.vdi"), p("out.raw")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(read_file(p("out.raw")) == std::string(4096, '\0') + pattern_block(4096, 2) +
                                                std::string(4096, '\0') + pattern_block(4096, 1));
}

// Data beyond 4 GiB in the file, where a 32-bit program must map and copy
// at 64-bit positions.
TEST_F(Convert, DataBeyondFourGiB) {
    // 5 GiB, past what a 32-bit offset can hold.
    const int64_t at = 5ll << 30;
    {
        FILE* f = std::fopen(p("in.raw").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string data = pattern_block(MiB, 7);
        // Writes one pattern MiB at 5 GiB, then extends the file by a further MiB, leaving
        // everything before the data as a hole.
        ASSERT_EQ(::pwrite(fileno(f), data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(::ftruncate(fileno(f), at + 2 * MiB), 0);
        std::fclose(f);
    }
    for (const char* type : {"dynamic", "fixed"}) {
        result r = run_cmd({"convertfromraw", p("a.vdi"), p("in.raw"), type});
        ASSERT_EQ(r.rc, 0) << type << r.err;
        r = run_cmd({"converttoraw", p("a.vdi"), p("out.raw")});
        ASSERT_EQ(r.rc, 0) << type << r.err;
        // The same length, and the same bytes where the data is and at the
        // start (the rest is a hole in both).
        EXPECT_EQ(file_size(p("out.raw")), file_size(p("in.raw"))) << type;
        // Reads length bytes at from with pread, so the check works without loading a file of
        // several GiB.
        auto piece = [](const std::string& name, int64_t from, size_t length) {
            std::string bytes(length, '\0');
            int fd = ::open(name.c_str(), O_RDONLY);
            ssize_t n = ::pread(fd, bytes.data(), length, from);
            ::close(fd);
            // A failed or short read yields a shorter string, so the comparison then fails instead
            // of using the zeros left in the buffer.
            bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
            return bytes;
        };
        // The 3 MiB window spans the hole before the data, the data itself and the hole after it.
        EXPECT_TRUE(piece(p("out.raw"), at - MiB, 3 * MiB) == piece(p("in.raw"), at - MiB, 3 * MiB)) << type;
        EXPECT_TRUE(piece(p("out.raw"), 0, MiB) == std::string(MiB, '\0')) << type;
        ::unlink(p("a.vdi").c_str());
        ::unlink(p("out.raw").c_str());
    }
}

// 64 free blocks of a MiB must give a 64 MiB file that takes up under 1 MiB on disk.
TEST_F(Convert, ToRawLeavesUnallocatedBlocksAsHoles) {
    write_image(p("a.vdi"), {1, 64, MiB, 1, 0}, std::vector<uint32_t>(64, FREE), {});
    ASSERT_EQ(run_cmd({"converttoraw", p("a.vdi"), p("out.raw")}).rc, 0);
    struct stat st;
    ASSERT_EQ(::stat(p("out.raw").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 * MiB);
    // st_blocks counts 512-byte units, so this bounds the space actually allocated.
    EXPECT_LT(st.st_blocks * 512, 1 * MiB);
}

// Each case makes one command fail, through a missing or bad file or a hooked OS call, and checks
// exit code 20, the exact output, what remains at the output name, and that no file or allocation
// is left open.
TEST_F(Convert, Failures) {
    std::string raw = raw_disk("dd0d");
    write_file(p("in.raw"), raw);
    // good.vdi is a dynamic image of "dd0d": four blocks, three of them stored, block 2 free.
    ASSERT_EQ(run_cmd({"convertfromraw", p("good.vdi"), p("in.raw"), "dynamic"}).rc, 0);
    const std::string good = read_file(p("good.vdi"));
    // Cutting 100 bytes off the end damages only the last stored slot, the one holding block 3.
    std::string cut = good.substr(0, good.size() - 100);  // last stored block cut short

    struct {
        const char* what;
        std::vector<std::string> words;
        std::string image;  // written to a.vdi first when not empty
        os_call call;       // CALL_KINDS: no fault
        uint32_t nth;
        int err;
        std::string out;  // after the banner
        std::string err_text;
        bool output_exists;  // false: nothing is left at the output's name
    } cases[] = {
        {"missing raw input", {"convertfromraw", "@a.vdi", "@missing.raw"}, "", CALL_KINDS, 0, 0, "",
         "@missing.raw: No such file or directory\n", false},
        {"missing image", {"converttoraw", "@missing.vdi", "@out.raw"}, "", CALL_KINDS, 0, 0, "",
         "@missing.vdi: No such file or directory\n", false},
        {"not an image", {"converttoraw", "@a.vdi", "@out.raw"}, std::string(600, 'x'), CALL_KINDS, 0,
         0, "", "@a.vdi: not a vdi file\n", false},
        {"map cut short", {"converttoraw", "@a.vdi", "@out.raw"}, good.substr(0, 514), CALL_KINDS, 0,
         0, "", "@a.vdi: failed to read block map\n", false},
        {"stored block cut short", {"converttoraw", "@a.vdi", "@out.raw"}, cut, CALL_KINDS, 0, 0,
         "\rconverting 0%\rconverting 25%\rconverting 50%\rconverting 75%\n",
         "@a.vdi: failed to read block 3\n", false},
        {"raw output cannot grow", {"converttoraw", "@a.vdi", "@out.raw"}, good, CALL_SETSIZE, 2, EFBIG,
         "", "@out.raw: File too large\n@out.raw: failed to allocate disk space for raw file\n", false},
        {"raw output disk full", {"converttoraw", "@a.vdi", "@out.raw"}, good, CALL_WRITE, 257, ENOSPC,
         "\rconverting 0%\rconverting 25%\n",
         "@out.raw: No space left on device\n@out.raw: failed to write block 1\n", false},
        {"image disk full", {"convertfromraw", "@a.vdi", "@in.raw", "fixed"}, "", CALL_COPY, 3, ENOSPC,
         "\rconverting 0%\rconverting 25%\rconverting 50%\rconverting 75%\n",
         "@a.vdi: No space left on device\n@a.vdi: failed to write block 3\n", false},
        {"old image kept when the new one cannot grow", {"convertfromraw", "@a.vdi", "@in.raw"}, good, CALL_SETSIZE,
         1, EIO, "", "@a.vdi: Input/output error\n@a.vdi: failed to allocate disk space for vdi file\n", true},
        {"image cannot grow", {"convertfromraw", "@a.vdi", "@in.raw"}, "", CALL_SETSIZE, 1, ENOSPC, "",
         "@a.vdi: No space left on device\n@a.vdi: failed to allocate disk space for vdi file\n", false},
        {"final header", {"convertfromraw", "@a.vdi", "@in.raw", "dynamic"}, "", CALL_WRITE, 3, ENOSPC,
         "\rconverting 0%\rconverting 25%\rconverting 50%\rconverting 75%\rconverting 100%\n",
         "@a.vdi: No space left on device\n@a.vdi: failed to write vdi header\n", false},
        {"raw size unknown", {"convertfromraw", "@a.vdi", "@in.raw"}, "", CALL_FSTAT, 2, EIO, "",
         "@in.raw: Input/output error\n", false},
        {"no memory for the buffer", {"convertfromraw", "@a.vdi", "@in.raw"}, "", CALL_ALLOC, 7, ENOMEM,
         "", "imgsmith: not enough memory\n", false},
        {"no memory for the map", {"converttoraw", "@a.vdi", "@out.raw"}, good, CALL_ALLOC, 4, ENOMEM,
         "", "imgsmith: not enough memory\n", false},
        {"no identity for the image", {"convertfromraw", "@a.vdi", "@in.raw"}, "", CALL_RANDOM, 1, ENOSYS,
         "", "@a.vdi: Function not implemented\n", false},
        {"image on read-only media", {"convertfromraw", "@ro.vdi", "@in.raw"}, "", CALL_KINDS, 0, 0, "",
         "@ro.vdi: Read-only file system\n", false},
    };
    for (const auto& c : cases) {
        // Hooks are cleared and both outputs removed, so each case starts from the same files.
        hook_reset();
        ::unlink(p("a.vdi").c_str());
        ::unlink(p("out.raw").c_str());
        if (!c.image.empty()) write_file(p("a.vdi"), c.image);
        // Set for every case, though only the read-only media case names ro.vdi.
        hook_read_only_file(p("ro.vdi"));
        // A case with an os_call fails the nth call of that kind with errno err.
        if (c.call != CALL_KINDS) hook_fail_call(c.call, c.nth, c.err);
        // named() is applied both to the words and, below, to the expected error text, so the '@'
        // names in each come out alike.
        const std::vector<std::string> words = named(c.words);
        result r = run_cmd(words);
        std::string err = named(c.err_text);
        EXPECT_EQ(r.rc, 20) << c.what;
        EXPECT_EQ(r.out, BANNER + c.out) << c.what;
        EXPECT_EQ(r.err, err) << c.what;
        // The output is the third word for converttoraw and the second for convertfromraw.
        const std::string output = words[0] == "converttoraw" ? words[2] : words[1];
        EXPECT_EQ(file_exists(output), c.output_exists) << c.what;
        if (c.output_exists) {
            // Where output_exists, the old image at the name must be kept unchanged, as in the
            // case where the new one cannot grow.
            EXPECT_TRUE(read_file(output) == c.image) << c.what;  // kept as it was
        }
        // The temporary file beside the output must be gone after a failure too.
        EXPECT_FALSE(file_exists(output + ".imgsmith-tmp")) << c.what;
        EXPECT_TRUE(read_file(p("in.raw")) == raw) << c.what;  // the input is never changed
        EXPECT_EQ(hook_open_files(), 0) << c.what;
        EXPECT_EQ(hook_live_allocations(), 0) << c.what;
    }

    // Where the raw input cannot be mapped it is read; a read error there.
    hook_reset();
    ::unlink(p("a.vdi").c_str());
    // With mapping failed the input is read instead, and the third read, the one for block 1,
    // fails.
    hook_fail_call(CALL_MMAP, 1, ENODEV, true);
    hook_fail_call(CALL_READ, 3, EIO);  // its header looked at, block 0 tested, block 1
    result r = run_cmd({"convertfromraw", p("a.vdi"), p("in.raw"), "dynamic"});
    EXPECT_EQ(r.rc, 20);
    // Block 0 was done, so 0% and 25% are shown and the line is closed before the error text.
    EXPECT_EQ(r.out, std::string(BANNER) + "\rconverting 0%\rconverting 25%\n");
    EXPECT_EQ(r.err, p("in.raw") + ": Input/output error\n" + p("in.raw") + ": failed to read block 1\n");
    EXPECT_EQ(hook_open_files(), 0);
    EXPECT_EQ(hook_live_allocations(), 0);
}

// Interrupts each conversion at every poll in turn and checks the progress shown, the message, and
// that nothing is left behind.
TEST_F(Convert, BreakAtEveryPoll) {
    std::string raw = raw_disk("d0dd");
    write_file(p("in.raw"), raw);
    ASSERT_EQ(run_cmd({"convertfromraw", p("good.vdi"), p("in.raw"), "dynamic"}).rc, 0);
    const char* percents[] = {"0", "25", "50", "75"};
    for (int to_raw = 0; to_raw < 2; ++to_raw) {
        // A new image's map is written with a poll before it comes to
        // the blocks.
        for (uint32_t poll = 1; poll <= (to_raw ? 4u : 5u); ++poll) {
            hook_reset();
            hook_break_at_poll(poll);
            std::vector<std::string> words =
                to_raw ? std::vector<std::string>{"converttoraw", p("good.vdi"), p("out.raw")}
                       : std::vector<std::string>{"convertfromraw", p("a.vdi"), p("in.raw"), "dynamic"};
            result r = run_cmd(words);
            std::string progress;
            // For convertfromraw the first poll comes before any block, so poll 1 shows nothing
            // and poll 3 shows 0% and 25%; for converttoraw poll n shows n percentages.
            const uint32_t shown = to_raw ? poll : poll - 1;
            for (uint32_t i = 0; i < shown; ++i) progress += std::string("\rconverting ") + percents[i] + "%";
            EXPECT_EQ(r.rc, 20);
            // The newline closing the progress line is printed only when some progress was shown.
            EXPECT_EQ(r.all, BANNER + progress + (shown ? "\n" : "") + "imgsmith: interrupted\n");
            // No partial output is left, at the name or under the temporary one.
            const std::string output = to_raw ? p("out.raw") : p("a.vdi");
            EXPECT_FALSE(file_exists(output));
            EXPECT_FALSE(file_exists(output + ".imgsmith-tmp"));
            EXPECT_EQ(hook_open_files(), 0);
            EXPECT_EQ(hook_live_allocations(), 0);
        }
    }
}

// Input and output are compared as files, not as names: the same path, a path through "/./", and
// hard links are all refused, and the error names the output as written.
TEST_F(Convert, SameFileIsRefused) {
    std::string raw = raw_disk("d");
    write_file(p("disk"), raw);
    // link is a second name for disk's file, as a-link.vdi is for a.vdi's.
    ASSERT_EQ(::link(p("disk").c_str(), p("link").c_str()), 0);
    ASSERT_EQ(run_cmd({"convertfromraw", p("a.vdi"), p("disk")}).rc, 0);
    const std::string image = read_file(p("a.vdi"));
    ASSERT_EQ(::link(p("a.vdi").c_str(), p("a-link.vdi").c_str()), 0);
    struct {
        std::vector<std::string> words;
        std::string named;
    } cases[] = {
        {{"convertfromraw", p("disk"), p("disk")}, p("disk")},
        {{"convertfromraw", dir_ + "/./disk", p("disk"), "dynamic"}, dir_ + "/./disk"},
        {{"convertfromraw", p("link"), p("disk")}, p("link")},
        {{"converttoraw", p("a.vdi"), p("a.vdi")}, p("a.vdi")},
        {{"converttoraw", p("a.vdi"), p("a-link.vdi")}, p("a-link.vdi")},
    };
    for (const auto& c : cases) {
        result r = run_cmd(c.words);
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.out, BANNER);
        EXPECT_EQ(r.err, c.named + ": input and output are the same file\n");
        // Neither the raw disk nor the image is touched by a refused command.
        EXPECT_TRUE(read_file(p("disk")) == raw);
        EXPECT_TRUE(read_file(p("a.vdi")) == image);
    }
}

// The limit, 0x1fffff8000000 bytes, is 524287.875 GiB, so 562949819203585 is one byte over it.
TEST_F(Convert, RawTooLargeIsRefused) {
    // A sparse file of 1048576 GiB needs a file system that takes it.
    std::string name = "/dev/shm/imgsmith-huge-" + std::to_string(::getpid());
    // Just past the largest disk qemu-img accepts (0x1fffff8000000 bytes),
    // and far past it.
    for (const char* size : {"562949819203585", "1048576G"}) {
        std::string out;
        // truncate makes a sparse file of the given size; without a file system that takes it, the
        // test is skipped.
        if (shell(std::string("truncate -s ") + size + " " + name, &out) != 0)
            GTEST_SKIP() << "no sparse file of 1 PiB here: " << out;
        result r = run_cmd({"convertfromraw", p("a.vdi"), name});
        EXPECT_EQ(r.rc, 20) << size;
        EXPECT_EQ(r.err, name + ": disk too large (at most 524287.875 GiB)\n") << size;
        EXPECT_FALSE(file_exists(p("a.vdi"))) << size;
    }
    // The largest gets past the size check, to the map's allocation (failed
    // here so that no 2 GiB map is written).
    std::string out;
    ASSERT_EQ(shell("truncate -s 562949819203584 " + name, &out), 0) << out;
    // Allocations are capped at 64 MiB, so the map for 536870784 blocks of a MiB, about 2 GiB at 4
    // bytes an entry, cannot be allocated.
    hook_alloc_limit(64u << 20);
    result r = run_cmd({"convertfromraw", p("a.vdi"), name, "dynamic"});
    ::unlink(name.c_str());
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, "imgsmith: not enough memory\n");
}

TEST_F(Convert, SparseRawInputKeepsItsContent) {
    // Holes in the raw input are known zeros; data between them still counts.
    std::string name = p("sparse.raw");
    // An 8 MiB sparse file with 'x' at 5 MiB (block 5) and 'y' as its last byte (block 7), the
    // rest holes.
    ASSERT_EQ(shell("truncate -s 8M " + name + " && printf x | dd of=" + name +
                    " bs=1 seek=5242880 conv=notrunc status=none && printf y | dd of=" + name +
                    " bs=1 seek=8388607 conv=notrunc status=none"),
              0);
    for (const char* type : {"dynamic", "fixed"}) {
        ASSERT_EQ(run_cmd({"convertfromraw", p("a.vdi"), name, type}).rc, 0);
        std::string img = read_file(p("a.vdi"));
        if (std::string(type) == "dynamic") {
            // Only blocks 5 and 7 are stored, in slots 0 and 1 in that order.
            EXPECT_EQ(get32(img, 388), 2u);
            EXPECT_EQ(map_of(img), (std::vector<uint32_t>{FREE, FREE, FREE, FREE, FREE, 0, FREE, 1}));
        }
        ASSERT_EQ(run_cmd({"converttoraw", p("a.vdi"), p("out.raw")}).rc, 0);
        // The output must equal the sparse input, its holes read back as zeros.
        EXPECT_TRUE(read_file(p("out.raw")) == read_file(name)) << type;
    }
}

TEST_F(Convert, DiskFullOnSmallFileSystem) {
    std::string mnt = p("mnt"), why;
    if (!mount_small_tmpfs(mnt, &why)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
    // The unmount is bound to this object, so it runs even when a check below ends the test early.
    undo unmount{"umount " + mnt};
    std::string raw = raw_disk("dddddd");
    write_file(p("in.raw"), raw);
    // Six MiB of data do not fit the small file system, so a write fails partway.
    result r = run_cmd({"convertfromraw", mnt + "/a.vdi", p("in.raw"), "dynamic"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_NE(r.out.find("\n"), std::string::npos);  // progress line closed first
    // The first error line gives the errno text; the block message may come further on.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), mnt + "/a.vdi: No space left on device\n");
    EXPECT_NE(r.err.find(mnt + "/a.vdi: failed to write block 2\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(p("in.raw")) == raw);
}

TEST_F(Convert, BlockDevices) {
    std::string why;
    std::string backing = p("backing");
    // A 4 MiB loop device over a backing file; the test is skipped without one.
    std::string dev = attach_loop(backing, 4 * MiB, &why);
    if (dev.empty()) GTEST_SKIP() << "no loop device here: " << why;
    undo detach{"losetup -d " + dev};
    // The device holds old content everywhere.
    std::string old(4 * MiB, '\x55');
    {
        FILE* f = std::fopen(dev.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(old.data(), 1, old.size(), f);
        std::fclose(f);
    }
    // 3 MiB - 7 bytes with a zero block in the middle, smaller than the device.
    std::string raw = raw_disk("d0l", 3 * MiB - 7);
    write_file(p("in.raw"), raw);
    ASSERT_EQ(run_cmd({"convertfromraw", p("a.vdi"), p("in.raw"), "dynamic"}).rc, 0);

    // Image onto the device: every block written, zeros included; the rest
    // kept; and all of it synced before the command says it is done.
    hook_reset();
    std::vector<os_change> journal;
    hook_journal(&journal);
    // The journal records the OS changes made while the image is written onto the device.
    result r = run_cmd({"converttoraw", p("a.vdi"), dev});
    hook_journal(nullptr);
    EXPECT_EQ(r.rc, 0) << r.err;
    std::vector<os_change::kind_t> to_device;
    for (const os_change& c : journal)
        if (c.name == dev) to_device.push_back(c.kind);
    ASSERT_GE(to_device.size(), 2u);
    // The last change to the device must be a sync, so no write comes after it.
    EXPECT_EQ(to_device.back(), os_change::SYNC) << "written after the last sync";
    // A failed sync must fail the command, and "conversion finished" must not be printed.
    hook_fail_call(CALL_SYNC, 1, EIO);
    r = run_cmd({"converttoraw", p("a.vdi"), dev});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, dev + ": Input/output error\n" + dev + ": failed to sync raw file\n");
    EXPECT_EQ(r.out.find("conversion finished"), std::string::npos);
    shell("sync");
    std::string on_device = read_file(dev);
    // The writes made before the failed sync are on the device: the zero block replaced the 0x55
    // bytes there, while bytes past the disk end keep them.
    EXPECT_TRUE(on_device.substr(0, raw.size()) == raw);
    EXPECT_TRUE(on_device.substr(raw.size()) == old.substr(raw.size()));

    // The device as raw input: its size comes from its end.
    r = run_cmd({"convertfromraw", p("b.vdi"), dev, "dynamic"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // The image's disk size is the whole 4 MiB of the device.
    EXPECT_EQ(get64(read_file(p("b.vdi")), 368), 4 * MiB);

    // A device too short for the disk.
    write_file(p("big.raw"), raw_disk("dddd0"));
    // A 5 MiB disk cannot fit the 4 MiB device, so allocating its space fails with ENOSPC.
    ASSERT_EQ(run_cmd({"convertfromraw", p("big.vdi"), p("big.raw"), "dynamic"}).rc, 0);
    r = run_cmd({"converttoraw", p("big.vdi"), dev});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, dev + ": No space left on device\n" + dev + ": failed to allocate disk space for raw file\n");
}

}  // namespace
