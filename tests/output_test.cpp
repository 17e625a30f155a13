// New outputs: standard output as converttoraw's stream, the program's own
// streams refused as outputs, the temporary file that create,
// convertfromraw and converttoraw write before taking the output's name,
// and the holes that copies keep.
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "helpers.h"

namespace {

using namespace t;

// The command line that runs the built program with these words, quoted
// for the shell.
std::string tool_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : tool_command(words)) line += (line.empty() ? "'" : " '") + w + "'";
    return line;
}

// Bytes the file takes on its file system.
int64_t used_bytes(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<int64_t>(st.st_blocks) * 512;
}

bool temporary_files_in(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 13 && name.substr(name.size() - 13) == ".imgsmith-tmp") return true;
    }
    return false;
}

class Output : public scratch {
protected:
    // A dynamic image of 4 blocks (the third free, the last cut short by
    // the disk's size) and its raw disk.
    void SetUp() override {
        scratch::SetUp();
        layout l;
        l.blocks = 4;
        l.allocated = 3;
        l.disk_size = 4ull * MiB - 4096;
        write_image(path("a.vdi"), l, {1, 0, FREE, 2},
                    {pattern_block(MiB, 1), pattern_block(MiB, 2), pattern_block(MiB, 3)});
        disk_ = pattern_block(MiB, 2) + pattern_block(MiB, 1) + std::string(MiB, '\0') +
                pattern_block(MiB, 3).substr(0, MiB - 4096);
    }
    std::string disk_;
};

// Standard output takes the raw disk as a stream, under any of its names;
// everything else goes to standard error.
TEST_F(Output, ConvertToRawStreamsToStandardOutput) {
    const std::string progress =
        "\rconverting 0%\rconverting 25%\rconverting 50%\rconverting 75%\rconverting 100%\nconversion finished\n";
    result r = run_cmd({"converttoraw", path("a.vdi"), "-"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.out == disk_);
    EXPECT_EQ(r.err, BANNER + progress);
    for (const char* name : {"-", "/dev/stdout", "/proc/self/fd/1"}) {
        r = run_tool({"converttoraw", path("a.vdi"), name});
        EXPECT_EQ(r.rc, 0) << name << r.err;
        EXPECT_TRUE(r.out == disk_) << name;
        EXPECT_EQ(r.err, BANNER + progress) << name;
    }
    // The file standard output is redirected to, named as the output.
    std::string out;
    EXPECT_EQ(shell("( " + tool_line({"converttoraw", path("a.vdi"), path("out.raw")}) + " > '" + path("out.raw") +
                        "' 2>/dev/null )",
                    &out),
              0)
        << out;
    EXPECT_TRUE(read_file(path("out.raw")) == disk_);
    // A pipe: no seeking, no length set.
    write_file(path("disk.raw"), disk_);
    EXPECT_EQ(shell(tool_line({"converttoraw", path("a.vdi"), "-"}) + " 2>/dev/null | gzip -c | gzip -dc | cmp - '" +
                        path("disk.raw") + "'",
                    &out),
              0)
        << out;
    // A reader that goes away fails the command, said on standard error.
    EXPECT_EQ(shell("( " + tool_line({"converttoraw", path("a.vdi"), "-"}) + " 2>'" + path("err") +
                        "'; echo $? >'" + path("rc") + "' ) | head -c 1000 >/dev/null",
                    &out),
              0)
        << out;
    EXPECT_EQ(read_file(path("rc")), "20\n");
    EXPECT_NE(read_file(path("err")).find("-: Broken pipe\n"), std::string::npos) << read_file(path("err"));
    // Standard output appended to the image itself.
    const std::string image = read_file(path("a.vdi"));
    EXPECT_EQ(shell("( " + tool_line({"converttoraw", path("a.vdi"), "-"}) + " >>'" + path("a.vdi") + "' 2>'" +
                        path("err") + "' )",
                    &out),
              20);
    EXPECT_EQ(read_file(path("err")), BANNER + std::string("-: input and output are the same file\n"));
    EXPECT_TRUE(read_file(path("a.vdi")) == image);
}

// Every other output that is the program's own standard output or input is
// refused before anything is written.
TEST_F(Output, OwnStreamsAreRefusedAsOutputs) {
    write_file(path("in.raw"), disk_);
    const std::string image = read_file(path("a.vdi"));
    struct {
        std::vector<std::string> words;
        const char* redirect;  // the shell's redirection of a stream to @target
        const char* target;
        const char* message;   // after "NAME: "
    } cases[] = {
        {{"create", "/dev/stdout", "dynamic", "1"}, ">", "c.vdi", "is the program's own standard output"},
        {{"convertfromraw", "/dev/stdout", "@in.raw", "dynamic"}, ">", "d.vdi", "is the program's own standard output"},
        {{"clone", "@a.vdi", "/proc/self/fd/1"}, ">", "e.vdi", "is the program's own standard output"},
        {{"create", "@f.vdi", "dynamic", "1"}, ">", "f.vdi", "is the program's own standard output"},
        {{"converttoraw", "@a.vdi", "@in.raw"}, "<", "in.raw", "is the program's own standard input"},
        {{"create", "/dev/stdin", "dynamic", "1"}, "<", "g.vdi", "is the program's own standard input"},
        {{"compact", "@h.vdi"}, ">>", "h.vdi", "is the program's own standard output"},
        {{"setuuid", "@h.vdi"}, "<", "h.vdi", "is the program's own standard input"},
    };
    for (const auto& c : cases) {
        const std::string target = path(c.target);
        if (std::string(c.target) == "h.vdi") write_file(target, image);
        else if (std::string(c.target) != "in.raw") write_file(target, "");
        const std::string before = read_file(target);
        std::vector<std::string> words = named(c.words);
        std::string output;
        const std::string what = words[0] + " " + words[1];
        int rc = shell("( " + tool_line(words) + " " + c.redirect + " '" + target + "' 2>'" + path("err") + "' )",
                       &output);
        EXPECT_EQ(rc, 20) << what;
        const std::string name = words[0] == "create" || words[0] == "convertfromraw" ? words[1]
                                 : words[0] == "compact" || words[0] == "setuuid"    ? words[1]
                                                                                     : words[2];
        EXPECT_EQ(read_file(path("err")), name + ": " + c.message + "\n") << what;
        // Nothing written there but the banner, on standard output.
        const std::string after = read_file(target);
        const bool input = std::string(c.redirect) == "<";
        EXPECT_TRUE(after == (input ? before : before + BANNER)) << what;
        EXPECT_FALSE(temporary_files_in(dir_)) << what;
    }
}

// What each command that makes a new output leaves when it is stopped or
// fails anywhere: at the name, what was there or a complete output; no
// temporary file; and a rerun that does the work.
struct new_output_case {
    const char* what;
    std::vector<std::string> words;  // the output is @out
    bool raw;                        // the output is a raw file, else an image
};

class NewOutputInterrupted : public Output {
protected:
    void SetUp() override {
        Output::SetUp();
        write_file(path("in.raw"), disk_);
        layout l;
        l.blocks = 2;
        l.allocated = 1;
        write_image(path("old.vdi"), l, {FREE, 0}, {pattern_block(MiB, 9)});
        kept_ = read_file(path("old.vdi"));
    }
    void start(const new_output_case& c, bool existing) {
        ::unlink(path("out").c_str());
        if (existing) write_file(path("out"), c.raw ? std::string("old raw bytes") : kept_);
        before_ = existing ? read_file(path("out")) : std::string();
        hook_reset();
    }
    void check_after(const new_output_case& c, bool existing, const result& r, const std::string& what) {
        EXPECT_EQ(hook_open_files(), 0) << what;
        EXPECT_EQ(hook_live_allocations(), 0) << what;
        EXPECT_FALSE(temporary_files_in(dir_)) << what << ": temporary file left";
        EXPECT_EQ(r.err.find(".imgsmith-tmp"), std::string::npos) << what << r.err;
        const bool as_before = existing ? file_exists(path("out")) && read_file(path("out")) == before_
                                        : !file_exists(path("out"));
        hook_reset();
        if (r.rc == 0 || !as_before) complete(c, what);
        if (r.rc == 0) return;
        result again = run_cmd(named(c.words));
        ASSERT_EQ(again.rc, 0) << what << again.err;
        complete(c, what + ", rerun");
    }
    // Only a complete output may take the name.
    void complete(const new_output_case& c, const std::string& what) {
        const std::string now = read_file(path("out"));
        if (c.raw) {
            EXPECT_TRUE(now == disk_) << what;
            return;
        }
        ASSERT_EQ(virtualbox_refusal(now), "") << what;
        ASSERT_EQ(inconsistency(now), "") << what;
        if (c.words[0] == "convertfromraw") {
            std::string disk;
            for (const std::string& b : disk_blocks(now)) disk += b;
            EXPECT_TRUE(disk.substr(0, disk_.size()) == disk_) << what;
        }
    }
    std::string kept_, before_;
};

const new_output_case NEW_OUTPUTS[] = {
    {"create fixed", {"create", "@out", "fixed", "1"}, false},
    {"create dynamic", {"create", "@out", "dynamic", "1"}, false},
    {"convertfromraw dynamic", {"convertfromraw", "@out", "@in.raw", "dynamic"}, false},
    {"convertfromraw fixed", {"convertfromraw", "@out", "@in.raw", "fixed"}, false},
    {"converttoraw", {"converttoraw", "@a.vdi", "@out"}, true},
};

TEST_F(NewOutputInterrupted, BreakAtEveryPoll) {
    for (const auto& c : NEW_OUTPUTS) {
        for (bool existing : {false, true}) {
            for (uint32_t poll = 1;; ++poll) {
                start(c, existing);
                hook_break_at_poll(poll);
                result r = run_cmd(named(c.words));
                std::string what = std::string(c.what) + ", poll " + std::to_string(poll) +
                                   (existing ? " over an old file" : "");
                if (r.rc == 0) break;  // past the last poll
                EXPECT_EQ(r.rc, 20) << what;
                EXPECT_EQ(r.err, "imgsmith: interrupted\n") << what;
                check_after(c, existing, r, what);
                ASSERT_LT(poll, 20u) << what;
            }
        }
    }
}

TEST_F(NewOutputInterrupted, EveryCallFailingInTurn) {
    for (const auto& c : NEW_OUTPUTS) {
        // A fixed create reserves 1 GiB on every run: its calls are the
        // dynamic one's, but for that reservation (Create.Failures).
        if (std::string(c.what) == "create fixed") continue;
        start(c, true);
        ASSERT_EQ(run_cmd(named(c.words)).rc, 0) << c.what;
        uint32_t counts[CALL_KINDS];
        for (int k = 0; k < CALL_KINDS; ++k) counts[k] = hook_calls(static_cast<os_call>(k));
        ASSERT_GE(counts[CALL_RENAME], 1u) << c.what;
        // Over nothing and over an old file in turn: each call fails once.
        {
            for (os_call kind : {CALL_OPEN, CALL_READ, CALL_WRITE, CALL_SETSIZE, CALL_FALLOCATE, CALL_SYNC,
                                 CALL_RENAME, CALL_UNLINK, CALL_COPY, CALL_ALLOC, CALL_LOCK, CALL_RANDOM}) {
                for (uint32_t nth = 1; nth <= counts[kind]; ++nth) {
                    const bool existing = nth % 2 == 0;
                    start(c, existing);
                    hook_fail_call(kind, nth, kind == CALL_ALLOC ? ENOMEM : kind == CALL_WRITE ? ENOSPC : EIO);
                    result r = run_cmd(named(c.words));
                    std::string what = std::string(c.what) + ", " + call_name(kind) + " #" + std::to_string(nth) +
                                       (existing ? " over an old file" : "");
                    if (r.rc != 0) {
                        size_t lines = std::count(r.err.begin(), r.err.end(), '\n');
                        EXPECT_GE(lines, 1u) << what;
                        EXPECT_LE(lines, 2u) << what << r.err;
                    }
                    check_after(c, existing, r, what);
                }
            }
        }
    }
}

// A leftover of a stopped run is removed by the next one.
TEST_F(NewOutputInterrupted, LeftoversAreRemoved) {
    for (const auto& c : NEW_OUTPUTS) {
        start(c, false);
        write_file(path("out.imgsmith-tmp"), "half an output");
        result r = run_cmd(named(c.words));
        EXPECT_EQ(r.rc, 0) << c.what << r.err;
        EXPECT_FALSE(file_exists(path("out.imgsmith-tmp"))) << c.what;
        complete(c, c.what);
    }
}

// A fixed image too large for its file system fails and leaves nothing:
// the rerun is not refused.
TEST_F(Output, NoSpaceLeavesNothing) {
    std::string mnt = path("mnt"), why;
    if (!mount_small_tmpfs(mnt, &why)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
    undo unmount{"umount " + mnt};
    result r = run_cmd({"create", mnt + "/big.vdi", "fixed", "1"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, mnt + "/big.vdi: No space left on device\n" + mnt +
                         "/big.vdi: failed to allocate disk space for vdi file\n");
    EXPECT_TRUE(std::filesystem::is_empty(mnt));
    r = run_cmd({"create", mnt + "/big.vdi", "dynamic", "1"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // A raw disk larger than the room left.
    layout l;
    l.blocks = 8;
    l.allocated = 8;
    std::vector<std::string> data;
    for (uint32_t k = 0; k < 8; ++k) data.push_back(pattern_block(MiB, k + 1));
    write_image(path("full.vdi"), l, {0, 1, 2, 3, 4, 5, 6, 7}, data);
    r = run_cmd({"converttoraw", path("full.vdi"), mnt + "/full.raw"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_NE(r.err.find(mnt + "/full.raw: No space left on device\n"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(mnt + "/full.raw"));
    EXPECT_FALSE(temporary_files_in(mnt));
}

// A second Ctrl-C ends the program at once, wherever it is: during a large
// create the name never holds an image whose map was not written (the
// temporary file may stay; the next run removes it).
TEST_F(Output, SecondBreakDuringCreate) {
    std::vector<std::string> storage = tool_command({"create", path("big.vdi"), "dynamic", "60000"});
    std::vector<char*> argv = argv_of(storage);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Once a file is there, the map is on its way.
    const std::string temporary = path("big.vdi.imgsmith-tmp");
    int status = 0;
    bool ended = false;
    while (!file_exists(temporary) && !file_exists(path("big.vdi")) && !ended)
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
        ::kill(pid, SIGINT);
        ::kill(pid, SIGINT);
        ::waitpid(pid, &status, 0);
    }
    if (file_exists(path("big.vdi"))) {
        const std::string header = read_file(path("big.vdi"), 512 + 4096);
        EXPECT_EQ(virtualbox_refusal(header), "");
        EXPECT_EQ(get32(header, 512), FREE) << "the map was never written";
    }
    result r = run_cmd({"create", path("big.vdi"), "dynamic", "1"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(file_exists(temporary));
}

// A sparse image: 64 blocks stored, each holding data in its first 4 KiB
// and holes after it, as qemu writes them; the even blocks all zero (holes
// only), so that compact releases them and moves the odd ones down.
class Holes : public scratch {
protected:
    void SetUp() override {
        scratch::SetUp();
        layout l;
        l.blocks = 64;
        l.allocated = 64;
        std::vector<uint32_t> map;
        std::vector<std::string> data;
        for (uint32_t k = 0; k < 64; ++k) {
            map.push_back(k);
            data.push_back(k % 2 ? pattern_block(4096, k) + std::string(MiB - 4096, '\0') : std::string(MiB, '\0'));
        }
        write_image(path("a.vdi"), l, map, data);
        const uint32_t offset_data = get32(read_file(path("a.vdi"), 512), 344);
        int fd = ::open(path("a.vdi").c_str(), O_RDWR);
        for (uint32_t k = 0; k < 64; ++k) {
            const off_t start = offset_data + static_cast<off_t>(k) * MiB + (k % 2 ? 4096 : 0);
            const off_t end = offset_data + static_cast<off_t>(k + 1) * MiB;
            ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, end - start), 0);
        }
        ::fsync(fd);
        ::close(fd);
        disk_ = disk_blocks(read_file(path("a.vdi")));
    }
    std::vector<std::string> disk_;
};

TEST_F(Holes, CompactAndCloneKeepThem) {
    const int64_t before = used_bytes(path("a.vdi"));
    ASSERT_LT(before, 2 * MiB) << "the file system keeps no holes";
    result r = run_cmd({"clone", path("a.vdi"), path("c.vdi")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_LE(used_bytes(path("c.vdi")), before);
    r = run_cmd({"compact", path("a.vdi")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_LE(used_bytes(path("a.vdi")), before);
    const std::string after = read_file(path("a.vdi"));
    EXPECT_EQ(get32(after, 388), 32u);  // the odd blocks, moved down
    EXPECT_TRUE(disk_blocks(after) == disk_);
    EXPECT_TRUE(disk_blocks(read_file(path("c.vdi"))) == disk_);
}

// A failed move names the block whose data it moves, not the released
// block that held the place.
TEST_F(Holes, FailedMoveNamesTheBlockMoved) {
    hook_fail_call(CALL_COPY, 1, ENOSPC);
    result r = run_cmd({"compact", path("a.vdi")});
    EXPECT_EQ(r.rc, 20);
    // The first move: block 33, from place 33 to place 0 (block 0's).
    EXPECT_NE(r.err.find(path("a.vdi") + ": failed to write block 33\n"), std::string::npos) << r.err;
    EXPECT_TRUE(disk_blocks(read_file(path("a.vdi"))) == disk_);
}

// converttoraw leaves every all-zero 4 KiB stretch of a stored block as a
// hole: 200 stored blocks of one byte each (stored whole, zeros written).
TEST_F(Holes, ConvertToRawLeavesZeroStretchesAsHoles) {
    layout l;
    l.blocks = 200;
    l.allocated = 200;
    std::vector<uint32_t> map;
    std::vector<std::string> data;
    for (uint32_t k = 0; k < 200; ++k) {
        map.push_back(k);
        data.push_back(std::string(1, static_cast<char>(k + 1)) + std::string(MiB - 1, '\0'));
    }
    write_image(path("b.vdi"), l, map, data);
    result r = run_cmd({"converttoraw", path("b.vdi"), path("b.raw")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(file_size(path("b.raw")), 200ll * MiB);
    EXPECT_LE(used_bytes(path("b.raw")), 200 * 4096 + 64 * 1024);
    const std::string raw = read_file(path("b.raw"));
    for (uint32_t k = 0; k < 200; ++k) EXPECT_EQ(raw[static_cast<size_t>(k) * MiB], static_cast<char>(k + 1));
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\0'), 200ll * MiB - 200);
}

}  // namespace
