// The real program, run end to end: banner, usage, dispatch, version tag.
#include <sys/stat.h>

#include "helpers.h"

namespace {

using namespace t;

// Adds nothing to scratch; each test below uses its path() and dir_ for the files it makes.
class Cli : public scratch {};

// Each case runs the built tool on its words and expects one exact return code, stdout that is the
// whole usage or banner text, and an empty stderr: 0 for help and version, 20 for every refusal.
TEST_F(Cli, UsageAndReturnCodes) {
    const std::string usage = std::string(BANNER) + USAGE;
    struct {
        std::vector<std::string> words;
        int rc;
        std::string out;
    } cases[] = {
        {{}, 0, usage},
        {{"?"}, 0, usage},
        {{"?help"}, 0, usage},
        {{"--help"}, 0, usage},
        {{"-h"}, 0, usage},
        {{"--version"}, 0, BANNER},
        {{"-V"}, 0, BANNER},
        // --help and --version anywhere: as alone, and nothing made.
        {{"--help", "@disk.vdi"}, 0, usage},
        {{"--version", "@disk.vdi"}, 0, BANNER},
        {{"create", "--help", "1"}, 0, usage},
        {{"create", "@disk.vdi", "1", "--version"}, 0, BANNER},
        {{"create", "@disk.vdi", "--help", "--bogus"}, 0, usage},
        {{"--bogus", "--version"}, 0, BANNER},
        {{"info", "--HELP"}, 0, usage},
        // Any other option word is unknown: the usage, and nothing made.
        {{"create", "@disk.vdi", "fixed", "1", "--force"}, 20, usage},
        {{"create", "--", "@disk.vdi", "fixed", "1", "2"}, 20, usage},
        {{"info", "--x"}, 20, usage},
        {{"--x"}, 20, usage},
        {{"--"}, 20, usage},
        {{"-x"}, 20, usage},
        {{"info"}, 20, usage},
        {{"create"}, 20, usage},
        {{"compact"}, 20, usage},
        {{"list", "@disk.vdi"}, 20, usage},
        {{"info", "@disk.vdi", "extra"}, 20, usage},
        {{"create", "@disk.vdi"}, 20, usage},
        {{"create", "@disk.vdi", "fixed", "1", "2"}, 20, usage},
        {{"create", "@disk.vdi", "big", "1"}, 20, usage},
        {{"create", "@disk.vdi", "fixed", "x"}, 20, usage},
        {{"compact", "@disk.vdi", "x"}, 20, usage},
        {{"convertfromraw", "@disk.vdi"}, 20, usage},
        {{"convertfromraw", "@disk.vdi", "@raw", "sparse"}, 20, usage},
        {{"converttoraw", "@disk.vdi"}, 20, usage},
        {{"converttoraw", "@disk.vdi", "@raw", "x"}, 20, usage},
        {{"check"}, 20, usage},
        {{"check", "@disk.vdi", "--fix"}, 20, usage},
        {{"setuuid", "@disk.vdi", "not-a-uuid"}, 20, usage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = named(c.words);
        result r = run_tool(words);
        // Names the failing case by its first word; the empty word list gets "(none)".
        std::string label = words.empty() ? "(none)" : words[0];
        EXPECT_EQ(r.rc, c.rc) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, "") << label;
        // No case may leave an image or raw file behind, not even one whose words would otherwise
        // be valid, such as a create where --help or --version also appears.
        EXPECT_FALSE(file_exists(path("disk.vdi"))) << label;
        EXPECT_FALSE(file_exists(path("raw"))) << label;
        // Also checked in the current directory, so that --help taken as a file name would show up
        // wherever the tool resolved it.
        EXPECT_FALSE(file_exists(path("--help")) || file_exists("--help")) << label;
    }
}

// After "--", words that begin with "--" are names; the marker itself is
// not one.
TEST_F(Cli, EndOfOptions) {
    const std::string usage = std::string(BANNER) + USAGE;
    // The marker lets a name that begins with "--" reach create as a name rather than an unknown
    // option.
    result r = run_tool({"create", "--", path("--x.vdi"), "dynamic", "1"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(file_exists(path("--x.vdi")));
    r = run_tool({"info", "--", path("--x.vdi")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Image type: dynamic\n"), std::string::npos);
    // A name that begins with "--", given as it is, in the folder.
    std::string line = "cd " + dir_ + " &&";
    for (const std::string& w : tool_command({"create", "--", "--y.vdi", "1"})) line += " " + w;
    std::string said;
    EXPECT_EQ(shell(line, &said), 0) << said;
    EXPECT_TRUE(file_exists(path("--y.vdi")));
    // Only the first marker ends the options; a second one is a name.
    r = run_tool({"info", "--", "--", path("--x.vdi")});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.out, usage);
    // After the marker --help is a name too.
    r = run_tool({"info", "--", "--help"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, "--help: No such file or directory\n");
}

// Sizes are whole GiB; a unit other than GiB is refused, never misread.
TEST_F(Cli, SizeForms) {
    // Accepted forms are a bare number or G, GB or GiB in any case, with leading blanks or a plus
    // sign allowed; any other unit gives the usage. Zero and negative sizes parse but are refused
    // with their own message. For "10GB" the expected size is 10ull << 30 = 10737418240 bytes.
    const std::string usage = std::string(BANNER) + USAGE;
    struct {
        const char* size;
        int rc;
        uint64_t disk_size;  // of the image made; 0: none made
        std::string out, err;
    } cases[] = {
        {"3", 0, 3ull << 30, BANNER, ""},
        {"10GB", 0, 10ull << 30, BANNER, ""},
        {"10gb", 0, 10ull << 30, BANNER, ""},
        {"10G", 0, 10ull << 30, BANNER, ""},
        {"10g", 0, 10ull << 30, BANNER, ""},
        {"10GiB", 0, 10ull << 30, BANNER, ""},
        {"10GIB", 0, 10ull << 30, BANNER, ""},
        {" \t2", 0, 2ull << 30, BANNER, ""},
        {"+2G", 0, 2ull << 30, BANNER, ""},
        {"10T", 20, 0, usage, ""},
        {"10TB", 20, 0, usage, ""},
        {"10M", 20, 0, usage, ""},
        {"10K", 20, 0, usage, ""},
        {"1.5", 20, 0, usage, ""},
        {"1e3", 20, 0, usage, ""},
        {"0x10", 20, 0, usage, ""},
        {"10 GB", 20, 0, usage, ""},
        {"10GBs", 20, 0, usage, ""},
        {"G", 20, 0, usage, ""},
        {"", 20, 0, usage, ""},
        {"0G", 20, 0, BANNER, "VDI size must be > 0 GiB\n"},
        {"-1GB", 20, 0, BANNER, "VDI size must be > 0 GiB\n"},
        {"524288G", 20, 0, BANNER, "@a.vdi: disk too large (at most 524287 GiB)\n"},
    };
    for (const auto& c : cases) {
        result r = run_tool({"create", path("a.vdi"), "dynamic", c.size});
        EXPECT_EQ(r.rc, c.rc) << c.size;
        EXPECT_EQ(r.out, c.out) << c.size;
        EXPECT_EQ(r.err, named(c.err)) << c.size;
        // An image exists after a case exactly when it expects a nonzero size.
        EXPECT_EQ(file_exists(path("a.vdi")), c.disk_size != 0) << c.size;
        if (c.disk_size) {
            // The disk size is read as a 64-bit value at offset 368 of the first 512 bytes of the
            // file.
            EXPECT_EQ(get64(read_file(path("a.vdi"), 512), 368), c.disk_size) << c.size;
        }
        ::unlink(path("a.vdi").c_str());
    }
}

// The bash completion file: valid bash, and it completes the words.
TEST_F(Cli, Completion) {
    // Without bash the completion file cannot be run, so the test is skipped rather than failed.
    if (find_program("bash").empty()) GTEST_SKIP() << "bash is not installed: skipped";
    const std::string file = std::string(IMGSMITH_SOURCE_DIR) + "/completion/imgsmith";
    std::string out;
    // bash -n parses the file without running it, so a syntax error fails here before any
    // completion case runs.
    ASSERT_EQ(shell("bash -n " + file, &out), 0) << out;
    struct {
        const char* words;  // the line so far; the last word is completed
        const char* expected;
    } cases[] = {
        {"imgsmith con", "convertfromraw converttoraw\n"},
        {"imgsmith create x.vdi ''", "fixed dynamic\n"},
        {"imgsmith convertfromraw x.vdi x.raw d", "dynamic\n"},
        {"imgsmith cl", "clone\n"},
        {"imgsmith clone a.vdi b.vdi f", "fixed\n"},
        {"imgsmith CREATE x.vdi f", "fixed\n"},
        {"imgsmith create x.vdi fixed ''", "\n"},
        {"imgsmith --", "--help --version\n"},
        {"imgsmith t", "trim\n"},
        {"imgsmith trim x.vdi -", "--dry-run\n"},
        {"imgsmith ch", "check\n"},
        {"imgsmith check x.vdi --", "--repair\n"},
        {"imgsmith setuuid x.vdi ''", "\n"},
        {"imgsmith res", "resize\n"},
        {"imgsmith resize x.vdi ''", "\n"},
    };
    for (const auto& c : cases) {
        // The script sources the completion, sets COMP_WORDS from the line and COMP_CWORD to its
        // last index, calls _imgsmith and prints COMPREPLY joined by spaces; an empty reply prints
        // only the newline. A final '' makes the last word empty, so every candidate is offered.
        write_file(path("complete.sh"), "source " + file + "\nCOMP_WORDS=(" + c.words +
                                            ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_imgsmith\n"
                                            "echo \"${COMPREPLY[*]}\"\n");
        ASSERT_EQ(shell("bash " + path("complete.sh"), &out), 0) << out;
        EXPECT_EQ(out, c.expected) << c.words;
    }
}

TEST_F(Cli, CommandWordsIgnoreCase) {
    // Upper-case INFO still reaches info, which gets as far as opening the file; an unrecognised
    // command would give the usage instead.
    result r = run_tool({"INFO", path("missing.vdi")});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(r.err, path("missing.vdi") + ": No such file or directory\n");
}

TEST_F(Cli, OutputKeepsProgramOrderOnOnePipe) {
    write_file(path("short.vdi"), std::string(100, 'x'));
    // The true argument merges both streams into r.all, so the banner must come out before the
    // error. A 100-byte file is too short for the header read.
    result r = run_tool({"info", path("short.vdi")}, true);
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.all, std::string(BANNER) + path("short.vdi") + ": failed to read vdi header\n");
}

TEST_F(Cli, CommandsEndToEnd) {
    // 3.5 MiB in all: patterned, zero, patterned, then a half MiB, so the zero MiB and the short
    // tail both take the round trip.
    std::string raw = pattern_block(MiB, 1) + std::string(MiB, '\0') + pattern_block(MiB, 2) +
                      pattern_block(MiB / 2, 3);
    write_file(path("in.raw"), raw);
    struct {
        std::vector<std::string> words;
        std::string all;
    } steps[] = {
        {{"create", path("new.vdi"), "dynamic", "1"}, ""},
        {{"convertfromraw", path("a.vdi"), path("in.raw"), "fixed"},
         "\rconverting 0%\rconverting 25%\rconverting 50%\rconverting 75%\rconverting 100%\n"
         "conversion finished\n"},
        {{"converttoraw", path("a.vdi"), path("out.raw")},
         "\rconverting 0%\rconverting 25%\rconverting 50%\rconverting 75%\rconverting 100%\n"
         "conversion finished\n"},
        {{"compact", path("a.vdi")}, path("a.vdi") + ": not a dynamic vdi file\n"},
    };
    for (const auto& step : steps) {
        result r = run_tool(step.words, true);
        // Progress lines use \r to overwrite themselves, and one \n closes them before the final
        // message.
        EXPECT_EQ(r.all, BANNER + step.all) << step.words[0];
    }
    // The raw written back out must equal the input byte for byte.
    EXPECT_TRUE(read_file(path("out.raw")) == raw);
    // Create of a dynamic 1 GiB image stores no block, so its file stays at 4608 bytes.
    EXPECT_EQ(file_size(path("new.vdi")), 4608);
}

TEST(VersionTag, InBinary) {
    std::string binary = read_file(IMGSMITH_BINARY);
    // The tag is bounded by a NUL on each side, so the test matches only the exact string embedded
    // in the binary and not a longer one.
    const std::string tag = std::string(1, '\0') + "$VER: imgsmith " IMGSMITH_VERSION " (" IMGSMITH_VERSION_DATE ")" +
                            std::string(1, '\0');
    EXPECT_NE(binary.find(tag), std::string::npos);
}

}  // namespace
