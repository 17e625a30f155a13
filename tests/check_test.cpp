// check: the findings on images damaged byte by byte, what --repair makes of
// them, and that no image this program writes has a finding.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <random>

#include "helpers.h"
#include "image/findings.h"

namespace {

using namespace t;

// An image of `places` data places, each a pattern, the rest as given.
struct damaged {
    // Streamed after every failing expectation, so a failure in a loop over CASES names its case.
    const char* what;
    // Handed to write_image as is; the lambdas in CASES change offsets, type or version on top of
    // what dyn sets.
    layout l;
    // One entry per disk block, written without any check. A number names a place; FREE and ZERO
    // name none, as "zero blocks are not stored" shows, where {ZERO, 0, FREE} needs one place.
    std::vector<uint32_t> map;
    // Kept apart from l.allocated so a case can make the count wrong. For example, "count too
    // small" writes 3 places under blocks_allocated 2.
    uint32_t places;
    // Runs on the whole file after it is read back, so it can resize or append as well as set
    // header fields.
    void (*change)(std::string&);  // bytes changed after writing; may be null
    std::vector<std::string> lines;  // after "<image>: ", the summary last
    // Exit code of a plain check: 0 with no findings, 5 with only harmless ones, 10 with any
    // error.
    int rc;
    // When false, Repair expects --repair to keep this same exit code instead.
    bool repairable;  // --repair leaves it with no error
};

// Sets only the block count and the allocated count; every other field keeps layout's defaults.
layout dyn(uint32_t blocks, uint32_t allocated) {
    layout l;
    l.blocks = blocks;
    l.allocated = allocated;
    return l;
}

// Place k gets pattern_block(MiB, k + 1), so the seeds run from 1 to places and every place holds
// different bytes. For example, 3 places get seeds 1, 2 and 3.
std::vector<std::string> places_data(uint32_t places) {
    std::vector<std::string> data;
    for (uint32_t k = 0; k < places; ++k) data.push_back(pattern_block(MiB, k + 1));
    return data;
}

// The disk's blocks as the bytes describe them; empty when the map does not
// lie in the bytes or the block size is 0.
std::vector<std::string> disk_of(const std::string& bytes) {
    // The map is taken to end at the field at 340 plus four bytes for each entry counted at 384,
    // summed in 64 bits so a huge count cannot wrap. In the "map past the end of the file" case,
    // 512 + 4 × 4 = 528 is more than the 520 bytes left, so the result is empty.
    if (get32(bytes, 376) == 0 || get32(bytes, 340) + 4ull * get32(bytes, 384) > bytes.size()) return {};
    return disk_blocks(bytes);
}

// Each test works on the one path a.vdi, rewritten for every case, so no case depends on what an
// earlier case left there.
class Check : public scratch {
protected:
    std::string img() { return path("a.vdi"); }
    // The change runs on the bytes that write_image produced. Everything later, including the
    // before snapshots, therefore sees the damaged file.
    void write_case(const damaged& c) {
        write_image(img(), c.l, c.map, places_data(c.places));
        if (c.change) {
            std::string bytes = read_file(img());
            c.change(bytes);
            write_file(img(), bytes);
        }
    }
    // BANNER comes once, then each line follows the image path. For example, {"no problems found"}
    // gives BANNER + img() + ": no problems found\n".
    std::string expected_out(const std::vector<std::string>& lines) {
        std::string out = BANNER;
        for (const std::string& line : lines) out += img() + ": " + line + "\n";
        return out;
    }
    // What qemu-img check says of the image: true when it finds no error.
    bool qemu_clean(std::string* out) { return shell("qemu-img check -f vdi " + img(), out) == 0; }
};

// Order matters: RepairOutput and CheckInterrupted take the last and second-to-last entries by
// position, so a case added at the end changes what they test.
const damaged CASES[] = {
    {"clean", dyn(4, 3), {0, 1, FREE, 2}, 3, nullptr, {"no problems found"}, 0, true},
    {"zero blocks are not stored", dyn(3, 1), {ZERO, 0, FREE}, 1, nullptr, {"no problems found"}, 0, true},
    {"header size", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0, [](std::string& b) { put32(b, 72, 300); },
     {"header size 300 is below 384", "1 error, 0 harmless findings"}, 10, false},
    {"map inside the header", [] { layout l = dyn(4, 0); l.offset_blocks = 100; return l; }(),
     {FREE, FREE, FREE, FREE}, 0, nullptr,
     {"block map offset 100 lies inside the header", "1 error, 0 harmless findings"}, 10, false},
    {"map inside the header area", [] { layout l = dyn(4, 0); l.offset_blocks = 480; return l; }(),
     {FREE, FREE, FREE, FREE}, 0, nullptr,
     {"block map offset 480 overlaps the 512-byte header area", "1 error, 0 harmless findings"}, 10, false},
    {"data area over the map", [] { layout l = dyn(4, 0); l.offset_data = 520; return l; }(),
     {FREE, FREE, FREE, FREE}, 0, nullptr,
     {"data offset 520 lies inside the block map, which ends at byte 528",
      "the file runs 8 bytes past the end of its last place (harmless)", "1 error, 1 harmless finding"},
     10, false},
    {"image type", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0, [](std::string& b) { put32(b, 76, 7); },
     {"image type 7 is not one VirtualBox knows", "1 error, 0 harmless findings"}, 10, false},
    {"image flags", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0, [](std::string& b) { put32(b, 80, 0x10); },
     {"image flags 0x00000010 hold bits VirtualBox does not know", "1 error, 0 harmless findings"}, 10, false},
    {"logical sector size", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0, [](std::string& b) { put32(b, 0x1D4, 0); },
     {"logical sector size 0 is not 512", "1 error, 0 harmless findings"}, 10, false},
    {"disk size 0", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0, [](std::string& b) { put64(b, 368, 0); },
     {"disk size is 0", "1 error, 0 harmless findings"}, 10, false},
    {"block size 0: entries not looked at", dyn(4, 0), {7, 7, FREE, FREE}, 0,
     [](std::string& b) { put32(b, 376, 0); },
     {"block size is 0", "disk size 4194304 is more than its 4 blocks of 0 bytes cover",
      "2 errors, 0 harmless findings"},
     10, false},
    {"no blocks", dyn(0, 0), {}, 0, [](std::string& b) { put64(b, 368, 0); },
     {"disk size is 0", "blocks_in_hdd is 0", "2 errors, 0 harmless findings"}, 10, false},
    {"block size not a power of two", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0,
     [](std::string& b) { put32(b, 376, 3 * MiB / 4 * 2); put64(b, 368, 4ull * 3 * MiB / 4 * 2); },
     {"block size 1572864 is not a power of two", "1 error, 0 harmless findings"}, 10, false},
    {"block extra", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0, [](std::string& b) { put32(b, 380, 3); },
     {"block extra 3 is not a power of two", "1 error, 0 harmless findings"}, 10, false},
    {"count above the blocks", dyn(2, 3), {0, 1}, 3, nullptr,
     {"blocks_allocated 3 is above blocks_in_hdd 2",
      "blocks_allocated 3 is more than the 2 places in use (harmless: compact reclaims them)",
      "1 error, 1 harmless finding"},
     10, false},
    {"disk not covered", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0,
     [](std::string& b) { put64(b, 368, 4ull * MiB + 1); },
     {"disk size 4194305 is more than its 4 blocks of 1048576 bytes cover", "1 error, 0 harmless findings"}, 10,
     false},
    {"UUIDs zero", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0,
     [](std::string& b) { b.replace(0x188, 32, std::string(32, '\0')); },
     {"creation UUID is all zero", "modification UUID is all zero", "2 errors, 0 harmless findings"}, 10, false},
    {"map too long", [] { layout l = dyn(0x40000000, 0); l.offset_data = 1024; return l; }(), {}, 0,
     [](std::string& b) { put64(b, 368, 1); },
     {"data offset 1024 lies inside the block map, which ends at byte 4294967808",
      "blocks_in_hdd 1073741824 is more than a block map can hold", "2 errors, 0 harmless findings"},
     10, false},
    {"map past the end of the file", dyn(4, 0), {FREE, FREE, FREE, FREE}, 0,
     [](std::string& b) { b.resize(520); },
     {"block map (4 entries from byte 512) runs past the end of the file", "1 error, 0 harmless findings"}, 10,
     false},
    {"count too small", dyn(4, 2), {0, 1, 2, FREE}, 3, nullptr,
     {"disk block 2 names place 2, at or past blocks_allocated 2",
      "blocks_allocated 2 does not cover place 2: a new block would be written over it",
      "2 errors, 0 harmless findings"},
     10, true},
    {"data missing", dyn(4, 2), {0, 5, FREE, FREE}, 1, nullptr,
     {"disk block 1 names place 5, past the end of the file: its data is missing",
      "blocks_allocated 2 is more than the 1 places in use (harmless: compact reclaims them)",
      "1 error, 1 harmless finding"},
     10, false},
    {"last place cut short", dyn(2, 2), {0, 1}, 2, [](std::string& b) { b.resize(b.size() - 1); },
     {"disk block 1 names place 1, past the end of the file: its data is missing", "1 error, 0 harmless findings"},
     10, false},
    {"shared place", dyn(4, 2), {0, 0, 1, FREE}, 2, nullptr,
     {"disk blocks 0 and 1 both name place 0", "1 error, 0 harmless findings"}, 10, true},
    {"shared place and an unused one", dyn(4, 2), {0, 0, FREE, FREE}, 2, nullptr,
     {"disk blocks 0 and 1 both name place 0",
      "blocks_allocated 2 is more than the 1 places in use (harmless: compact reclaims them)",
      "1 error, 1 harmless finding"},
     10, true},
    {"three share a place", dyn(4, 2), {1, 1, 1, FREE}, 2, nullptr,
     {"disk blocks 0 and 1 both name place 1", "disk blocks 0 and 2 both name place 1",
      "blocks_allocated 2 is more than the 1 places in use (harmless: compact reclaims them)",
      "2 errors, 1 harmless finding"},
     10, true},
    {"fixed image with a shared place", [] { layout l = dyn(4, 4); l.type = 2; return l; }(), {0, 0, 2, 3}, 4,
     nullptr,
     {"disk blocks 0 and 1 both name place 0",
      "blocks_allocated 4 is more than the 3 places in use (harmless: compact reclaims them)",
      "1 error, 1 harmless finding"},
     10, true},
    {"unused places", dyn(4, 2), {0, FREE, FREE, FREE}, 2, nullptr,
     {"blocks_allocated 2 is more than the 1 places in use (harmless: compact reclaims them)",
      "0 errors, 1 harmless finding"},
     5, false},
    {"file too long", dyn(4, 1), {0, FREE, FREE, FREE}, 1, [](std::string& b) { b.append(100, 'x'); },
     {"the file runs 100 bytes past the end of its last place (harmless)", "0 errors, 1 harmless finding"}, 5,
     false},
    {"several together", dyn(5, 2), {0, 0, 3, 9, FREE}, 4, nullptr,
     {"disk blocks 0 and 1 both name place 0", "disk block 2 names place 3, at or past blocks_allocated 2",
      "disk block 3 names place 9, past the end of the file: its data is missing",
      "blocks_allocated 2 does not cover place 3: a new block would be written over it",
      "blocks_allocated 2 is more than the 1 places in use (harmless: compact reclaims them)",
      "4 errors, 1 harmless finding"},
     10, false},
    {"several, all mendable", dyn(6, 2), {0, 0, 3, 1, FREE, 0}, 4, nullptr,
     {"disk blocks 0 and 1 both name place 0", "disk block 2 names place 3, at or past blocks_allocated 2",
      "disk blocks 0 and 5 both name place 0",
      "blocks_allocated 2 does not cover place 3: a new block would be written over it",
      "4 errors, 0 harmless findings"},
     10, true},
};

// For every case, plain check must print exactly the listed findings, write nothing to stderr and
// leave the file byte for byte as it was.
TEST_F(Check, DamagedImages) {
    for (const damaged& c : CASES) {
        write_case(c);
        std::string before = read_file(img());
        result r = run_cmd({"check", img()});
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.out, expected_out(c.lines)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        // A whole-file comparison catches any write by check, even one that puts back the same
        // field.
        EXPECT_TRUE(read_file(img()) == before) << c.what;
        // The test helpers' verdicts are the same statement.
        EXPECT_EQ(inconsistency(before).empty(), c.rc != 10) << c.what;
    }
}

// Only the header and the map are read, whatever the number of blocks.
TEST_F(Check, ReadsOnlyHeaderAndMap) {
    // Eight allocated MiB places, yet exactly two reads are expected, so any read of block data
    // would push the count above two.
    write_image(img(), dyn(8, 8), {0, 1, 2, 3, 4, 5, 6, 7}, places_data(8));
    // Counting starts after the image is written, so only the check run's calls are measured.
    hook_reset();
    ASSERT_EQ(run_cmd({"check", img()}).rc, 0);
    EXPECT_EQ(hook_calls(CALL_READ), 2u);  // header, map
    EXPECT_EQ(hook_calls(CALL_WRITE), 0u);
    EXPECT_EQ(hook_calls(CALL_COPY), 0u);
}

TEST_F(Check, CouldNotCheck) {
    // In err, a leading "@" stands for the image path and is replaced before comparing; out is the
    // whole stdout.
    struct {
        const char* what;
        std::string bytes;  // empty: no file
        std::vector<std::string> words;  // after "check <image>"
        std::string out, err;
    } cases[] = {
        {"no such file", "", {}, BANNER, "@: No such file or directory\n"},
        {"short file", std::string(100, 'x'), {}, BANNER, "@: failed to read vdi header\n"},
        {"not an image", std::string(4096, 'x'), {}, BANNER, "@: not a vdi file\n"},
        {"version 1.0", [] { layout l; l.version = 0x00010000; return make_header(l); }(), {}, BANNER,
         "@: unsupported vdi version\n"},
        {"repair, not an image", std::string(4096, 'x'), {"--repair"}, BANNER, "@: not a vdi file\n"},
        {"unknown option", "", {"--fix"}, std::string(BANNER) + USAGE, ""},
        {"too many words", "", {"--repair", "x"}, std::string(BANNER) + USAGE, ""},
    };
    for (const auto& c : cases) {
        ::unlink(img().c_str());
        if (!c.bytes.empty()) write_file(img(), c.bytes);
        std::vector<std::string> words{"check", img()};
        words.insert(words.end(), c.words.begin(), c.words.end());
        result r = run_cmd(words);
        std::string err = c.err;
        // rfind with position 0 tests only for a prefix. For example, "@: not a vdi file\n"
        // becomes img() + ": not a vdi file\n".
        if (err.rfind("@", 0) == 0) err = img() + err.substr(1);
        // 20 means the image could not be checked, kept apart from 10 (errors found); unreadable
        // files and usage errors both give it.
        EXPECT_EQ(r.rc, 20) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, err) << c.what;
        // Even with --repair, a file that cannot be checked is left untouched, and a missing one
        // must stay missing.
        EXPECT_EQ(read_file(img()), c.bytes) << c.what;
    }
    // check alone is a usage error.
    result r = run_cmd({"check"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.out, std::string(BANNER) + USAGE);
}

// --repair: what can be mended is, the disk reads as before, and the verdict
// is the one on the repaired image.
TEST_F(Check, Repair) {
    // The qemu-img cross-check runs only when the program is on the path.
    const bool have_qemu = !find_program("qemu-img").empty();
    for (const damaged& c : CASES) {
        write_case(c);
        std::string before = read_file(img());
        // Taken from the damaged bytes before repair; it is empty when the map lies outside the
        // file or the block size is 0.
        std::vector<std::string> disk = disk_of(before);
        std::string raw_before;
        // converttoraw is only required to work on images without errors or with errors repair can
        // mend; other damaged images may be refused.
        bool readable = c.repairable || c.rc != 10;
        if (readable) {
            ASSERT_EQ(run_cmd({"converttoraw", img(), path("before.raw")}).rc, 0) << c.what;
            raw_before = read_file(path("before.raw"));
        }
        result r = run_cmd({"check", img(), "--repair"});
        std::string after = read_file(img());
        EXPECT_EQ(r.err, "") << c.what;
        // With nothing to mend, --repair prints just what plain check prints.
        if (c.rc == 0) {
            EXPECT_EQ(r.rc, 0) << c.what;
            EXPECT_EQ(r.out, expected_out(c.lines)) << c.what;  // nothing more to say
        }
        if (c.repairable) {
            // A repaired image may keep harmless findings. "shared place and an unused one" keeps
            // its unused place, so 5 is allowed.
            EXPECT_TRUE(r.rc == 0 || r.rc == 5) << c.what << r.out;
            EXPECT_EQ(inconsistency(after), "") << c.what;
            EXPECT_EQ(virtualbox_refusal(after), "") << c.what;
            // A second check agrees, and a second repair has nothing to do.
            EXPECT_EQ(run_cmd({"check", img()}).rc, r.rc) << c.what;
            ASSERT_EQ(run_cmd({"check", img(), "--repair"}).rc, r.rc) << c.what;
            EXPECT_TRUE(read_file(img()) == after) << c.what;
        } else {
            // Whatever is mended, an error that is left keeps the exit code of the plain check.
            EXPECT_EQ(r.rc, c.rc) << c.what << r.out;
            // Shared places and a count too small are mended beside what is
            // left; with neither, nothing is written.
            bool mendable = false;
            // Only findings about shared places ("both name") or a count too small ("does not
            // cover") lead to writes. "several together" has both, so its file may change even
            // though its code stays 10.
            for (const std::string& line : c.lines)
                mendable |= line.find("both name") != std::string::npos || line.find("does not cover") != std::string::npos;
            if (!mendable) {
                EXPECT_TRUE(after == before) << c.what << ": nothing to mend, nothing written";
            }
        }
        // The disk as the map describes it must not change. Where disk_of was empty before, it
        // must stay empty.
        EXPECT_TRUE(disk_of(after) == disk) << c.what;
        if (readable) {
            ASSERT_EQ(run_cmd({"converttoraw", img(), path("after.raw")}).rc, 0) << c.what;
            // The whole raw disk read through the program must match, not only the blocks disk_of
            // sees.
            EXPECT_TRUE(read_file(path("after.raw")) == raw_before) << c.what;
        }
        if (have_qemu && c.repairable) {
            std::string out;
            EXPECT_TRUE(qemu_clean(&out)) << c.what << ": " << out;
        }
    }
}

TEST_F(Check, RepairOutput) {
    // Traced: map {0, 0, 3, 1, FREE, 0} with 4 places names place 2 nowhere. Block 1 is copied
    // into place 2 and block 5 into a new place 4, so blocks_allocated goes to 5, and progress
    // steps through the two copies.
    write_case(CASES[std::size(CASES) - 1]);  // several, all mendable
    result r = run_cmd({"check", img(), "--repair"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, expected_out({"disk blocks 0 and 1 both name place 0",
                                   "disk block 2 names place 3, at or past blocks_allocated 2",
                                   "disk blocks 0 and 5 both name place 0",
                                   "blocks_allocated 2 does not cover place 3: a new block would be written over it",
                                   "4 errors, 0 harmless findings", "blocks_allocated raised from 2 to 5"}) +
                         "\rrepairing 0%\rrepairing 50%\rrepairing 100%\n" +
                         img() + ": disk block 1 copied to place 2 of its own\n" + img() +
                         ": disk block 5 copied to place 4 of its own\n" + img() + ": no problems found\n");
    EXPECT_EQ(map_of(read_file(img())), (std::vector<uint32_t>{0, 2, 3, 1, FREE, 4}));
    // What is left is said.
    write_case(CASES[std::size(CASES) - 2]);  // several together, data missing
    r = run_cmd({"check", img(), "--repair"});
    EXPECT_EQ(r.rc, 10);
    EXPECT_NE(r.out.find(img() + ": disk block 3 left as it is: its data is missing\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(img() + ": unused places left to compact\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(img() + ": disk block 1 copied to place 1 of its own\n"), std::string::npos) << r.out;
    EXPECT_EQ(map_of(read_file(img())), (std::vector<uint32_t>{0, 1, 3, 9, FREE}));
    // A header out of place: nothing is written.
    layout l = dyn(4, 2);
    l.offset_data = 520;
    write_image(img(), l, {FREE, FREE, FREE, FREE}, {});
    std::string before = read_file(img());
    r = run_cmd({"check", img(), "--repair"});
    EXPECT_EQ(r.rc, 10);
    EXPECT_NE(r.out.find(img() + ": the block map or the data area is out of place: nothing repaired\n"),
              std::string::npos) << r.out;
    EXPECT_TRUE(read_file(img()) == before);
}

// Every image this program writes is clean.
TEST_F(Check, ImagesThisProgramWrites) {
    // A pattern MiB, a zero MiB and a half MiB of pattern, so the converters meet a zero block and
    // a length that is not a whole number of MiB.
    std::string raw = pattern_block(MiB, 1) + std::string(MiB, '\0') + pattern_block(MiB / 2, 2);
    write_file(path("in.raw"), raw);
    // "@a.vdi" is the same file img() names; each maker overwrites it before it is checked.
    std::vector<std::vector<std::string>> makers = {
        {"create", "@a.vdi", "fixed", "1"},
        {"create", "@a.vdi", "dynamic", "3"},
        {"convertfromraw", "@a.vdi", "@in.raw", "fixed"},
        {"convertfromraw", "@a.vdi", "@in.raw", "dynamic"},
    };
    for (const auto& m : makers) {
        ASSERT_EQ(run_cmd(named(m)).rc, 0) << m[0] << " " << m[3];
        result r = run_cmd({"check", img()});
        EXPECT_EQ(r.rc, 0) << m[0] << " " << m[3] << r.out;
        EXPECT_EQ(r.out, std::string(BANNER) + img() + ": no problems found\n");
    }
    // Compacted: the last image, with its zero block released, and one with
    // data moved down.
    ASSERT_EQ(run_cmd({"compact", img()}).rc, 0);
    EXPECT_EQ(run_cmd({"check", img()}).rc, 0);
    // The zero block sits in place 1 between data places, so compact must release it and move
    // places 2 and 3 down.
    write_image(img(), dyn(4, 4), {0, 1, 2, 3}, {pattern_block(MiB, 1), std::string(MiB, '\0'),
                                                 pattern_block(MiB, 3), pattern_block(MiB, 4)});
    ASSERT_EQ(run_cmd({"compact", img()}).rc, 0);
    EXPECT_EQ(run_cmd({"check", img()}).rc, 0);
    // And an image setuuid gave a new identity.
    ASSERT_EQ(run_cmd({"setuuid", img()}).rc, 0);
    EXPECT_EQ(run_cmd({"check", img()}).rc, 0);
}

// A repair stopped anywhere (a break, a failing call, a crash with torn
// writes) leaves an image no worse than before, and a rerun finishes it.
class CheckInterrupted : public Check {
protected:
    // Puts back the damaged "several, all mendable" image before each run and records the baseline
    // that interrupted runs are judged against. The hooks are reset last, after the image is
    // written.
    void start() {
        write_case(CASES[std::size(CASES) - 1]);  // several, all mendable: a raise and two copies
        original_ = read_file(img());
        disk_ = disk_blocks(original_);
        hook_reset();
    }
    // The uninterrupted result is what every rerun must reach byte for byte. The call counts it
    // leaves are what EveryCallFailingInTurn iterates over.
    void run_whole() {
        start();
        ASSERT_EQ(run_cmd({"check", img(), "--repair"}).rc, 0);
        finished_ = read_file(img());
    }
    // Only errors are returned; harmless findings are not compared, since an interrupted repair
    // may leave unused places behind.
    uint32_t errors_of(const std::string& bytes) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        uint32_t errors = 0, harmless = 0;
        // The map start is read from the field at 340 of the bytes themselves. The expectation
        // requires the header to be readable enough to count.
        EXPECT_TRUE(count_findings(p, p + get32(bytes, 340), bytes.size(), &errors, &harmless));
        return errors;
    }
    // "No worse" means two things: the disk reads the same, and there are no more errors than in
    // the damaged original.
    void check_state(const std::string& file, const std::string& what) {
        ASSERT_TRUE(disk_blocks(file) == disk_) << what;
        EXPECT_LE(errors_of(file), errors_of(original_)) << what;
    }
    // After any interruption, one more plain repair must complete and reach exactly the
    // uninterrupted result.
    void check_and_finish(const std::string& what) {
        check_state(read_file(img()), what);
        hook_reset();
        result r = run_cmd({"check", img(), "--repair"});
        ASSERT_EQ(r.rc, 0) << what << r.out << r.err;
        EXPECT_TRUE(read_file(img()) == finished_) << what;
    }
    std::string original_, finished_;
    std::vector<std::string> disk_;
};

TEST_F(CheckInterrupted, BreakAtEveryPoll) {
    run_whole();
    // The mendable case makes two copies, so there are two polls at which to break.
    for (uint32_t poll = 1; poll <= 2; ++poll) {  // one per copy
        start();
        hook_break_at_poll(poll);
        result r = run_cmd({"check", img(), "--repair"});
        EXPECT_EQ(r.rc, 20) << poll;
        EXPECT_EQ(r.err, "imgsmith: interrupted\n") << poll;
        // A break must not leave files open or memory held.
        EXPECT_EQ(hook_open_files(), 0);
        EXPECT_EQ(hook_live_allocations(), 0);
        check_and_finish("break at poll " + std::to_string(poll));
    }
}

TEST_F(CheckInterrupted, EveryCallFailingInTurn) {
    run_whole();
    // The counts come from the whole run that was just made, so every call of each kind is failed
    // once, in its own run.
    uint32_t counts[CALL_KINDS];
    for (int k = 0; k < CALL_KINDS; ++k) counts[k] = hook_calls(static_cast<os_call>(k));
    // At least the header and the map are written, so these loops cannot be empty.
    ASSERT_GE(counts[CALL_WRITE], 2u);  // header, map
    ASSERT_GE(counts[CALL_SYNC], 3u);
    for (os_call kind : {CALL_WRITE, CALL_SYNC, CALL_READ, CALL_COPY}) {
        for (uint32_t nth = 1; nth <= counts[kind]; ++nth) {
            start();
            // Writes fail as if the disk were full, other calls as if with an I/O error.
            hook_fail_call(kind, nth, kind == CALL_WRITE ? ENOSPC : EIO);
            result r = run_cmd({"check", img(), "--repair"});
            std::string what = "call kind " + std::to_string(kind) + " #" + std::to_string(nth);
            expect_failed_cleanly(r, what);
            check_and_finish(what);
        }
    }
}

TEST_F(CheckInterrupted, CrashAfterEveryChange) {
    run_whole();
    start();
    // Records every change the repair makes, so each crash state can be rebuilt from the original
    // bytes.
    std::vector<os_change> journal;
    hook_journal(&journal);
    ASSERT_EQ(run_cmd({"check", img(), "--repair"}).rc, 0);
    hook_journal(nullptr);
    ASSERT_FALSE(journal.empty());
    // A fixed seed makes every crash state the same on each run, so a failure can be reproduced.
    std::mt19937 rng(11);
    // cut runs up to and including the journal size, so both the untouched file and the complete
    // repair are tried.
    for (size_t cut = 0; cut <= journal.size(); ++cut) {
        for (int variant = 0; variant < 12; ++variant) {
            std::string file = crash_state(original_, journal, cut, variant, rng);
            std::string what = "cut after change " + std::to_string(cut) + ", variant " + std::to_string(variant);
            check_state(file, what);
            // All twelve variants are judged by check_state, but only the first three of each cut
            // are written back and repaired, to keep the run short.
            if (variant < 3) {
                write_file(img(), file);
                ASSERT_EQ(run_cmd({"check", img(), "--repair"}).rc, 0) << what;
                EXPECT_TRUE(read_file(img()) == finished_) << what;
            }
        }
    }
}

}  // namespace
