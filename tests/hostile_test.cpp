// Images from strangers: damaged and hostile headers and maps, and files cut
// at every length, against info, converttoraw, compact and check (also
// with --repair). Each must end with a clear message and return code 0 or
// 20 (check: 0, 5, 10 or 20), in bounded memory, and compact must leave a
// file it fails to check untouched.
#include <unistd.h>

#include <functional>

#include "helpers.h"

namespace {

using namespace t;

// Block size of the base image, in bytes.
constexpr uint32_t BS = 4096;

std::string base_image() {
    // Four blocks of 4096 bytes, three stored; the header is padded to 1024 bytes so the map sits
    // at 512 and the blocks follow from 1024.
    layout l;
    l.blocks = 4;
    l.block_size = BS;
    l.allocated = 3;
    std::string bytes = make_header(l);
    bytes.resize(1024, '\0');
    // Block 0 is stored first, block 1 is free, and blocks 2 and 3 are stored second and third;
    // the second stored block is all zeros. The image is 1024 + 3 × 4096 = 13312 bytes.
    const uint32_t map[] = {0, FREE, 1, 2};
    for (int i = 0; i < 4; ++i) put32(bytes, 512 + 4 * i, map[i]);
    bytes += pattern_block(BS, 1) + std::string(BS, '\0') + pattern_block(BS, 2);
    return bytes;
}

class Hostile : public scratch {
protected:
    // Runs the commands on the bytes and checks the common promises.
    void try_all(const std::string& bytes, const std::string& what) {
        // Each command gets a fresh copy of the bytes and a reset, so a repair or compact cannot
        // affect the next command and the counters cover only its own run.
        std::string name = path("h.vdi");
        for (const char* command : {"info", "converttoraw", "compact", "check", "repair"}) {
            write_file(name, bytes);
            hook_reset();
            // repair is check run with --repair, so both accept check's return codes 5 and 10.
            const bool check = std::string(command) == "check" || std::string(command) == "repair";
            std::vector<std::string> words{check ? "check" : command, name};
            if (std::string(command) == "converttoraw") words.push_back(path("out.raw"));
            if (std::string(command) == "repair") words.push_back("--repair");
            result r = run_cmd(words);
            std::string label = what + " / " + command;
            ASSERT_TRUE(r.rc == 0 || r.rc == 20 || (check && (r.rc == 5 || r.rc == 10))) << label;
            if (r.rc == 20) {
                ASSERT_FALSE(r.err.empty()) << label;
                // Every line names the file, or the program for memory and breaks.
                for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
                    // Each line ends at its newline and the next starts just past it; for
                    // "a\nbc\n" the lines are "a" and "bc", and after the last newline at equals
                    // the size and the loop stops.
                    std::string line = r.err.substr(at, r.err.find('\n', at) - at);
                    EXPECT_TRUE(line.rfind(name + ": ", 0) == 0 || line.rfind(path("out.raw") + ": ", 0) == 0 ||
                                line.rfind("imgsmith: ", 0) == 0)
                        << label << ": " << line;
                }
            } else {
                // Any other accepted code must come with an empty standard error.
                EXPECT_EQ(r.err, "") << label;
            }
            // Bounded memory means no single request over 64 MiB, whatever the header claims;
            // nothing may stay open or allocated once the command returns.
            EXPECT_LE(hook_largest_allocation(), 64u << 20) << label;
            EXPECT_EQ(hook_open_files(), 0) << label;
            EXPECT_EQ(hook_live_allocations(), 0) << label;
            // A compact that returns 20 without printing the block report must leave the image
            // byte for byte as it was written.
            if (std::string(command) == "compact" && r.rc == 20 &&
                r.out.find("Blocks containing data") == std::string::npos) {
                EXPECT_TRUE(read_file(name) == bytes) << label << ": changed by a failed check";
            }
            ::unlink(path("out.raw").c_str());
        }
    }
};

TEST_F(Hostile, HeadersAndMaps) {
    // Each case changes one field of the base image, named by its label.
    struct {
        const char* what;
        std::function<void(std::string&)> change;
    } cases[] = {
        {"as made", [](std::string&) {}},
        {"map length wraps", [](std::string& b) { put32(b, 384, 0x40000000); }},
        {"map length wraps plus one", [](std::string& b) { put32(b, 384, 0x40000001); }},
        {"largest block count", [](std::string& b) { put32(b, 384, 0xFFFFFFFF); }},
        {"offset_data would wrap", [](std::string& b) { put32(b, 384, 0x3FFFFF01); }},
        {"no blocks", [](std::string& b) { put32(b, 384, 0); }},
        {"block size 0", [](std::string& b) { put32(b, 376, 0); }},
        {"block size 1", [](std::string& b) { put32(b, 376, 1); }},
        {"block size 17", [](std::string& b) { put32(b, 376, 17); }},
        {"block size 512", [](std::string& b) { put32(b, 376, 512); }},
        {"block size 2^31", [](std::string& b) { put32(b, 376, 0x80000000); }},
        {"block size 2^32-1", [](std::string& b) { put32(b, 376, 0xFFFFFFFF); }},
        {"block size just past the limit", [](std::string& b) { put32(b, 376, (64u << 20) + 1); }},
        {"map at 0", [](std::string& b) { put32(b, 340, 0); }},
        {"map inside the header", [](std::string& b) { put32(b, 340, 100); }},
        {"map past the end", [](std::string& b) { put32(b, 340, 0xFFFFFFF0); }},
        {"map at the end", [](std::string& b) { put32(b, 340, static_cast<uint32_t>(b.size())); }},
        {"data at 0", [](std::string& b) { put32(b, 344, 0); }},
        {"data over the map", [](std::string& b) { put32(b, 344, 513); }},
        {"data past the end", [](std::string& b) { put32(b, 344, 0xFFFFFFFF); }},
        {"disk size 2^64-1", [](std::string& b) { put64(b, 368, ~0ull); }},
        {"disk size 2^63", [](std::string& b) { put64(b, 368, 1ull << 63); }},
        {"disk size 0", [](std::string& b) { put64(b, 368, 0); }},
        {"disk size 1", [](std::string& b) { put64(b, 368, 1); }},
        {"entry 0xFFFFFFFE", [](std::string& b) { put32(b, 516, 0xFFFFFFFE); }},
        {"entry 0x7FFFFFFF", [](std::string& b) { put32(b, 516, 0x7FFFFFFF); }},
        {"entry just past the file", [](std::string& b) { put32(b, 516, 3); }},
        {"entries naming one place", [](std::string& b) { put32(b, 516, 0); }},
        {"all entries one place", [](std::string& b) { for (int i = 0; i < 4; ++i) put32(b, 512 + 4 * i, 2); }},
        {"stored count huge", [](std::string& b) { put32(b, 388, 0xFFFFFFFF); }},
        {"header size garbage", [](std::string& b) { put32(b, 72, 0xFFFFFFFF); }},
        {"fixed", [](std::string& b) { put32(b, 76, 2); }},
        {"type 0", [](std::string& b) { put32(b, 76, 0); }},
        {"version 0xFFFFFFFF", [](std::string& b) { put32(b, 68, 0xFFFFFFFF); }},
        {"description without end", [](std::string& b) { for (int i = 84; i < 340; ++i) b[i] = 'd'; }},
        {"everything 0xFF after the text",
         [](std::string& b) { for (size_t i = 68; i < 512; ++i) b[i] = '\xFF'; }},
        {"large block size and count",
         [](std::string& b) { put32(b, 376, 64u << 20); put32(b, 384, 100); put32(b, 344, 1024); }},
    };
    // "map length wraps" claims 0x40000000 blocks, whose map of 4 bytes each is 2^32 bytes, 0 in
    // 32 bits; "data over the map" puts the data at 513, inside the map's 512 to 528.
    for (const auto& c : cases) {
        std::string bytes = base_image();
        c.change(bytes);
        try_all(bytes, c.what);
    }
}

// The commands that read blocks refuse, with one message each, the headers
// their peers refuse, before the map is read; info still shows them.
TEST_F(Hostile, ReadersShareTheHeaderChecks) {
    struct {
        const char* what;
        std::function<void(std::string&)> change;
        std::string err;  // after "@h.vdi: "
    } cases[] = {
        {"version 0.0", [](std::string& b) { put32(b, 68, 0); }, "unsupported vdi version"},
        {"version 1.0", [](std::string& b) { put32(b, 68, 0x00010000); }, "unsupported vdi version"},
        {"version 1.2", [](std::string& b) { put32(b, 68, 0x00010002); }, "unsupported vdi version"},
        {"disk size beyond the blocks", [](std::string& b) { put64(b, 368, 1ull << 40); },
         "disk size beyond the blocks of the map"},
        {"disk size one byte beyond", [](std::string& b) { put64(b, 368, 4ull * BS + 1); },
         "disk size beyond the blocks of the map"},
        {"header size 383", [](std::string& b) { put32(b, 72, 383); }, "unsupported vdi header size"},
        {"unknown flag", [](std::string& b) { put32(b, 80, 0x10000); }, "unsupported vdi image flags"},
        {"block size 3072", [](std::string& b) { put32(b, 376, 3072); }, "unsupported block size 3072"},
        {"block size 1", [](std::string& b) { put32(b, 376, 1); }, "unsupported block size 1"},
        {"block extra data", [](std::string& b) { put32(b, 380, 512); }, "unsupported block extra data"},
        {"map larger than qemu-img takes", [](std::string& b) { put32(b, 384, 0x1FFFFF81); },
         "unsupported vdi image size"},
        {"disk larger than qemu-img takes", [](std::string& b) { put64(b, 368, 0x1fffff8000001ull); },
         "unsupported vdi image size"},
        {"map over the data", [](std::string& b) { put32(b, 344, 512 + 8); }, "block map overlaps header or data"},
        {"map inside the header", [](std::string& b) { put32(b, 340, 500); }, "block map overlaps header or data"},
    };
    // Both block readers must refuse each case with exactly that one line and code 20, create no
    // output file, leave the image unchanged and never allocate 4096 bytes or more.
    for (const auto& c : cases) {
        // "disk size one byte beyond": 4 blocks × 4096 = 16384, so 16385 lies past them; "map over
        // the data" puts the data at 520 while the 16-byte map runs from 512 to 528.
        std::string bytes = base_image();
        c.change(bytes);
        std::string name = path("h.vdi");
        for (const char* command : {"converttoraw", "compact"}) {
            write_file(name, bytes);
            hook_reset();
            std::vector<std::string> words{command, name};
            if (std::string(command) == "converttoraw") words.push_back(path("out.raw"));
            result r = run_cmd(words);
            EXPECT_EQ(r.rc, 20) << c.what << " / " << command;
            EXPECT_EQ(r.err, name + ": " + c.err + "\n") << c.what << " / " << command;
            EXPECT_FALSE(file_exists(path("out.raw"))) << c.what;
            EXPECT_TRUE(read_file(name) == bytes) << c.what << " / " << command;
            EXPECT_LT(hook_largest_allocation(), 4096u) << c.what << ": the map was read";
        }
        // info still reads such headers and succeeds.
        EXPECT_EQ(run_cmd({"info", name}).rc, 0) << c.what;
    }
    // The identity rules VirtualBox adds stay accepted for reading: an image
    // without UUIDs or with another logical sector size still converts.
    std::string bytes = base_image();
    // Clears the UUIDs, the 32 bytes from 0x188, and the logical sector size at 0x1D4.
    for (size_t i = 0x188; i < 0x1A8; ++i) bytes[i] = 0;
    put32(bytes, 0x1D4, 0);
    write_file(path("h.vdi"), bytes);
    result r = run_cmd({"converttoraw", path("h.vdi"), path("out.raw")});
    EXPECT_EQ(r.rc, 0) << r.err;
    // Block 1 is free and block 2 maps to the zero-filled stored block, so both read as zeros
    // between the two patterns.
    EXPECT_TRUE(read_file(path("out.raw")) == pattern_block(BS, 1) + std::string(BS, '\0') +
                                                 std::string(BS, '\0') + pattern_block(BS, 2));
}

// A small sparse file whose header claims the largest map the format can
// hold: refused at once, in little memory, as qemu-img refuses it.
TEST_F(Hostile, HugeMapClaimIsRefusedAtOnce) {
    std::string name = path("h.vdi");
    // Only the 512-byte header is kept; it then claims 0x3FFFFF00 blocks with data at 0xFFFFFE00
    // and no stored blocks.
    std::string bytes = base_image().substr(0, 512);
    put32(bytes, 384, 0x3FFFFF00);
    put32(bytes, 344, 0xFFFFFE00);
    put64(bytes, 368, 0x3FFFFF00ull << 20);
    put32(bytes, 388, 0);
    for (const char* command : {"converttoraw", "compact"}) {
        write_file(name, bytes);
        // Truncating to 0xFFFFFE00 extends the file without writing its bytes, so the claimed data
        // offset is exactly the file's end.
        ASSERT_EQ(::truncate(name.c_str(), 0xFFFFFE00ll), 0);
        hook_reset();
        std::vector<std::string> words{command, name};
        if (std::string(command) == "converttoraw") words.push_back(path("out.raw"));
        result r = run_cmd(words);
        EXPECT_EQ(r.rc, 20) << command;
        EXPECT_EQ(r.err, name + ": unsupported vdi image size\n") << command;
        // Standard output holds only BANNER: nothing about the image was reported.
        EXPECT_EQ(r.out, BANNER) << command;
        // Refusal must come before any allocation sized from the claim.
        EXPECT_LT(hook_largest_allocation(), 4096u) << command;
    }
    // The cross-check with qemu-img runs only where it is installed.
    if (!find_program("qemu-img").empty()) {
        std::string out;
        EXPECT_NE(shell("qemu-img info " + name, &out), 0);
        EXPECT_NE(out.find("Unsupported VDI image size"), std::string::npos) << out;
    }
}

// Every length up to the end of the map, where each byte changes what the
// header and map say, then a spread of lengths through the data (the fuzzer
// covers the rest).
TEST_F(Hostile, CutAtEveryLength) {
    const std::string full = base_image();
    // 512 + 16 = 528, the end of the four-entry map.
    const size_t map_end = 512 + 4 * 4;
    // Lengths 0 through 528 are each tried, 529 images in all, each with five commands.
    for (size_t length = 0; length <= map_end; ++length)
        try_all(full.substr(0, length), "cut at " + std::to_string(length));
    // Past the map the lengths step by 509: 529, 1038, 1547 and so on up to 13254, the last not
    // past 13312.
    for (size_t length = map_end + 1; length <= full.size(); length += 509)
        try_all(full.substr(0, length), "cut at " + std::to_string(length));
    // 13311 bytes: only the last data byte is missing.
    try_all(full.substr(0, full.size() - 1), "cut at the last byte");
}

}  // namespace
