// The platform layer and the little-endian helpers.
#include <cerrno>
#include <climits>
#include <csignal>
#include <unistd.h>

#include "helpers.h"
#include "image/format.h"
#include "os/os.h"

namespace {

using t::scratch;

TEST(Coding, LittleEndianBytes) {
    uint8_t b[8];
    encode_le32(b, 0xBEDA107F);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), std::string("\x7F\x10\xDA\xBE", 4));
    EXPECT_EQ(decode_le32(b), 0xBEDA107Fu);
    encode_le64(b, 5368709120ull);  // 5 GiB: low word first
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), std::string("\0\0\0\x40\x01\0\0\0", 8));
    EXPECT_EQ(decode_le64(b), 5368709120ull);
    for (uint64_t v : {0ull, 1ull, 0xFFull, 0x100ull, 0xFFFFFFFFull, 0x100000000ull, ~0ull}) {
        encode_le64(b, v);
        EXPECT_EQ(decode_le64(b), v);
    }
}

TEST(Coding, DataOffset) {
    EXPECT_EQ(data_offset_for(0), 512u);
    EXPECT_EQ(data_offset_for(1), 1024u);
    EXPECT_EQ(data_offset_for(128), 1024u);
    EXPECT_EQ(data_offset_for(129), 1536u);
    EXPECT_EQ(data_offset_for(1024), 4608u);
    EXPECT_EQ(data_offset_for(MAX_BLOCKS), 0x80000000u);
}

std::string formatted(void (*print)()) {
    os_capture c;
    hook_capture(&c);
    print();
    hook_capture(nullptr);
    return c.out;
}

TEST(Printf, Conversions) {
    struct {
        void (*print)();
        const char* expected;
    } cases[] = {
        {[] { Printf("%ld", -1); }, "-1"},
        {[] { Printf("%ld", 0xFFFFFFFFu); }, "-1"},
        {[] { Printf("%ld", INT32_MIN); }, "-2147483648"},
        {[] { Printf("%lu", 0xFFFFFFFFu); }, "4294967295"},
        {[] { Printf("%lx", 0xBEDA107Fu); }, "beda107f"},
        {[] { Printf("%08lx", 0u); }, "00000000"},
        {[] { Printf("%08lx", 0x1234u); }, "00001234"},
        {[] { Printf("0x%lx%08lx", 2u, 0x80000000u); }, "0x280000000"},
        {[] { Printf("%02ld", 5); }, "05"},
        {[] { Printf("%02ld", 99); }, "99"},
        {[] { Printf("%ld.%02ld GiB", 1, 50); }, "1.50 GiB"},
        {[] { Printf("%s %ld%%", "converting", 25); }, "converting 25%"},
        {[] { Printf("\r%s", "x"); }, "\rx"},
        {[] { Printf("%ld %s", 7); }, "7 %s"},  // missing argument: shown as written
    };
    for (const auto& c : cases) EXPECT_EQ(formatted(c.print), c.expected);
}

TEST(Printf, StandardOutputIsFlushedBeforeErrors) {
    os_capture c;
    hook_capture(&c);
    Printf("one ");
    FPrintf(StdErr, "two ");
    Printf("three");
    PrintFault(ERROR_BREAK, "imgsmith");
    hook_capture(nullptr);
    EXPECT_EQ(c.all, "one two threeimgsmith: interrupted\n");
    EXPECT_EQ(c.out, "one three");
}

TEST(PrintFault, Texts) {
    struct {
        int32_t code;
        const char* line;
    } cases[] = {
        {ERROR_NO_FREE_STORE, "imgsmith: not enough memory\n"},
        {ERROR_BREAK, "imgsmith: interrupted\n"},
    };
    for (const auto& c : cases) {
        os_capture cap;
        hook_capture(&cap);
        PrintFault(c.code, "imgsmith");
        hook_capture(nullptr);
        EXPECT_EQ(cap.err, c.line);
    }
}

TEST(StrToLong, Inputs) {
    struct {
        const char* text;
        int32_t used;
        int32_t value;
    } cases[] = {
        {"10", 2, 10},
        {"10GB", 2, 10},
        {"\t 7", 3, 7},
        {"-3", 2, -3},
        {"+4", 2, 4},
        {"0", 1, 0},
        {"", -1, 0},
        {"GB", -1, 0},
        {"-", -1, 0},
        {" - 1", -1, 0},
        {"2147483647", 10, INT32_MAX},
        {"2147483648", 10, INT32_MAX},
        {"99999999999999999999", 20, INT32_MAX},
        {"-2147483648", 11, INT32_MIN},
        {"-99999999999999999999", 21, INT32_MIN},
    };
    for (const auto& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(StrToLong(c.text, &value), c.used) << c.text;
        if (c.used != -1) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Strings, CompareAndCopy) {
    EXPECT_EQ(Stricmp("create", "create"), 0);
    EXPECT_EQ(Stricmp("CrEaTe", "create"), 0);
    EXPECT_NE(Stricmp("creat", "create"), 0);
    EXPECT_NE(Stricmp("create ", "create"), 0);
    char buf[5];
    EXPECT_EQ(Strlcpy(buf, "abcdefgh", sizeof buf), 8u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(Strlcpy(buf, "ab", sizeof buf), 2u);
    EXPECT_STREQ(buf, "ab");
}

TEST(Memory, FillValues) {
    auto* zero = static_cast<uint8_t*>(AllocVecTags(100, AVT_ClearWithValue, 0, TAG_END));
    auto* ones = static_cast<uint8_t*>(AllocVecTags(100, AVT_ClearWithValue, 0xFF, TAG_END));
    ASSERT_TRUE(zero && ones);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(zero[i], 0);
        EXPECT_EQ(ones[i], 0xFF);
    }
    FreeVec(zero);
    FreeVec(ones);
    FreeVec(nullptr);
    void* empty = AllocVecTagList(0, nullptr);  // an empty block map is a valid one
    EXPECT_NE(empty, nullptr);
    FreeVec(empty);
}

class Files : public scratch {};

TEST_F(Files, ReadWriteSizeAndPositions) {
    std::string name = path("f");
    os_file* f = Open(name.c_str(), MODE_NEWFILE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Write(f, "hello", 5), 5);
    EXPECT_EQ(GetFileSize(f), 5);
    EXPECT_TRUE(ChangeFilePosition(f, 5, OFFSET_BEGINNING));  // up to the length
    EXPECT_TRUE(ChangeFileSize(f, 1ll << 33, OFFSET_BEGINNING));  // 8 GiB, sparse
    EXPECT_EQ(GetFileSize(f), 1ll << 33);
    EXPECT_TRUE(ChangeFilePosition(f, (1ll << 33) - 2, OFFSET_BEGINNING));
    char buf[8];
    EXPECT_EQ(Read(f, buf, 8), 2);  // end of file: a short count
    EXPECT_EQ(buf[0], 0);
    EXPECT_TRUE(ChangeFileSize(f, 3, OFFSET_BEGINNING));
    EXPECT_TRUE(ChangeFilePosition(f, 0, OFFSET_BEGINNING));
    EXPECT_EQ(Read(f, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_FALSE(ChangeFileSize(f, -1, OFFSET_BEGINNING));
    Close(f);
    Close(nullptr);

    os_file* ro = Open(name.c_str(), MODE_READONLY);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(Write(ro, "x", 1), -1);  // read only
    Close(ro);
    EXPECT_EQ(t::read_file(name), "hel");
    EXPECT_EQ(hook_open_files(), 0);
}

TEST_F(Files, MissingFileAndSameFile) {
    EXPECT_EQ(Open(path("missing").c_str(), MODE_OLDFILE), nullptr);
    os_capture c;
    hook_capture(&c);
    PrintFault(IoErr(), "missing");
    hook_capture(nullptr);
    EXPECT_EQ(c.err, "missing: No such file or directory\n");

    t::write_file(path("a"), "a");
    ASSERT_EQ(::link(path("a").c_str(), path("b").c_str()), 0);
    EXPECT_TRUE(SameFile(path("a").c_str(), path("b").c_str()));
    EXPECT_TRUE(SameFile(path("a").c_str(), (dir_ + "/./a").c_str()));
    t::write_file(path("c"), "a");
    EXPECT_FALSE(SameFile(path("a").c_str(), path("c").c_str()));
    EXPECT_FALSE(SameFile(path("a").c_str(), path("missing").c_str()));
}

// Zero tests through mappings and copies inside the kernel.
TEST_F(Files, KernelSideData) {
    std::string name = path("f");
    os_file* f = Open(name.c_str(), MODE_NEWFILE);
    ASSERT_NE(f, nullptr);
    std::string data = "hello";
    ASSERT_EQ(Write(f, data.data(), 5), 5);
    ASSERT_TRUE(ChangeFileSize(f, (1ll << 33) + 100, OFFSET_BEGINNING));  // beyond 8 GiB, sparse
    ASSERT_TRUE(ChangeFilePosition(f, 1ll << 33, OFFSET_BEGINNING));
    ASSERT_EQ(Write(f, "\0\0x", 3), 3);
    struct {
        int64_t position;
        uint32_t length;
        int64_t count;
        int32_t zero;
    } cases[] = {
        {0, 4096, 4096, 0},                  // data
        {5, 4091, 4091, 1},                  // zeros after the data, same page
        {4096, 1 << 20, 1 << 20, 1},         // a hole
        {(1ll << 33) - 4096, 4098, 4098, 1},  // a hole, then zeros written
        {(1ll << 33) - 4096, 4099, 4099, 0},  // ... then the x
        {(1ll << 33) + 90, 20, 10, 1},        // cut by the end of the file
        {(1ll << 34), 20, 0, 1},              // beyond it
    };
    for (const auto& c : cases) {
        int32_t zero = -1;
        EXPECT_EQ(TestZero(f, c.position, c.length, &zero), c.count) << c.position << "+" << c.length;
        EXPECT_EQ(zero, c.zero) << c.position << "+" << c.length;
    }
    // What was learnt of the holes is forgotten when the file is written.
    int32_t zero = -1;
    ASSERT_EQ(TestZero(f, 4096, 1 << 20, &zero), 1 << 20);
    ASSERT_EQ(zero, 1);
    ASSERT_TRUE(ChangeFilePosition(f, 8192, OFFSET_BEGINNING));
    ASSERT_EQ(Write(f, "y", 1), 1);
    EXPECT_EQ(TestZero(f, 4096, 1 << 20, &zero), 1 << 20);
    EXPECT_EQ(zero, 0) << "a write into a hole went unseen";
    ASSERT_EQ(TestZero(f, 1 << 21, 1 << 20, &zero), 1 << 20);
    ASSERT_EQ(zero, 1);
    ASSERT_EQ(CopyFileData(f, 0, f, (1 << 21) + 4096, 5), 5);
    EXPECT_EQ(TestZero(f, 1 << 21, 1 << 20, &zero), 1 << 20);
    EXPECT_EQ(zero, 0) << "a copy into a hole went unseen";
    // A copy to another file, recorded as the write it is.
    std::vector<os_change> journal;
    hook_journal(&journal);
    const std::string g_name = path("g");  // the file keeps the name, not a copy
    os_file* g = Open(g_name.c_str(), MODE_NEWFILE);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(CopyFileData(f, 1, g, 10, 4), 4);
    EXPECT_EQ(CopyFileData(f, (1ll << 33) + 98, g, 0, 10), 2);  // the source ends
    hook_journal(nullptr);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].kind, os_change::WRITE);
    EXPECT_EQ(journal[0].position, 10);
    EXPECT_EQ(journal[0].data, "ello");
    Close(g);
    EXPECT_EQ(t::read_file(path("g")), std::string(10, '\0') + "ello");
    // Where the kernel cannot copy, the caller is told to read and write.
    os_file* null = Open("/dev/null", MODE_OLDFILE);
    ASSERT_NE(null, nullptr);
    EXPECT_EQ(CopyFileData(f, 0, null, 0, 5), -2);
    Close(null);
    hook_fail_call(CALL_COPY, 1, EIO);
    EXPECT_EQ(CopyFileData(f, 0, f, 4096, 5), -1);
    Close(f);
}

TEST_F(Files, InjectedFaults) {
    std::string name = path("f");
    hook_fail_call(CALL_WRITE, 2, ENOSPC);
    os_file* f = Open(name.c_str(), MODE_NEWFILE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Write(f, "a", 1), 1);
    EXPECT_EQ(Write(f, "b", 1), -1);
    {
        os_capture c;
        hook_capture(&c);
        PrintFault(IoErr(), "f");
        hook_capture(nullptr);
        EXPECT_EQ(c.err, "f: No space left on device\n");
    }
    EXPECT_EQ(Write(f, "c", 1), 1);  // one failure only
    hook_fail_call(CALL_READ, 1, EIO, true);
    char buf[1];
    EXPECT_EQ(Read(f, buf, 1), -1);
    EXPECT_EQ(Read(f, buf, 1), -1);  // sticky
    Close(f);
    EXPECT_EQ(hook_calls(CALL_WRITE), 3u);

    // Operating system codes never collide with the program's own.
    hook_fail_call(CALL_OPEN, 1, 103);
    EXPECT_EQ(Open(name.c_str(), MODE_OLDFILE), nullptr);
    EXPECT_NE(IoErr(), ERROR_NO_FREE_STORE);
    hook_fail_call(CALL_OPEN, 1, 304);
    EXPECT_EQ(Open(name.c_str(), MODE_OLDFILE), nullptr);
    EXPECT_NE(IoErr(), ERROR_BREAK);

    hook_fail_call(CALL_ALLOC, 1, ENOMEM);
    EXPECT_EQ(AllocVecTagList(16, nullptr), nullptr);
    hook_alloc_limit(1000);
    EXPECT_EQ(AllocVecTagList(1001, nullptr), nullptr);
    void* ok = AllocVecTagList(1000, nullptr);
    EXPECT_NE(ok, nullptr);
    FreeVec(ok);
}

// Failures of the system calls the layer does not report through a
// command's own check: each is reported where the layer sees it, or done
// without where the layer has another way.
TEST_F(Files, SystemCallFailures) {
    const std::string name = path("f");
    t::write_file(name, "data" + std::string(1 << 20, '\0'));
    auto fault_text = [&] {
        os_capture c;
        hook_capture(&c);
        PrintFault(IoErr(), "f");
        hook_capture(nullptr);
        return c.err;
    };
    // A file whose kind cannot be told is not opened.
    hook_fail_call(CALL_FSTAT, 1, EIO);
    EXPECT_EQ(Open(name.c_str(), MODE_READONLY), nullptr);
    EXPECT_EQ(fault_text(), "f: Input/output error\n");
    EXPECT_EQ(hook_open_files(), 0);
    // A failed close is reported; the descriptor is gone all the same.
    os_file* f = Open(name.c_str(), MODE_OLDFILE);
    ASSERT_NE(f, nullptr);
    hook_fail_call(CALL_CLOSE, 1, EIO);
    EXPECT_EQ(Close(f), 0);
    EXPECT_EQ(fault_text(), "f: Input/output error\n");
    EXPECT_EQ(hook_open_files(), 0);
    // Space that cannot be reserved; a length that cannot be set.
    f = Open(name.c_str(), MODE_OLDFILE);
    ASSERT_NE(f, nullptr);
    hook_fail_call(CALL_FALLOCATE, 1, ENOSPC);
    EXPECT_EQ(ReserveFileSpace(f, 4 << 20), 0);
    EXPECT_EQ(fault_text(), "f: No space left on device\n");
    hook_fail_call(CALL_SETSIZE, 1, EIO);
    EXPECT_EQ(ChangeFileSize(f, 1, OFFSET_BEGINNING), 0);
    EXPECT_EQ(t::file_size(name), 4 << 20);  // the length the reservation set
    // Zero tests: without a mapping the caller is told to read; without the
    // holes' places every byte is data, and the answer stays right.
    int32_t zero = -1;
    hook_fail_call(CALL_MMAP, 1, ENODEV, true);
    int64_t tested = TestZero(f, 0, 4096, &zero);
    EXPECT_TRUE(tested == -2 || (tested == 4096 && zero == 0)) << tested;  // 32-bit builds read
    hook_reset();
    hook_fail_call(CALL_LSEEK, 1, EIO, true);
    EXPECT_EQ(TestZero(f, 0, 4096, &zero), 4096);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(TestZero(f, 4096, 4096, &zero), 4096);
    EXPECT_EQ(zero, 1);
    hook_reset();
    Close(f);
    EXPECT_EQ(hook_open_files(), 0);
}

TEST(Break, PolledAndCleared) {
    hook_reset();
    EXPECT_FALSE(CheckSignal(SIGBREAKF_CTRL_C));
    hook_break_at_poll(2);
    EXPECT_FALSE(CheckSignal(SIGBREAKF_CTRL_C));
    EXPECT_TRUE(CheckSignal(SIGBREAKF_CTRL_C));
    EXPECT_FALSE(CheckSignal(SIGBREAKF_CTRL_C));  // cleared by the check
}

}  // namespace
