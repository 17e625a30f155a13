// Header checks and the info report.
#include <cstring>

#include "helpers.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

using namespace t;

// file_info_is_valid takes a 64-byte field. Only the bytes before its first zero byte count. They
// must contain "VirtualBox Disk Image" or the QEMU text, with exact letter case. Control bytes
// other than 9 to 13, and DEL, fail; bytes from 0x80 up pass.
TEST(FileInfo, TextCheck) {
    struct {
        std::string text;  // the 64 bytes, zero-padded
        bool valid;
    } cases[] = {
        {"<<< Sun VirtualBox Disk Image >>>\n", true},
        {"<<< Oracle VM VirtualBox Disk Image >>>\n", true},
        {"VirtualBox Disk Image", true},
        {"my own VirtualBox Disk Image, made by hand", true},
        {"<<< virtualbox disk image >>>\n", false},  // letter case counts
        {"<<< QEMU VM Virtual Disk Image >>>\n", true},
        {"<<< Oracle VM VirtualBox Disk Image >>>\n", true},
        {"<<< innotek VirtualBox Disk Image >>>\n", true},
        {"<<< Sun xVM VirtualBox Disk Image >>>\n", true},
        {"<<< QEMU VM virtual disk image >>>\n", false},
        {"Virtual Disk", false},
        {"", false},
        {"VirtualBox Disk Imag", false},
        {std::string("\tVirtualBox Disk Image\r\n\x0b\x0c", 26), true},  // 9 to 13 pass
        {"VirtualBox Disk Image \x7f", false},
        {"VirtualBox Disk Image \x1b", false},
        {"VirtualBox Disk Image \x01", false},
        {"VirtualBox Disk Image \x08", false},
        {"VirtualBox Disk Image \x0e", false},
        {"VirtualBox Disk Image \x1f", false},
        {"VirtualBox Disk Image \x80\xff", true},
        // Only the text before the zero byte counts.
        {std::string("abc\0VirtualBox Disk Image", 25), false},
        {std::string("VirtualBox Disk Image\0\x1b", 23), true},
        // 64 bytes without a zero byte fail, even with the text in them.
        {"VirtualBox Disk Image" + std::string(43, ' '), false},
        {"VirtualBox Disk Image" + std::string(42, ' '), true},
    };
    for (const auto& c : cases) {
        uint8_t field[64] = {};
        // The field starts all zero, so shorter texts are zero-padded and longer ones are cut at
        // 64. That is what splits the last two cases: 21 + 43 = 64 bytes leave no zero byte, while
        // 21 + 42 = 63 leave one.
        std::memcpy(field, c.text.data(), std::min<size_t>(64, c.text.size()));
        EXPECT_EQ(file_info_is_valid(field), c.valid) << c.text;
    }
}

// Each test gets its own scratch directory, so a.vdi never collides between tests.
class Info : public scratch {};

const char* const DYNAMIC_1G_REPORT =
    "Version: 1.1\n"
    "Header size: 400 (0x190)\n"
    "Image type: dynamic\n"
    "Image flags: 0x00000000\n"
    "Description: <none>\n"
    "Offset blocks: 512 (0x200)\n"
    "Offset data: 4608 (0x1200)\n"
    "Cylinders: 0\n"
    "Heads: 0\n"
    "Sectors: 0\n"
    "Sector size: 512 (0x200)\n"
    "Disk size: 1.00 GiB (0x40000000)\n"
    "Block size: 1048576 (0x100000)\n"
    "Block extra data: 0\n"
    "Blocks in HDD: 1024\n"
    "Blocks allocated: 0\n";

// The built program and the in-process run must both print the banner then exactly this report,
// return 0 and write nothing to stderr.
TEST_F(Info, DynamicReport) {
    layout l;
    l.blocks = 1024;
    write_file(path("a.vdi"), make_header(l));
    for (bool real : {true, false}) {
        result r = real ? run_tool({"info", path("a.vdi")}) : run_cmd({"info", path("a.vdi")});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, std::string(BANNER) + DYNAMIC_1G_REPORT);
        EXPECT_EQ(r.err, "");
    }
}

// The report lines that differ from the 1 GiB dynamic one, for headers
// changed by a function.
TEST_F(Info, FieldForms) {
    // Disk sizes show two decimals, cut rather than rounded. ~0 is 2^34 GiB less one byte and
    // shows 17179869183.99. (1 << 62) + (3 << 29) is 2^32 + 1.5 GiB, so the whole part must not
    // wrap at 32 bits.
    struct {
        const char* what;
        void (*change)(std::string&);
        std::vector<std::string> lines;
    } cases[] = {
        {"10 GiB", [](std::string& h) { put64(h, 368, 10ull << 30); },
         {"Disk size: 10.00 GiB (0x280000000)\n"}},
        {"1.5 GiB", [](std::string& h) { put64(h, 368, 1610612736ull); },
         {"Disk size: 1.50 GiB (0x60000000)\n"}},
        {"below 1 GiB", [](std::string& h) { put64(h, 368, 1572864ull); },
         {"Disk size: 0.00 GiB (0x180000)\n"}},
        {"largest", [](std::string& h) { put64(h, 368, ~0ull); },
         {"Disk size: 17179869183.99 GiB (0xffffffffffffffff)\n"}},
        {"whole GiB beyond 32 bits", [](std::string& h) { put64(h, 368, (1ull << 62) + (3ull << 29)); },
         {"Disk size: 4294967297.50 GiB (0x4000000060000000)\n"}},
        {"low word zero", [](std::string& h) { put64(h, 368, 1ull << 32); },
         {"Disk size: 4.00 GiB (0x100000000)\n"}},
        {"unknown type", [](std::string& h) { put32(h, 76, 3); }, {"Image type: unknown\n"}},
        {"fixed", [](std::string& h) { put32(h, 76, 2); }, {"Image type: fixed\n"}},
        {"version 1.0", [](std::string& h) { put32(h, 68, 0x00010000); }, {"Version: 1.0\n"}},
        // Every number unsigned.
        {"top bits set",
         [](std::string& h) {
             // Each value here has its top bit set, so a signed read would print negative.
             // 0xFFFFFFFF at 68 gives 65535 for each half of the version, and 0x80000200 at 344
             // prints as 2147484160.
             put32(h, 348, 0xFFFFFFFF);
             put32(h, 72, 0x80000000);
             put32(h, 344, 0x80000200);
             put32(h, 376, 0xFFFFFFFF);
             put32(h, 68, 0xFFFFFFFF);
             // These six offsets feed the six report lines below that read 0x80000001 =
             // 2147483649.
             for (size_t at : {352, 356, 360, 380, 384, 388}) put32(h, at, 0x80000001);
         },
         {"Version: 65535.65535\n", "Header size: 2147483648 (0x80000000)\n", "Cylinders: 4294967295\n",
          "Offset data: 2147484160 (0x80000200)\n", "Heads: 2147483649\n", "Sectors: 2147483649\n",
          "Sector size: 2147483649 (0x80000001)\n", "Block size: 4294967295 (0xffffffff)\n",
          "Block extra data: 2147483649\n", "Blocks in HDD: 2147483649\n", "Blocks allocated: 2147483649\n"}},
        {"flags", [](std::string& h) { put32(h, 80, 0xABC); }, {"Image flags: 0x00000abc\n"}},
        {"description", [](std::string& h) { std::memcpy(&h[84], "my disk", 7); },
         {"Description: my disk\n"}},
        // Bytes that would act on a terminal, or forge a report line, are
        // shown as \xHH, and so is the backslash.
        {"description with control sequences",
         [](std::string& h) {
             // ESC, BEL, CR and LF must all be escaped, so the text after CR LF stays on the
             // Description line instead of showing as a second Image type line.
             const char text[] = "\x1b[2J\x1b]0;owned\x07\r\nImage type: fixed";
             // sizeof text - 1 leaves out the literal's closing zero; the header byte after the
             // text is already zero.
             std::memcpy(&h[84], text, sizeof text - 1);
         },
         {"Description: \\x1b[2J\\x1b]0;owned\\x07\\x0d\\x0aImage type: fixed\n"}},
        {"description with a backslash, DEL and high bytes",
         [](std::string& h) { std::memcpy(&h[84], "a\\x41\x7f\x80\xff~ ", 10); },
         {"Description: a\\x5cx41\\x7f\\x80\\xff~ \n"}},
        {"description of 256 high bytes",
         [](std::string& h) { std::memset(&h[84], 0xE9, 256); },
         {[] {
             // None of the 256 bytes is zero, so the description runs to the field's end and each
             // byte prints as the four characters \xe9.
             std::string line = "Description: ";
             for (int i = 0; i < 256; ++i) line += "\\xe9";
             return line + "\n";
         }()}},
        {"description filling its field",
         [](std::string& h) { std::memset(&h[84], 'x', 256); h[340] = 'Q'; },
         {"Description: " + std::string(256, 'x') + "\n", "Offset blocks: 593 (0x251)\n"}},
    };
    // Every case starts from a fresh header, so no patch carries into the next case.
    for (const auto& c : cases) {
        layout l;
        l.blocks = 1024;
        std::string h = make_header(l);
        c.change(h);
        write_file(path("a.vdi"), h);
        result r = run_tool({"info", path("a.vdi")});
        EXPECT_EQ(r.rc, 0) << c.what;
        std::string expected = std::string(BANNER) + DYNAMIC_1G_REPORT;
        // Lines are replaced, not inserted, so one case may change several lines. For "description
        // filling its field", the 'Q' at 340 turns offset blocks 0x200 into 0x251 = 593, and the
        // 256 x's print without running into it.
        for (const std::string& line : c.lines) {
            std::string label = line.substr(0, line.find(':') + 1);
            // Searching after a newline matches the label only at a line start. The banner ends in
            // a newline, so the first line, Version, is found the same way, and + 1 steps past
            // that newline.
            size_t at = expected.find("\n" + label) + 1;
            // The replaced length runs through the old line's own newline, which the new line
            // brings back.
            expected.replace(at, expected.find('\n', at) + 1 - at, line);
        }
        EXPECT_EQ(r.out, expected) << c.what;
    }
}

// An info run that cannot use the file returns 20, prints only the banner on stdout, and writes
// one line naming the file on stderr. 100 and 511 bytes both fall short of the 512-byte header.
TEST_F(Info, HeaderFailures) {
    std::string good = make_header(layout{});
    std::string bad_signature = good;
    // Byte 67 is the top byte of the 32-bit value at 64, so only that value differs from the good
    // header.
    bad_signature[67] = '\xBF';
    std::string no_zero = good;
    std::memset(&no_zero[0], 'V', 64);
    // The accepted text over the first 21 of 64 'V' bytes: it would pass, but no zero byte ends it
    // inside the field.
    std::memcpy(&no_zero[0], "VirtualBox Disk Image", 21);
    std::string escape = good;
    // ESC is a control byte outside 9 to 13, placed in the text before its zero byte.
    escape[3] = '\x1b';
    struct {
        const char* what;
        std::string bytes;  // empty: no file
        std::string err;
    } cases[] = {
        {"missing", "", "@x.vdi: No such file or directory\n"},
        {"100 bytes", std::string(100, 'x'), "@x.vdi: failed to read vdi header\n"},
        {"511 bytes", good.substr(0, 511), "@x.vdi: failed to read vdi header\n"},
        {"signature", bad_signature, "@x.vdi: not a vdi file\n"},
        {"no zero byte", no_zero, "@x.vdi: not a vdi file\n"},
        {"escape byte", escape, "@x.vdi: not a vdi file\n"},
    };
    for (const auto& c : cases) {
        std::string name = path("x.vdi");
        ::unlink(name.c_str());
        if (!c.bytes.empty()) write_file(name, c.bytes);
        // Turns "@x.vdi" into the scratch path; the colon ends the name.
        std::string err = named(c.err);
        // The real program, and in process where leaks can be counted.
        for (bool real : {true, false}) {
            result r = real ? run_tool({"info", name}) : run_cmd({"info", name});
            EXPECT_EQ(r.rc, 20) << c.what;
            EXPECT_EQ(r.out, BANNER) << c.what;
            EXPECT_EQ(r.err, err) << c.what;
            // info neither creates a missing file nor removes a bad one.
            EXPECT_EQ(file_exists(name), !c.bytes.empty()) << c.what;
        }
        // Checked after both runs: the in-process one must have closed every file and freed every
        // allocation, even on these failures.
        EXPECT_EQ(hook_open_files(), 0);
        EXPECT_EQ(hook_live_allocations(), 0);
    }
}

TEST_F(Info, ReadErrorAndOutOfMemory) {
    write_file(path("a.vdi"), make_header(layout{}));
    // Only the first read fails, with EIO. The run reports the system's message and then its own,
    // on two lines.
    hook_fail_call(CALL_READ, 1, EIO);
    result r = run_cmd({"info", path("a.vdi")});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, path("a.vdi") + ": Input/output error\n" + path("a.vdi") +
                         ": failed to read vdi header\n");
    for (uint32_t nth : {1u, 2u}) {
        // Clears the read failure and the previous allocation failure, so each run has one fault.
        hook_reset();
        // Failing the first or the second allocation must each give one line under the program's
        // name, with nothing left allocated.
        hook_fail_call(CALL_ALLOC, nth, ENOMEM);
        r = run_cmd({"info", path("a.vdi")});
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.err, "imgsmith: not enough memory\n");
        EXPECT_EQ(hook_live_allocations(), 0);
    }
}

TEST_F(Info, ReadOnlyImage) {
    write_image(path("a.vdi"), layout{}, {FREE, FREE, FREE, FREE}, {});
    // Opening for writing fails, as on read-only media, whoever runs the test.
    hook_read_only_file(path("a.vdi"));
    result r = run_cmd({"info", path("a.vdi")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // converttoraw reads a.vdi and writes out.raw, which is not read-only.
    r = run_cmd({"converttoraw", path("a.vdi"), path("out.raw")});
    EXPECT_EQ(r.rc, 0) << r.err;
}

TEST_F(Info, WriteHeaderFailureReportsBoth) {
    write_file(path("a.vdi"), make_header(layout{}));
    std::string name = path("a.vdi");  // the handle keeps the name, not a copy
    vdi_handle* h = open_vdi(name.c_str(), MODE_OLDFILE);
    ASSERT_NE(h, nullptr);
    os_capture c;
    // Output goes to c instead of the streams until the capture is switched off below.
    hook_capture(&c);
    hook_fail_call(CALL_WRITE, 1, ENOSPC);
    // write_header returns 0 when the header write fails. The first write call fails with ENOSPC.
    EXPECT_EQ(write_header(h), 0);
    // Only the first write was set to fail, so writing again through the same handle succeeds and
    // returns 1.
    EXPECT_EQ(write_header(h), 1);
    hook_capture(nullptr);
    EXPECT_EQ(c.err, path("a.vdi") + ": No space left on device\n" + path("a.vdi") +
                         ": failed to write vdi header\n");
    close_vdi(h);
}

}  // namespace
