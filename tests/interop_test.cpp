// Images checked by other programs that read VDI: qemu-img and 7-Zip, run
// as black boxes. Each test skips, saying why, where its program is absent.
#include <cerrno>
#include <cstring>

#include "helpers.h"

namespace {

using namespace t;

// The argument is pasted next to a string literal, so it must itself be a string literal.
// GTEST_SKIP returns from the test body, so nothing after NEED runs when the program is missing.
#define NEED(program) \
    if (find_program(program).empty()) GTEST_SKIP() << program " is not installed: skipped"

class Interop : public scratch {
protected:
    // Both checks must hold: a zero exit status from qemu-img check and its "No errors were found"
    // line. `what` tags each failure with the case that produced it.
    void expect_qemu_clean(const std::string& image, const std::string& what) {
        std::string out;
        EXPECT_EQ(shell("qemu-img check -f vdi " + image, &out), 0) << what << ": " << out;
        EXPECT_NE(out.find("No errors were found"), std::string::npos) << what << ": " << out;
    }
    // qemu-img compare exits with 0 only when the raw file and the VDI image hold the same guest
    // content.
    void expect_qemu_same(const std::string& raw, const std::string& image, const std::string& what) {
        std::string out;
        EXPECT_EQ(shell("qemu-img compare -f raw -F vdi " + raw + " " + image, &out), 0) << what << ": " << out;
    }
    void expect_7zip_same(const std::string& raw, const std::string& image, const std::string& what) {
        std::string dir = path("x");
        std::string out;
        // An earlier extraction is removed first, so that the glob in the cmp below matches only
        // the one file 7-Zip extracts now.
        shell("rm -rf " + dir);
        ASSERT_EQ(shell("7zz e -y -o" + dir + " " + image, &out), 0) << what << ": " << out;
        ASSERT_EQ(shell("cmp " + raw + " " + dir + "/*", &out), 0) << what << ": " << out;
    }
    // Raw content with data, zero and partly zero blocks, not a whole
    // number of blocks long.
    std::string mixed_raw() {
        // A block whose only non-zero byte is its last one: partly zero.
        std::string last_byte(MiB, '\0');
        last_byte[MiB - 1] = 9;
        // The layout is 5 MiB plus a 4 KiB tail: data, zero, data, zero, partly zero, then a short
        // data piece.
        return pattern_block(MiB, 1) + std::string(MiB, '\0') + pattern_block(MiB, 2) +
               std::string(MiB, '\0') + last_byte + pattern_block(4096, 3);
    }
    // A VDI written by qemu-img, exactly as it writes it.
    void qemu_image(const std::string& raw_name, const std::string& name, bool fixed) {
        std::string out;
        // Passing `fixed` adds static=on, which makes qemu-img write a preallocated image instead
        // of a dynamic one.
        ASSERT_EQ(shell("qemu-img convert -f raw -O vdi " + std::string(fixed ? "-o static=on " : "") +
                            raw_name + " " + name,
                        &out),
                  0)
            << out;
    }
    // qemu-img check, allowing only a stored count larger than the blocks
    // stored: what a stopped compaction leaves on purpose, harmless since a
    // writer appends past every named place.
    void expect_qemu_sound(const std::string& image, const std::string& what) {
        std::string out;
        int rc = shell("qemu-img check -f vdi " + image, &out);
        // A clean check needs no further scan.
        if (rc == 0) return;
        std::string rest = out;
        // Each mismatch line is cut from the first character of its message up to, but not
        // including, its newline. If no newline follows, find returns npos and the erase runs to
        // the end of the text. Any other ERROR left over fails the check.
        for (size_t at; (at = rest.find("ERROR: allocated blocks mismatch")) != std::string::npos;)
            rest.erase(at, rest.find('\n', at) - at);
        EXPECT_EQ(rest.find("ERROR"), std::string::npos) << what << ": " << out;
    }
};

TEST_F(Interop, QemuAcceptsCreatedImages) {
    NEED("qemu-img");
    struct {
        std::vector<std::string> words;
        const char* virtual_size;
    } cases[] = {
        {{"fixed", "1"}, "\"virtual-size\": 1073741824"},
        {{"dynamic", "2"}, "\"virtual-size\": 2147483648"},
        {{"dynamic", "1000"}, "\"virtual-size\": 1073741824000"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"create", path("a.vdi")};
        // The command is create, then the image path, then the case's type and size words.
        words.insert(words.end(), c.words.begin(), c.words.end());
        ASSERT_EQ(run_cmd(words).rc, 0);
        expect_qemu_clean(path("a.vdi"), c.words[1]);
        std::string out;
        shell("qemu-img info --output=json " + path("a.vdi"), &out);
        EXPECT_NE(out.find(c.virtual_size), std::string::npos) << out;
    }
}

TEST_F(Interop, ConvertedImagesMatchTheirRawInput) {
    NEED("qemu-img");
    write_file(path("in.raw"), mixed_raw());
    // Each pass overwrites the same a.vdi, first as a fixed image and then as a dynamic one.
    for (const char* type : {"fixed", "dynamic"}) {
        ASSERT_EQ(run_cmd({"convertfromraw", path("a.vdi"), path("in.raw"), type}).rc, 0);
        expect_qemu_clean(path("a.vdi"), type);
        expect_qemu_same(path("in.raw"), path("a.vdi"), type);
    }
}

TEST_F(Interop, SevenZipExtractsTheRawContent) {
    NEED("7zz");
    write_file(path("in.raw"), mixed_raw());
    for (const char* type : {"fixed", "dynamic"}) {
        ASSERT_EQ(run_cmd({"convertfromraw", path("a.vdi"), path("in.raw"), type}).rc, 0);
        expect_7zip_same(path("in.raw"), path("a.vdi"), type);
    }
    // A compacted image too.
    ASSERT_EQ(run_cmd({"compact", path("a.vdi")}).rc, 0);
    expect_7zip_same(path("in.raw"), path("a.vdi"), "compacted");
}

TEST_F(Interop, QemuImagesConvertBack) {
    NEED("qemu-img");
    std::string raw = mixed_raw();
    write_file(path("in.raw"), raw);
    for (bool fixed : {false, true}) {
        qemu_image(path("in.raw"), path("q.vdi"), fixed);
        result r = run_cmd({"converttoraw", path("q.vdi"), path("out.raw")});
        ASSERT_EQ(r.rc, 0) << r.err;
        // qemu-img rounds the disk up to whole sectors.
        std::string out = read_file(path("out.raw"));
        // The output may be longer than the input, so its length is checked before substr. The
        // common prefix must match exactly, and every byte past the input's length must be zero.
        ASSERT_GE(out.size(), raw.size());
        EXPECT_TRUE(out.substr(0, raw.size()) == raw);
        EXPECT_EQ(out.find_first_not_of('\0', raw.size()), std::string::npos);
    }
}

TEST_F(Interop, CompactedQemuImageKeepsItsContent) {
    NEED("qemu-img");
    // Data blocks that are all zero inside the image: qemu-img stores what
    // it is given, so write zeros over stored blocks through qemu-img itself.
    std::string raw = mixed_raw();
    write_file(path("in.raw"), raw);
    qemu_image(path("in.raw"), path("q.vdi"), false);
    std::string out;
    ASSERT_EQ(shell("qemu-io -f vdi -c 'write -z 0 1M' " + path("q.vdi"), &out), 0) << out;
    // The expected content mirrors the qemu-io zero write: the first MiB becomes zeros.
    raw.replace(0, MiB, std::string(MiB, '\0'));
    write_file(path("zeroed.raw"), raw);
    result r = run_cmd({"compact", path("q.vdi")});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Only the block zeroed through qemu-io should count as a block to compact.
    EXPECT_NE(r.out.find("Blocks to compact: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("compacting finished\n"), std::string::npos) << r.out;
    expect_qemu_clean(path("q.vdi"), "compacted");
    expect_qemu_same(path("zeroed.raw"), path("q.vdi"), "compacted");
}

// Every state a stopped compaction leaves is an image qemu-img accepts, with
// the old content, and into which qemu writes a new block without touching
// any other; a second run then finishes the job.
TEST_F(Interop, InterruptedCompactionsStayValid) {
    NEED("qemu-img");
    NEED("qemu-io");
    std::string raw;
    // Blocks 0, 2 and 4 are all zero, and blocks 1, 3, 5, 6 and 7 carry patterns. Together with
    // block 8 the raw disk is 9 MiB.
    for (uint32_t i = 0; i < 8; ++i) raw += i % 2 == 0 && i < 5 ? std::string(MiB, '\0') : pattern_block(MiB, i);
    raw += pattern_block(MiB, 8);  // disk block 8: dropped below, left for qemu to write
    write_file(path("in.raw"), raw);
    // Store every block, zeros included, so that compact has work to do.
    ASSERT_EQ(run_cmd({"convertfromraw", path("full.vdi"), path("in.raw"), "fixed"}).rc, 0);
    std::string full = read_file(path("full.vdi"));
    // Offset 76 is set to 1 to mark the image as dynamic. Block 8's map entry (512 + 4 × 8) is
    // then freed, and offset 388 is set to 8, the count that compact reports as allocated.
    put32(full, 76, 1);  // the same layout, as a dynamic image
    put32(full, 512 + 4 * 8, FREE);
    put32(full, 388, 8);
    // The file is cut at the data offset plus 8 MiB, which drops block 8's stored data. The three
    // zero blocks stay stored for compact to release.
    full.resize(get32(full, 344) + 8ull * MiB);
    write_file(path("full.vdi"), full);
    // With block 8 free, the disk reads zeros there. written.raw holds what the disk should read
    // after qemu-io fills 8M to 9M with 0x5a.
    raw.replace(8ull * MiB, MiB, std::string(MiB, '\0'));
    write_file(path("in.raw"), raw);
    std::string written = raw;
    written.replace(8ull * MiB, MiB, std::string(MiB, '\x5a'));
    write_file(path("written.raw"), written);
    expect_qemu_clean(path("full.vdi"), "before");

    // Mode 0 stops the run at its nth poll for a break. Mode 1 makes its nth write fail with
    // ENOSPC.
    for (int mode = 0; mode < 2; ++mode) {
        for (uint32_t n = 1; n <= 14; ++n) {
            // Every pass starts from the same uncompacted image.
            write_file(path("a.vdi"), full);
            hook_reset();
            if (mode == 0) hook_break_at_poll(n);
            else hook_fail_call(CALL_WRITE, n, ENOSPC);
            // The exit status is not checked, because a given n may fall past the run's last poll
            // or write.
            run_cmd({"compact", path("a.vdi")});
            std::string what = (mode == 0 ? "break at poll " : "failed write ") + std::to_string(n);
            expect_qemu_sound(path("a.vdi"), what);
            expect_qemu_same(path("in.raw"), path("a.vdi"), what);
            // The stopped state is kept, so that qemu's write can be undone before the second
            // compaction.
            std::string stopped = read_file(path("a.vdi"));
            std::string out;
            // If qemu wrote into a place that compaction had named but not yet filled, the compare
            // below would find another block changed.
            ASSERT_EQ(shell("qemu-io -f vdi -c 'write -P 0x5a 8M 1M' " + path("a.vdi"), &out), 0) << out;
            expect_qemu_same(path("written.raw"), path("a.vdi"), what + ", then written by qemu");
            write_file(path("a.vdi"), stopped);
            hook_reset();
            // hook_reset clears the injected stop, so the rerun goes unhindered and must finish
            // the job.
            ASSERT_EQ(run_cmd({"compact", path("a.vdi")}).rc, 0) << what;
            expect_qemu_clean(path("a.vdi"), what + ", finished");
            expect_qemu_same(path("in.raw"), path("a.vdi"), what + ", finished");
        }
    }
}

// qemu-img's own images, exactly as it writes them.
TEST_F(Interop, QemuImagesAsTheyAre) {
    NEED("qemu-img");
    write_file(path("in.raw"), mixed_raw());
    struct {
        const char* make;  // @ is the image
        const char* type;
    } cases[] = {
        {"qemu-img create -q -f vdi @ 64M", "dynamic"},
        {"qemu-img create -q -f vdi -o static=on @ 64M", "fixed"},
        {"qemu-img convert -f raw -O vdi in.raw @", "dynamic"},
        {"qemu-img convert -f raw -O vdi -o static=on in.raw @", "fixed"},
    };
    for (const auto& c : cases) {
        std::string command = c.make, out;
        // The @ is replaced with the scratch image path, and a bare in.raw with the scratch
        // input's path.
        command.replace(command.find('@'), 1, path("q.vdi"));
        if (command.find("in.raw") != std::string::npos) command.replace(command.find("in.raw"), 6, path("in.raw"));
        ::unlink(path("q.vdi").c_str());
        ASSERT_EQ(shell(command, &out), 0) << out;
        result r = run_cmd({"info", path("q.vdi")});
        EXPECT_EQ(r.rc, 0) << c.make << r.err;
        EXPECT_NE(r.out.find(std::string("Image type: ") + c.type + "\n"), std::string::npos) << r.out;
        // qemu-img's own raw conversion is the reference that converttoraw must match byte for
        // byte.
        ASSERT_EQ(shell("qemu-img convert -f vdi -O raw " + path("q.vdi") + " " + path("qemu.raw"), &out), 0);
        r = run_cmd({"converttoraw", path("q.vdi"), path("out.raw")});
        ASSERT_EQ(r.rc, 0) << c.make << r.err;
        EXPECT_TRUE(read_file(path("out.raw")) == read_file(path("qemu.raw"))) << c.make;
        // Only dynamic images are zeroed and compacted. The reference is rebuilt after the qemu-io
        // zero write, so it shows the zeroed first MiB.
        if (std::string(c.type) == "dynamic") {
            ASSERT_EQ(shell("qemu-io -f vdi -c 'write -z 0 1M' " + path("q.vdi"), &out), 0) << out;
            ASSERT_EQ(shell("qemu-img convert -f vdi -O raw " + path("q.vdi") + " " + path("qemu.raw"), &out), 0);
            r = run_cmd({"compact", path("q.vdi")});
            ASSERT_EQ(r.rc, 0) << c.make << r.err;
            expect_qemu_clean(path("q.vdi"), c.make);
            expect_qemu_same(path("qemu.raw"), path("q.vdi"), c.make);
        }
    }
}

// An image laid out as VirtualBox lays them out, with the zero blocks it
// leaves after compacting or trimming.
TEST_F(Interop, VirtualBoxLayout) {
    NEED("qemu-img");
    std::string img(2 * MiB, '\0');
    const char* text = "<<< Oracle VM VirtualBox Disk Image >>>\n";
    img.replace(0, std::strlen(text), text);
    put32(img, 64, 0xBEDA107F);
    put32(img, 68, 0x00010001);
    put32(img, 72, 400);
    put32(img, 76, 1);
    put32(img, 340, MiB);
    put32(img, 344, 2 * MiB);
    put32(img, 360, 512);
    put64(img, 368, 7ull * MiB);
    put32(img, 376, MiB);
    put32(img, 384, 7);
    put32(img, 388, 4);
    // These 32 bytes are filled with a non-zero pattern so that the check after compaction can see
    // they were kept.
    for (int i = 0; i < 32; ++i) img[0x188 + i] = static_cast<char>(0x3C + 7 * i);
    put32(img, 0x1D4, 512);
    // The map is indexed by disk block and each entry names a place. Place 2 holds zeros, so disk
    // block 0 reads zero, and disk blocks 3, 5 and 6 read the data in places 0, 3 and 1.
    const std::vector<uint32_t> map = {2, FREE, ZERO, 0, ZERO, 3, 1};
    for (size_t i = 0; i < map.size(); ++i) put32(img, MiB + 4 * i, map[i]);
    // Places 0 to 3: data, data, all zero (compact releases it), data.
    img += pattern_block(MiB, 1) + pattern_block(MiB, 2) + std::string(MiB, '\0') + pattern_block(MiB, 4);
    write_file(path("v.vdi"), img);
    ASSERT_EQ(virtualbox_refusal(img), "");
    // In disk order: zero (place 2), free, zero, place 0, zero, place 3, place 1.
    std::string raw = std::string(MiB, '\0') + std::string(MiB, '\0') + std::string(MiB, '\0') +
                      pattern_block(MiB, 1) + std::string(MiB, '\0') + pattern_block(MiB, 4) +
                      pattern_block(MiB, 2);
    write_file(path("expected.raw"), raw);

    result r = run_cmd({"info", path("v.vdi")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Offset blocks: 1048576 (0x100000)\nOffset data: 2097152 (0x200000)\n"),
              std::string::npos);
    r = run_cmd({"converttoraw", path("v.vdi"), path("out.raw")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(read_file(path("out.raw")) == raw);
    std::string out;
    ASSERT_EQ(shell("qemu-img convert -f vdi -O raw " + path("v.vdi") + " " + path("qemu.raw"), &out), 0) << out;
    EXPECT_TRUE(read_file(path("qemu.raw")) == raw);
    // 7-Zip is optional here: the qemu-img checks run either way.
    if (!find_program("7zz").empty()) expect_7zip_same(path("expected.raw"), path("v.vdi"), "VirtualBox layout");

    r = run_cmd({"compact", path("v.vdi")});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Four places are allocated, one of which (place 2) holds only zeros, so three blocks contain
    // data.
    EXPECT_NE(r.out.find("Blocks allocated: 4\nBlocks to compact: 1\nBlocks containing data: 3\n"),
              std::string::npos) << r.out;
    std::string after = read_file(path("v.vdi"));
    // Place 2 is released, so disk block 0 becomes FREE. Disk block 5 moves from place 3 down to
    // place 2, and the file shrinks to the 2 MiB data offset plus three blocks.
    EXPECT_EQ(map_of(after), (std::vector<uint32_t>{FREE, FREE, ZERO, 0, ZERO, 2, 1}));
    EXPECT_EQ(after.size(), 2ull * MiB + 3 * MiB);
    // After without_identity is applied to both headers, the only expected change is at offset
    // 388, the allocated count, which drops from 4 to 3.
    EXPECT_EQ(without_identity(after.substr(0, 512)), without_identity(img.substr(0, 512)).replace(388, 4, std::string("\3\0\0\0", 4)));
    EXPECT_EQ(after.substr(0x188, 32), img.substr(0x188, 32));
    EXPECT_EQ(inconsistency(after), "");
    expect_qemu_clean(path("v.vdi"), "compacted");
    expect_qemu_same(path("expected.raw"), path("v.vdi"), "compacted");
}

}  // namespace
