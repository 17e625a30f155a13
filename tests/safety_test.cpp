// Never losing a user's data: names given by mistake, other programs using
// an image, space that must be there, output that cannot be written, and
// Ctrl-C pressed twice.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "helpers.h"
#include "image/vdi.h"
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

// True once another program holds a lock on the byte (qemu's lock bytes:
// 100 reading, 101 writing), false when none came before the deadline.
bool wait_for_lock(const std::string& name, off_t byte) {
    int fd = ::open(name.c_str(), O_RDONLY);
    bool held = false;
    for (int tries = 0; fd >= 0 && tries < 3000 && !held; ++tries) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = byte;
        lock.l_len = 1;
        held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        if (!held) ::usleep(10000);
    }
    if (fd >= 0) ::close(fd);
    return held;
}

// Readers keep writers out and let readers in; a reader finds a writer
// that holds the image already and stays out.
TEST_F(Safety, ReadersAndWriters) {
    const std::string vdi = image();
    write_file(path("a.vdi"), vdi);
    write_file(path("in.raw"), raw_data());
    const std::string in_use = path("a.vdi") + ": image is in use by another program\n";
    const std::vector<std::vector<std::string>> writers = {{"compact", path("a.vdi")},
                                                           {"create", path("a.vdi"), "1"},
                                                           {"convertfromraw", path("a.vdi"), path("in.raw")}};
    const std::vector<std::vector<std::string>> readers = {{"info", path("a.vdi")},
                                                           {"converttoraw", path("a.vdi"), path("out.raw")}};
    // A reader of ours, through another open file.
    vdi_handle* reader = open_vdi(path("a.vdi").c_str(), MODE_READONLY);
    ASSERT_NE(reader, nullptr);
    for (const auto& line : writers) {
        result r = run_cmd(line);
        EXPECT_EQ(r.rc, 20) << line[0];
        EXPECT_EQ(r.err, in_use) << line[0];
        EXPECT_TRUE(read_file(path("a.vdi")) == vdi) << line[0];
    }
    for (const auto& line : readers) EXPECT_EQ(run_cmd(line).rc, 0) << line[0];
    close_vdi(reader);
    ::unlink(path("out.raw").c_str());
    // A writer of ours holds it: readers refuse before writing anything.
    vdi_handle* writer = open_vdi(path("a.vdi").c_str(), MODE_OLDFILE);
    ASSERT_NE(writer, nullptr);
    for (const auto& line : readers) {
        result r = run_cmd(line);
        EXPECT_EQ(r.rc, 20) << line[0];
        EXPECT_EQ(r.out, BANNER) << line[0];
        EXPECT_EQ(r.err, in_use) << line[0];
    }
    EXPECT_FALSE(file_exists(path("out.raw")));
    close_vdi(writer);
    // A reader in another process, as a conversion stopped half-way leaves
    // it: the program's compact stays out until it is gone.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        vdi_handle* h = open_vdi(path("a.vdi").c_str(), MODE_READONLY);
        char c = h ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        while (::read(done[0], &c, 1) > 0) {}
        ::_exit(h ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    result r = run_tool({"compact", path("a.vdi")});
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.err, in_use);
    ::close(done[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    EXPECT_TRUE(read_file(path("a.vdi")) == vdi);
    r = run_tool({"compact", path("a.vdi")});
    EXPECT_EQ(r.rc, 0) << r.err;
}

// Beside qemu: qemu-img reads while we read, qemu-io cannot write; an image
// qemu-io holds for writing is not read, one it holds for reading is.
TEST_F(Safety, ReadersBesideQemu) {
    if (find_program("qemu-io").empty() || find_program("qemu-img").empty())
        GTEST_SKIP() << "qemu-io or qemu-img is not installed: skipped";
    const std::string vdi = image();
    write_file(path("a.vdi"), vdi);
    vdi_handle* reader = open_vdi(path("a.vdi").c_str(), MODE_READONLY);
    ASSERT_NE(reader, nullptr);
    std::string out;
    EXPECT_NE(shell("qemu-io -f vdi -c 'write 0 512' " + path("a.vdi"), &out), 0);
    EXPECT_NE(out.find("Failed to get \"write\" lock"), std::string::npos) << out;
    EXPECT_EQ(shell("qemu-img convert -f vdi -O raw " + path("a.vdi") + " " + path("q.raw"), &out), 0) << out;
    EXPECT_TRUE(read_file(path("q.raw")) == raw_data());
    close_vdi(reader);
    EXPECT_TRUE(read_file(path("a.vdi")) == vdi);

    for (bool writing : {true, false}) {
        std::string command = std::string("qemu-io -f vdi ") + (writing ? "" : "-r ") + path("a.vdi");
        FILE* qemu = ::popen((command + " >/dev/null 2>&1").c_str(), "w");
        ASSERT_NE(qemu, nullptr);
        bool held = wait_for_lock(path("a.vdi"), writing ? 101 : 100);
        result info = run_cmd({"info", path("a.vdi")});
        result convert = run_cmd({"converttoraw", path("a.vdi"), path("out.raw")});
        std::fputs("quit\n", qemu);
        ::pclose(qemu);
        ASSERT_TRUE(held) << "qemu-io never held the image";
        const std::string in_use = path("a.vdi") + ": image is in use by another program\n";
        EXPECT_EQ(info.rc, writing ? 20 : 0) << writing;
        EXPECT_EQ(info.err, writing ? in_use : "") << writing;
        EXPECT_EQ(convert.rc, writing ? 20 : 0) << writing;
        EXPECT_EQ(convert.err, writing ? in_use : "") << writing;
        EXPECT_EQ(file_exists(path("out.raw")), !writing) << writing;
        ::unlink(path("out.raw").c_str());
    }
}

// What is not a file or a block device is no image: refused at once, and
// never waited on (a FIFO would wait for a writer).
TEST_F(Safety, ImagesThatAreNotFiles) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string socket_name = path("sock");
    ASSERT_LT(socket_name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_name.c_str(), socket_name.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (const std::string& name : {path("fifo"), path("dir"), socket_name, std::string("/dev/null")}) {
        for (const char* command : {"info", "converttoraw", "compact"}) {
            std::vector<std::string> line{command, name};
            if (std::string(command) == "converttoraw") line.push_back(path("out.raw"));
            // With a deadline, so that a program that waits fails the test.
            std::string shell_line = "timeout 60";
            for (const std::string& word : tool_command(line)) shell_line += " " + word;
            std::string out;
            EXPECT_EQ(shell(shell_line + " </dev/null", &out), 20) << command << " " << name;
            EXPECT_EQ(out, BANNER + name + ": not a regular file or block device\n") << command << " " << name;
            EXPECT_FALSE(file_exists(path("out.raw"))) << command << " " << name;
        }
    }
    ::close(sock);
    // Opening a FIFO to read does not wait, whatever stands at the name
    // when the program looks: the layer opens without blocking.
    pid_t pid = ::fork();
    if (pid == 0) {
        os_file* file = Open(path("fifo").c_str(), MODE_READONLY);
        ::_exit(file && !IsRegularFile(file) && !IsBlockDevice(file) ? 0 : 1);
    }
    int status = -1;
    for (int tries = 0; tries < 6000 && ::waitpid(pid, &status, WNOHANG) == 0; ++tries) ::usleep(10000);
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "opening a FIFO waited for a writer";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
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

// A partition of a loop device over the image, and a loop device stacked on
// that partition, are the image: writing either while reading the image (or
// the other way round) is refused, and the image stays as it was.
TEST_F(Safety, PartitionsAndStackedLoopDevices) {
    std::string out;
    if (find_program("sfdisk").empty() || find_program("partx").empty())
        GTEST_SKIP() << "sfdisk or partx is not installed: skipped";
    write_file(path("disk.raw"), std::string(8 * MiB, '\0'));
    ASSERT_EQ(shell("printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk -q " + path("disk.raw"), &out), 0)
        << out;
    ASSERT_EQ(run_cmd({"convertfromraw", path("guest.vdi"), path("disk.raw"), "fixed"}).rc, 0);
    const std::string offset_data = std::to_string(get32(read_file(path("guest.vdi"), 512), 344));
    // The guest's disk, seen from the host: a loop device at the data area.
    std::string loop;
    if (shell("losetup -f --show -o " + offset_data + " " + path("guest.vdi"), &loop) != 0)
        GTEST_SKIP() << "no loop device here: " << loop;
    loop.erase(loop.find_last_not_of("\n ") + 1);
    undo detach{"losetup -d " + loop};
    // The kernel may have found the partition by itself already.
    const std::string part = loop + "p1";
    const std::string part_sys = "/sys/class/block/" + part.substr(5) + "/dev";
    if (!file_exists(part_sys) && shell("partx -a " + loop, &out) != 0)
        GTEST_SKIP() << "partitions of loop devices not shown here: " << out;
    // The node must be the partition the kernel made (without udev a stale
    // node can be left from an earlier device).
    std::string sys_dev = read_file(part_sys);
    struct stat st;
    if (sys_dev.empty() || ::stat(part.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n" != sys_dev)
        GTEST_SKIP() << "no device node for " << part << " here";
    std::string stacked;
    ASSERT_EQ(shell("losetup -f --show " + part, &stacked), 0) << stacked;
    stacked.erase(stacked.find_last_not_of("\n ") + 1);
    undo detach_stacked{"losetup -d " + stacked};

    const std::vector<size_t> guest = file_digest(path("guest.vdi"));
    for (const std::string& dev : {part, stacked, loop}) {
        for (const auto& line : {std::vector<std::string>{"convertfromraw", path("guest.vdi"), dev, "dynamic"},
                                 std::vector<std::string>{"converttoraw", path("guest.vdi"), dev}}) {
            result r = run_cmd(line);
            const std::string& output = line[0] == "convertfromraw" ? line[1] : line[2];
            EXPECT_EQ(r.rc, 20) << line[0] << " " << dev;
            EXPECT_EQ(r.err, output + ": input and output are the same file\n") << line[0] << " " << dev;
            EXPECT_TRUE(file_digest(path("guest.vdi")) == guest) << line[0] << " " << dev << ": image changed";
        }
    }
    // Another image is no part of them.
    result r = run_cmd({"convertfromraw", path("other.vdi"), stacked, "dynamic"});
    EXPECT_EQ(r.rc, 0) << r.err;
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
