// Never losing a user's data: names given by mistake, other programs using
// an image, space that must be there, output that cannot be written, and
// Ctrl-C pressed twice.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "helpers.h"
#include "os/os.h"

namespace {

using namespace t;

class Safety : public scratch {
protected:
    std::string raw_data() { return pattern_block(MiB, 1) + std::string(MiB, '\0') + pattern_block(MiB / 2, 2); }
    std::string image() {
        write_file(path("tmp.raw"), raw_data());
        EXPECT_EQ(run_cmd({"convertfromraw", path("tmp.vdi"), path("tmp.raw"), "dynamic"}).rc, 0);
        std::string bytes = read_file(path("tmp.vdi"));
        ::unlink(path("tmp.vdi").c_str());
        ::unlink(path("tmp.raw").c_str());
        return bytes;
    }
};

// Each refusal: one line naming the file, return code 20, every file as it was.
TEST_F(Safety, MistakenNamesAreRefused) {
    const std::string vdi = image(), raw = raw_data(), text = "shopping list\n";
    struct {
        const char* what;
        std::vector<std::string> line;
        std::map<std::string, std::string> files;  // name -> bytes; "/" makes a folder
        std::string err;                           // @name: as above
    } cases[] = {
        {"swapped names", {"convertfromraw", "@disk.hdf", "@disk.vdi", "dynamic"},
         {{"disk.hdf", raw}, {"disk.vdi", vdi}}, "@disk.vdi: is a vdi image, not a raw disk file\n"},
        {"raw input is a character device", {"convertfromraw", "@z.vdi", "/dev/zero"}, {},
         "/dev/zero: not a regular file or block device\n"},
        {"raw input is a folder", {"convertfromraw", "@z.vdi", "@dir"}, {{"dir", "/"}},
         "@dir: not a regular file or block device\n"},
        {"create over a document", {"create", "@notes.txt", "1"}, {{"notes.txt", text}},
         "@notes.txt: exists and is not a vdi image; not replaced\n"},
        {"create over a folder", {"create", "@dir", "dynamic", "1"}, {{"dir", "/"}},
         "@dir: exists and is not a vdi image; not replaced\n"},
        {"create over a character device", {"create", "/dev/null", "1"}, {},
         "/dev/null: exists and is not a vdi image; not replaced\n"},
        {"conversion over a document", {"convertfromraw", "@notes.txt", "@disk.hdf"},
         {{"notes.txt", text}, {"disk.hdf", raw}}, "@notes.txt: exists and is not a vdi image; not replaced\n"},
        {"raw output is an image", {"converttoraw", "@a.vdi", "@b.vdi"}, {{"a.vdi", vdi}, {"b.vdi", vdi}},
         "@b.vdi: is a vdi image; not replaced\n"},
        {"the same file first", {"convertfromraw", "@a.vdi", "@a.vdi"}, {{"a.vdi", vdi}},
         "@a.vdi: input and output are the same file\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_);
        ::mkdir(dir_.c_str(), 0755);
        for (const auto& [name, bytes] : c.files) {
            if (bytes == "/") ::mkdir(path(name).c_str(), 0755);
            else write_file(path(name), bytes);
        }
        hook_reset();
        result r = run_cmd(named(c.line));
        std::string err = named(c.err);
        EXPECT_EQ(r.rc, 20) << c.what;
        EXPECT_EQ(r.err, err) << c.what;
        for (const auto& [name, bytes] : c.files) {
            if (bytes != "/") {
                EXPECT_TRUE(read_file(path(name)) == bytes) << c.what << ": " << name << " changed";
            }
        }
        EXPECT_FALSE(file_exists(path("z.vdi"))) << c.what;
        EXPECT_EQ(hook_calls(CALL_WRITE), 0u) << c.what;
    }
    // An existing image, or an empty file, is replaced, so reruns of a script work.
    write_file(path("a.vdi"), vdi);
    write_file(path("empty.vdi"), "");
    EXPECT_EQ(run_cmd({"create", path("a.vdi"), "dynamic", "1"}).rc, 0);
    EXPECT_EQ(run_cmd({"create", path("empty.vdi"), "dynamic", "1"}).rc, 0);
}

// One writer at a time: an image another program holds is refused.
TEST_F(Safety, ImagesInUseAreRefused) {
    const std::string vdi = image();
    write_file(path("a.vdi"), vdi);
    write_file(path("in.raw"), raw_data());
    // A lock of the kind qemu takes (shared, on part of the file), held by
    // another open file description.
    int fd = ::open(path("a.vdi").c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    const std::string in_use = path("a.vdi") + ": image is in use by another program\n";
    for (const auto& line : {std::vector<std::string>{"compact", path("a.vdi")},
                             std::vector<std::string>{"create", path("a.vdi"), "1"},
                             std::vector<std::string>{"convertfromraw", path("a.vdi"), path("in.raw")}}) {
        result r = run_cmd(line);
        EXPECT_EQ(r.rc, 20) << line[0];
        EXPECT_EQ(r.err, in_use) << line[0];
        EXPECT_TRUE(read_file(path("a.vdi")) == vdi) << line[0];
    }
    // Readers do not mind.
    EXPECT_EQ(run_cmd({"info", path("a.vdi")}).rc, 0);
    EXPECT_EQ(run_cmd({"converttoraw", path("a.vdi"), path("out.raw")}).rc, 0);
    ::close(fd);
    EXPECT_EQ(run_cmd({"compact", path("a.vdi")}).rc, 0);
    EXPECT_EQ(hook_open_files(), 0);
}

TEST_F(Safety, ImageOpenInQemuIsRefused) {
    if (find_program("qemu-io").empty()) GTEST_SKIP() << "qemu-io is not installed: skipped";
    const std::string vdi = image();
    write_file(path("a.vdi"), vdi);
    // qemu-io holds the image from the moment it answers its first command.
    int to_qemu[2], from_qemu[2];
    ASSERT_EQ(::pipe(to_qemu), 0);
    ASSERT_EQ(::pipe(from_qemu), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_qemu[0], 0);
        ::dup2(from_qemu[1], 1);
        ::close(to_qemu[1]);
        ::close(from_qemu[0]);
        ::execlp("qemu-io", "qemu-io", "-f", "vdi", path("a.vdi").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_qemu[0]);
    ::close(from_qemu[1]);
    const std::string ask = "read 0 512\n";
    ASSERT_EQ(::write(to_qemu[1], ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    std::string answer;
    char buf[512];
    pollfd p{from_qemu[0], POLLIN, 0};
    while (answer.find("read 512/512 bytes") == std::string::npos && ::poll(&p, 1, 60000) > 0) {
        ssize_t n = ::read(from_qemu[0], buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    result r;
    if (answer.find("read 512/512 bytes") != std::string::npos) r = run_cmd({"compact", path("a.vdi")});
    ::close(to_qemu[1]);  // qemu-io ends at the end of its input
    ::close(from_qemu[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_NE(answer.find("read 512/512 bytes"), std::string::npos) << "qemu-io did not open the image: " << answer;
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, path("a.vdi") + ": image is in use by another program\n");
    EXPECT_TRUE(read_file(path("a.vdi")) == vdi);
}

// A fixed image is given its space, or the command fails.
TEST_F(Safety, FixedImagesNeedTheirSpace) {
    std::string mnt = path("mnt"), why;
    if (!mount_small_tmpfs(mnt, &why)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
    undo unmount{"umount " + mnt};
    result r = run_cmd({"create", mnt + "/f.vdi", "1"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, mnt + "/f.vdi: No space left on device\n" + mnt +
                         "/f.vdi: failed to allocate disk space for vdi file\n");
    write_file(path("in.raw"), std::string(4 * MiB, '\0'));
    r = run_cmd({"convertfromraw", mnt + "/g.vdi", path("in.raw"), "fixed"});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, mnt + "/g.vdi: No space left on device\n" + mnt +
                         "/g.vdi: failed to allocate disk space for vdi file\n");
    // Dynamic images stay sparse and fit.
    EXPECT_EQ(run_cmd({"create", mnt + "/d.vdi", "dynamic", "1"}).rc, 0);
}

// A block device that is mounted is not written.
TEST_F(Safety, MountedDevice) {
    std::string why;
    std::string dev = attach_loop(path("backing"), 8 * MiB, &why);
    if (dev.empty()) GTEST_SKIP() << "no loop device here: " << why;
    undo detach{"losetup -d " + dev};
    write_file(path("in.raw"), raw_data());
    ASSERT_EQ(run_cmd({"convertfromraw", path("a.vdi"), path("in.raw"), "dynamic"}).rc, 0);
    std::string out;
    ASSERT_EQ(shell("mkfs.ext2 -q " + dev, &out), 0) << out;
    if (shell("mkdir -p " + path("mnt") + " && mount " + dev + " " + path("mnt"), &out) != 0)
        GTEST_SKIP() << "cannot mount a loop device here: " << out;
    undo unmount{"umount " + path("mnt")};
    std::string before = read_file(dev, 4 * MiB);
    result r = run_cmd({"converttoraw", path("a.vdi"), dev});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, dev + ": Device or resource busy\n");
    EXPECT_TRUE(read_file(dev, 4 * MiB) == before);
}

// A loop device over the input is the input.
TEST_F(Safety, LoopDeviceOverTheInput) {
    write_file(path("in.raw"), raw_data());
    ASSERT_EQ(run_cmd({"convertfromraw", path("a.vdi"), path("in.raw"), "dynamic"}).rc, 0);
    std::string why;
    std::string img_dev = loop_device_for(path("a.vdi"), &why);
    if (img_dev.empty()) GTEST_SKIP() << "no loop device here: " << why;
    undo detach_image{"losetup -d " + img_dev};
    std::string vdi = read_file(path("a.vdi"));
    result r = run_cmd({"converttoraw", path("a.vdi"), img_dev});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, img_dev + ": input and output are the same file\n");
    EXPECT_TRUE(read_file(path("a.vdi")) == vdi);
}

// Output that could not be written is a failure, said once; a character
// device as raw output takes the disk and needs no sync.
TEST_F(Safety, OutputDevices) {
    write_file(path("in.raw"), raw_data());
    ASSERT_EQ(run_cmd({"convertfromraw", path("a.vdi"), path("in.raw"), "dynamic"}).rc, 0);
    std::string command;
    for (const std::string& w : tool_command({"info", path("a.vdi")})) command += w + " ";
    std::string out;
    EXPECT_EQ(shell("(" + command + ">/dev/full 2>&3) 3>&1", &out), 20);
    EXPECT_EQ(out, "imgsmith: failed to write output: No space left on device\n");
    result r = run_cmd({"converttoraw", path("a.vdi"), "/dev/null"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("conversion finished\n"), std::string::npos);
}

// The first Ctrl-C is a request seen at the next poll; a second one ends
// the program at once with exit status 130. Run in a child, so that the
// test program's own signal handling stays as it was.
TEST(Break, SecondCtrlCEndsAtOnce) {
    for (int presses = 1; presses <= 2; ++presses) {
        pid_t pid = ::fork();
        if (pid == 0) {
            StartUp();
            for (int i = 0; i < presses; ++i) ::raise(SIGINT);
            ::_exit(CheckSignal(SIGBREAKF_CTRL_C) ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << presses;
        EXPECT_EQ(WEXITSTATUS(status), presses == 1 ? 1 : 130) << presses;
    }
}

}  // namespace
