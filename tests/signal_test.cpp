// A real Ctrl-C (SIGINT) sent to the running program, once its progress
// line shows it is at work and while it still has work to do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "helpers.h"

namespace {

using namespace t;

// Starts the program, waits until its output contains `marker` (a
// percentage of the phase named in `phase`, e.g. "converting"), stops it
// there, makes sure it has work left in that phase (its line has not
// reached 100%), sends SIGINT and lets it go on; then collects everything
// it printed (stdout and stderr in one). A run that does not end within the
// deadline is killed and fails.
result interrupt_at(const std::vector<std::string>& words, const std::string& marker, const std::string& phase) {
    constexpr auto DEADLINE = std::chrono::minutes(5);
    std::vector<std::string> storage = tool_command(words);
    std::vector<char*> argv = argv_of(storage);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    result r;
    bool sent = false, ended = false;
    int status = 0;
    char buf[4096];
    // Reads what the program printed; waits at most `wait_ms` for it.
    auto read_some = [&](int wait_ms) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return 0;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) r.all.append(buf, static_cast<size_t>(n));
        return n > 0 ? 1 : -1;  // -1: the program closed its output
    };
    const auto end = std::chrono::steady_clock::now() + DEADLINE;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "no end within the deadline: " << r.all;
            ::kill(pid, SIGKILL);
            break;
        }
        if (read_some(static_cast<int>(left.count())) < 0) break;
        if (sent || r.all.find(marker) == std::string::npos) continue;
        // Stopped where it is: still at work in the phase, or already done?
        ::kill(pid, SIGSTOP);
        if (::waitpid(pid, &status, WUNTRACED) == pid && !WIFSTOPPED(status)) {
            ended = true;
            ADD_FAILURE() << "the program ended before it could be stopped: " << r.all;
            break;
        }
        while (read_some(0) > 0) {}
        EXPECT_EQ(r.all.find(phase + " 100%"), std::string::npos) << "stopped with no work left: " << r.all;
        ::kill(pid, SIGINT);
        ::kill(pid, SIGCONT);
        sent = true;
    }
    ::close(fds[0]);
    if (!ended) ::waitpid(pid, &status, 0);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_TRUE(sent) << "the marker never showed: " << r.all;
    return r;
}

class Signal : public scratch {
protected:
    // 1 GiB of raw disk, every other block holding data: long enough to be
    // caught at work.
    void make_raw() {
        std::string data = pattern_block(MiB, 3), zero(MiB, '\0');
        FILE* f = std::fopen(path("in.raw").c_str(), "wb");
        for (int i = 0; i < 1024; ++i) std::fwrite((i % 2 ? zero : data).data(), 1, MiB, f);
        std::fclose(f);
    }
    void expect_interrupted(const result& r, const std::string& label) {
        EXPECT_EQ(r.rc, 20) << label << ": " << r.all;
        // The progress line is closed, then the break is reported, last.
        const std::string tail = "\nimgsmith: interrupted\n";
        ASSERT_GE(r.all.size(), tail.size()) << label;
        EXPECT_EQ(r.all.substr(r.all.size() - tail.size()), tail) << label;
        EXPECT_EQ(r.all.find("finished"), std::string::npos) << label;
    }
};

TEST_F(Signal, ConversionsStopCleanly) {
    make_raw();
    result r = interrupt_at({"convertfromraw", path("a.vdi"), path("in.raw"), "dynamic"}, "converting 1%", "converting");
    expect_interrupted(r, "convertfromraw");
    // A conversion stopped half-way leaves nothing, as a clone does.
    EXPECT_FALSE(file_exists(path("a.vdi")));
    EXPECT_FALSE(file_exists(path("a.vdi.imgsmith-tmp")));

    ASSERT_EQ(run_tool({"convertfromraw", path("b.vdi"), path("in.raw"), "dynamic"}).rc, 0);
    r = interrupt_at({"converttoraw", path("b.vdi"), path("out.raw")}, "converting 1%", "converting");
    expect_interrupted(r, "converttoraw");
    EXPECT_FALSE(file_exists(path("out.raw")));
    EXPECT_FALSE(file_exists(path("out.raw.imgsmith-tmp")));

    // A clone stopped half-way leaves nothing: not at its name, nor its
    // temporary file.
    r = interrupt_at({"clone", path("b.vdi"), path("c.vdi")}, "cloning 1%", "cloning");
    expect_interrupted(r, "clone");
    EXPECT_FALSE(file_exists(path("c.vdi")));
    EXPECT_FALSE(file_exists(path("c.vdi.imgsmith-tmp")));
}

TEST_F(Signal, CompactKeepsEveryBlock) {
    make_raw();
    // Every block stored, half of them zero: compact has to move data.
    ASSERT_EQ(run_tool({"convertfromraw", path("a.vdi"), path("in.raw"), "fixed"}).rc, 0);
    std::string header = read_file(path("a.vdi"), 512);
    put32(header, 76, 1);
    FILE* f = std::fopen(path("a.vdi").c_str(), "r+b");
    std::fwrite(header.data(), 1, 512, f);
    std::fclose(f);
    const std::vector<size_t> original = file_digest(path("a.vdi"));
    const std::vector<size_t> content = disk_digest(path("a.vdi"));
    ASSERT_EQ(content.size(), 1024u);

    result r = interrupt_at({"compact", path("a.vdi")}, "checking 1%", "checking");
    expect_interrupted(r, "checking");
    EXPECT_TRUE(file_digest(path("a.vdi")) == original);  // untouched

    r = interrupt_at({"compact", path("a.vdi")}, "compacting 1%", "compacting");
    expect_interrupted(r, "compacting");
    EXPECT_TRUE(disk_digest(path("a.vdi")) == content);
    EXPECT_EQ(inconsistency(read_file(path("a.vdi"), 4608), file_size(path("a.vdi"))), "");

    // The next writer: qemu stores a new block for a released disk block and
    // must change no other block; a second run then finishes the job.
    std::vector<size_t> expected = content;
    if (!find_program("qemu-io").empty()) {
        std::string out;
        ASSERT_EQ(shell("qemu-io -f vdi -c 'write -P 0x5a 1M 1M' " + path("a.vdi"), &out), 0) << out;
        expected[1] = std::hash<std::string>{}(std::string(MiB, '\x5a'));
        EXPECT_TRUE(disk_digest(path("a.vdi")) == expected) << "qemu's write changed another block";
    }

    r = run_tool({"compact", path("a.vdi")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(disk_digest(path("a.vdi")) == expected);
    int64_t kept = expected == content ? 512 : 513;
    EXPECT_EQ(file_size(path("a.vdi")), 4608 + kept * MiB);  // offset_data, then the blocks kept
}

}  // namespace
