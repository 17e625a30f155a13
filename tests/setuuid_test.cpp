// setuuid: the argument forms, the refusals, and that nothing but the two
// UUIDs changes, written once and durably.
#include <sys/stat.h>

#include <cerrno>

#include "helpers.h"
#include "image/uuid.h"

namespace {

using namespace t;

// The creation and modification UUIDs are 16 bytes each and sit back to back, so CREATION + 32
// (0x1A8) is the first byte after both; ArgumentForms checks that everything from there on is
// unchanged.
constexpr size_t CREATION = 0x188, MODIFICATION = 0x198;

// Turns the 16 raw bytes at `at` into UUID text through format_uuid, so results compare directly
// with the lowercase hyphenated strings in the case tables.
std::string uuid_text(const std::string& bytes, size_t at) {
    char text[UUID_TEXT_BYTES];
    format_uuid(reinterpret_cast<const uint8_t*>(bytes.data() + at), text);
    return text;
}

// Random version-4 UUIDs as VirtualBox stores them: version in byte 7,
// variant 10 in the top bits of byte 8.
bool is_random_v4(const std::string& bytes, size_t at) {
    // Example: byte 7 = 0x4C gives 0x4C >> 4 = 4, and byte 8 = 0x89 gives 0x89 >> 6 = 2, so it
    // passes; byte 8 = 0xC9 gives 3, so it fails.
    return (static_cast<uint8_t>(bytes[at + 7]) >> 4) == 4 && (static_cast<uint8_t>(bytes[at + 8]) >> 6) == 2;
}

// Reads the whole file, changes the one 32-bit field at byte offset `at`, and writes the file
// back.
void put_header_field(const std::string& name, size_t at, uint32_t value) {
    std::string b = read_file(name);
    put32(b, at, value);
    write_file(name, b);
}

// A snapshot of the image, named `name` in the image's folder.
void write_child(const std::string& image, const std::string& name, char id) {
    // The parent's creation UUID is copied into the child's field at 0x1A8 before the child's own
    // creation UUID is overwritten; in the other order the child would name itself as its parent.
    std::string child = read_file(image);
    child.replace(0x1A8, 16, child.substr(CREATION, 16));
    child.replace(CREATION, 16, std::string(16, id));
    put32(child, 76, 4);
    // The name is joined to everything up to and including the image's last '/': "/d/a.vdi" with
    // "child.vdi" gives "/d/child.vdi"; with no '/', rfind gives npos, npos + 1 is 0, and the name
    // is used alone.
    write_file(image.substr(0, image.rfind('/') + 1) + name, child);
}

class SetUuid : public scratch {
protected:
    std::string img() { return path("a.vdi"); }
    void make(const std::string& name) {
        // Four map entries, two of them FREE, with two distinct pattern blocks stored; the 32-bit
        // field at byte 388 is then set to 2.
        write_image(name, layout{}, {0, FREE, 1, FREE}, {pattern_block(MiB, 1), pattern_block(MiB, 2)});
        put_header_field(name, 388, 2);
    }
};

TEST_F(SetUuid, ArgumentForms) {
    const std::string usage = std::string(BANNER) + USAGE;
    struct {
        std::vector<std::string> words;  // after "setuuid <image>"
        int rc;
        const char* creation;  // the creation UUID written; null: a random one; "": none written
        std::string err;
    } cases[] = {
        {{}, 0, nullptr, ""},
        {{"00112233-4455-4677-8899-aabbccddeeff"}, 0, "00112233-4455-4677-8899-aabbccddeeff", ""},
        {{"00112233-4455-4677-8899-AABBCCDDEEFF"}, 0, "00112233-4455-4677-8899-aabbccddeeff", ""},
        {{"{00112233-4455-4677-8899-aAbBcCdDeEfF}"}, 0, "00112233-4455-4677-8899-aabbccddeeff", ""},
        {{"00112233445546778899aabbccddeeff"}, 20, "", ""},
        {{"00112233-4455-4677-8899-aabbccddeef"}, 20, "", ""},
        {{"{00112233-4455-4677-8899-aabbccddeeff"}, 20, "", ""},
        {{"0011223g-4455-4677-8899-aabbccddeeff"}, 20, "", ""},
        {{"00112233-4455-4677-8899-aabbccddeeff", "x"}, 20, "", ""},
        {{"00000000-0000-0000-0000-000000000000"}, 20, "", "@a.vdi: the all-zero UUID is not a valid identity\n"},
    };
    // Each case builds a fresh image, so no case sees another case's writes.
    for (const auto& c : cases) {
        make(img());
        const std::string before = read_file(img());
        std::vector<std::string> words{"setuuid", img()};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // Labels failures with the first extra word, or "(none)" when setuuid gets only the image.
        std::string what = c.words.empty() ? "(none)" : c.words[0];
        result r = run_cmd(words);
        EXPECT_EQ(r.rc, c.rc) << what;
        EXPECT_EQ(r.err, named(c.err)) << what;
        const std::string after = read_file(img());
        // A refusal with no error text is an argument error and prints the full usage; one with
        // error text prints only the banner. Either way the file must stay byte for byte as it
        // was.
        if (c.rc != 0) {
            EXPECT_EQ(r.out, c.err.empty() ? usage : BANNER) << what;
            EXPECT_TRUE(after == before) << what;
            continue;
        }
        // Nothing but the two UUIDs changed.
        ASSERT_EQ(after.size(), before.size()) << what;
        // Together with the next check, this limits any change to the 32 bytes from 0x188 through
        // 0x1A7.
        EXPECT_TRUE(after.substr(0, CREATION) == before.substr(0, CREATION)) << what;
        EXPECT_TRUE(after.substr(CREATION + 32) == before.substr(CREATION + 32)) << what;
        // The modification UUID is renewed with a random v4 value on every success, even when the
        // creation UUID is given explicitly.
        EXPECT_NE(after.substr(MODIFICATION, 16), before.substr(MODIFICATION, 16)) << what;
        EXPECT_TRUE(is_random_v4(after, MODIFICATION)) << what;
        if (c.creation) {
            EXPECT_EQ(uuid_text(after, CREATION), c.creation) << what;
        } else {
            EXPECT_NE(after.substr(CREATION, 16), before.substr(CREATION, 16)) << what;
            EXPECT_TRUE(is_random_v4(after, CREATION)) << what;
        }
        // Only the creation UUID is reported, old then new; the modification UUID is not printed.
        EXPECT_EQ(r.out, std::string(BANNER) + "Old creation UUID: " + uuid_text(before, CREATION) +
                             "\nNew creation UUID: " + uuid_text(after, CREATION) + "\n")
            << what;
        EXPECT_EQ(virtualbox_refusal(after), "") << what;
        EXPECT_EQ(inconsistency(after), "") << what;
    }
}

// One write, of the header's sector, made durable.
TEST_F(SetUuid, WritesTheHeaderOnceDurably) {
    make(img());
    std::vector<os_change> journal;
    hook_journal(&journal);
    ASSERT_EQ(run_cmd({"setuuid", img()}).rc, 0);
    hook_journal(nullptr);
    // Exactly two recorded changes: one 512-byte write at offset 0, then a sync. The whole
    // identity change therefore lands in a single sector write.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].kind, os_change::WRITE);
    EXPECT_EQ(journal[0].position, 0);
    EXPECT_EQ(journal[0].data.size(), 512u);
    EXPECT_EQ(journal[1].kind, os_change::SYNC);
    // A failed write or sync is reported, and the run fails.
    for (os_call kind : {CALL_WRITE, CALL_SYNC}) {
        make(img());
        hook_reset();
        // Fails the first write with ENOSPC or the first sync with EIO; stderr must give the
        // system message first, then the step that failed.
        hook_fail_call(kind, 1, kind == CALL_WRITE ? ENOSPC : EIO);
        result r = run_cmd({"setuuid", img()});
        EXPECT_EQ(r.rc, 20) << kind;
        EXPECT_EQ(r.out, BANNER) << kind;
        EXPECT_EQ(r.err, img() + (kind == CALL_WRITE ? ": No space left on device\n" + img() + ": failed to write vdi header\n"
                                                     : ": Input/output error\n" + img() + ": failed to sync vdi file\n"))
            << kind;
        // Even after a failure, no file may be left open.
        EXPECT_EQ(hook_open_files(), 0);
    }
}

// Stopped anywhere, by a failing call or a power cut, the image is either
// as it was or has its new identity, whole; never anything else. A rerun
// then gives it a new identity.
TEST_F(SetUuid, StoppedAnywhere) {
    make(img());
    const std::string original = read_file(img());
    const std::string wanted = "01234567-89ab-4def-8123-456789abcdef";
    hook_reset();
    // The reference run fixes the expected result and records how many calls of each kind happen,
    // which bounds the failure loop below.
    ASSERT_EQ(run_cmd({"setuuid", img(), wanted}).rc, 0);
    const std::string changed = read_file(img());
    uint32_t counts[CALL_KINDS];
    for (int k = 0; k < CALL_KINDS; ++k) counts[k] = hook_calls(static_cast<os_call>(k));
    // One state or the other, sound, and a rerun that finishes.
    auto check_state = [&](const std::string& file, const std::string& what) {
        // Acceptable results are the original file or the reference result with the modification
        // UUID (0x198 to 0x1A7) left out of the comparison, since that UUID is random in every
        // run.
        EXPECT_TRUE(file == original || file.substr(0, 0x198) + file.substr(0x1A8) ==
                                            changed.substr(0, 0x198) + changed.substr(0x1A8))
            << what;
        EXPECT_EQ(inconsistency(file), "") << what;
        EXPECT_EQ(virtualbox_refusal(file), "") << what;
        write_file(img(), file);
        hook_reset();
        // Whatever state is left, a rerun with the same UUID has to succeed and set it.
        ASSERT_EQ(run_cmd({"setuuid", img(), wanted}).rc, 0) << what;
        EXPECT_EQ(uuid_text(read_file(img()), CREATION), wanted) << what;
    };
    for (int k = 0; k < CALL_KINDS; ++k) {
        const auto kind = static_cast<os_call>(k);
        if (kind == CALL_CONSOLE) continue;  // output that fails is reported at the end, by the program
        // Fails each call in turn, from the first up to the count seen in the reference run, so
        // every call site is covered once.
        for (uint32_t nth = 1; nth <= counts[k]; ++nth) {
            write_file(img(), original);
            hook_reset();
            hook_fail_call(kind, nth, kind == CALL_ALLOC ? ENOMEM : kind == CALL_WRITE ? ENOSPC : EIO);
            result r = run_cmd({"setuuid", img(), wanted});
            const std::string what = std::string(call_name(kind)) + " #" + std::to_string(nth);
            // A run that still succeeds must match the reference from 0x1A8 on; the compared part
            // starts after both UUIDs.
            if (r.rc == 0) {  // a call it can do without: the same result
                EXPECT_EQ(read_file(img()).substr(0x1A8), changed.substr(0x1A8)) << what;
                continue;
            }
            expect_failed_cleanly(r, what);
            check_state(read_file(img()), what);
        }
    }
    std::vector<os_change> journal;
    write_file(img(), original);
    hook_reset();
    hook_journal(&journal);
    ASSERT_EQ(run_cmd({"setuuid", img(), wanted}).rc, 0);
    hook_journal(nullptr);
    // A fixed seed makes the crash variants repeat from run to run.
    std::mt19937 rng(5);
    // `cut` runs from 0 (no change applied) to journal.size() (all applied) inclusive, with four
    // crash_state variants at each cut.
    for (size_t cut = 0; cut <= journal.size(); ++cut)
        for (int variant = 0; variant < 4; ++variant)
            check_state(crash_state(original, journal, cut, variant, rng),
                        "cut after change " + std::to_string(cut) + ", variant " + std::to_string(variant));
}

TEST_F(SetUuid, Refusals) {
    ::mkdir(path("Snapshots").c_str(), 0755);
    struct {
        const char* what;
        void (*prepare)(const std::string& image);
        std::string err;
    } cases[] = {
        {"differencing image", [](const std::string& i) { put_header_field(i, 76, 4); },
         "@a.vdi: differencing image: its identity is part of a snapshot chain\n"},
        {"dynamic image with a parent", [](const std::string& i) { put_header_field(i, 0x1A8, 7); },
         "@a.vdi: differencing image: its identity is part of a snapshot chain\n"},
        {"a snapshot beside it", [](const std::string& i) { write_child(i, "child.vdi", 0x5a); },
         "@a.vdi: other images depend on it (@child.vdi); not changed\n"},
        {"a snapshot in Snapshots", [](const std::string& i) { write_child(i, "Snapshots/{5b}.vdi", 0x5b); },
         "@a.vdi: other images depend on it (@Snapshots/{5b}.vdi); not changed\n"},
        {"version 1.0", [](const std::string& i) { put_header_field(i, 68, 0x00010000); },
         "@a.vdi: unsupported vdi version\n"},
        {"not an image", [](const std::string& i) { write_file(i, std::string(4096, 'x')); },
         "@a.vdi: not a vdi file\n"},
        {"no such file", [](const std::string& i) { ::unlink(i.c_str()); },
         "@a.vdi: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        make(img());
        c.prepare(img());
        const std::string before = read_file(img());
        result r = run_cmd({"setuuid", img()});
        EXPECT_EQ(r.rc, 20) << c.what;
        EXPECT_EQ(r.out, BANNER) << c.what;
        EXPECT_EQ(r.err, named(c.err)) << c.what;
        // The file has to be unchanged; the child files are then removed so the next case finds no
        // dependents.
        EXPECT_TRUE(read_file(img()) == before) << c.what;
        ::unlink(path("child.vdi").c_str());
        ::unlink(path("Snapshots/{5b}.vdi").c_str());
    }
}

// The reason for the command: a copy made with cp gets an identity of its own.
TEST_F(SetUuid, CopiesBecomeDistinct) {
    ASSERT_EQ(run_cmd({"create", img(), "dynamic", "1"}).rc, 0);
    ASSERT_EQ(shell("cp " + img() + " " + path("b.vdi")), 0);
    ASSERT_EQ(read_file(img()), read_file(path("b.vdi")));
    // The original does not count as depending on its copy: neither has a parent.
    result r = run_cmd({"setuuid", path("b.vdi")});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string a = read_file(img()), b = read_file(path("b.vdi"));
    // Only the two identities differ: without_identity makes the rest of the two files compare
    // equal.
    EXPECT_NE(a.substr(CREATION, 16), b.substr(CREATION, 16));
    EXPECT_NE(a.substr(MODIFICATION, 16), b.substr(MODIFICATION, 16));
    EXPECT_EQ(without_identity(a), without_identity(b));
    EXPECT_EQ(virtualbox_refusal(b), "");
    EXPECT_EQ(run_cmd({"check", path("b.vdi")}).rc, 0);
    // The qemu-img cross-check runs only when that program is installed.
    if (!find_program("qemu-img").empty()) {
        std::string out;
        EXPECT_EQ(shell("qemu-img check -f vdi " + path("b.vdi"), &out), 0) << out;
    }
}

}  // namespace
