// Shared test fixtures: scratch directories, image builders, and ways to run
// a command line in process (the shipped code, with the tests' system calls)
// or as the real program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>
#include <random>

#include "hooks.h"

namespace t {

constexpr uint32_t MiB = 1u << 20;
constexpr uint32_t FREE = 0xFFFFFFFFu;
constexpr uint32_t ZERO = 0xFFFFFFFEu;  // VirtualBox's zero block: not stored

// A directory of its own for each test, removed afterwards.
class scratch : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The text with each "@name" (a name runs to the first character that is
    // not a letter, digit, '.', '_' or '-') replaced by path(name).
    std::string named(const std::string& text) const;
    std::vector<std::string> named(const std::vector<std::string>& words) const;
    std::string dir_;
};

std::string read_file(const std::string& path, size_t most = SIZE_MAX);
void write_file(const std::string& path, const std::string& bytes);
int64_t file_size(const std::string& path);
bool file_exists(const std::string& path);

uint32_t get32(const std::string& bytes, size_t offset);
uint64_t get64(const std::string& bytes, size_t offset);
void put32(std::string& bytes, size_t offset, uint32_t value);
void put64(std::string& bytes, size_t offset, uint64_t value);

// A header as the program writes it, for the given layout.
struct layout {
    uint32_t type = 1;
    uint32_t blocks = 4;
    uint32_t block_size = MiB;
    uint32_t allocated = 0;
    uint64_t disk_size = 0;  // 0: blocks * block_size
    uint32_t offset_blocks = 512;
    uint32_t offset_data = 0;  // 0: the usual value for blocks
    uint32_t version = 0x00010001;
};
std::string make_header(const layout& l);

// Writes a whole image: header, map, and the data places given (place k is
// data[k], padded or cut to the block size).
void write_image(const std::string& path, const layout& l, const std::vector<uint32_t>& map,
                 const std::vector<std::string>& data);
// A block of the given size whose bytes follow from the seed (never all zero).
std::string pattern_block(uint32_t size, uint32_t seed);
// The disk content an image file describes, block by block (unallocated
// blocks as zeros), read straight from the file.
std::vector<std::string> disk_blocks(const std::string& image_bytes);
std::vector<uint32_t> map_of(const std::string& image_bytes);
// A hash of each disk block's content, read from the image file block by
// block: for images too large to hold twice in memory.
std::vector<size_t> disk_digest(const std::string& path);
// A hash of a whole file's bytes and length, read in pieces.
std::vector<size_t> file_digest(const std::string& path);

// Empty when the image in these bytes is consistent (no error among check's
// findings: VirtualBox's open rules, every named place below
// blocks_allocated, none named twice, all inside the file), else what is
// wrong. The bytes may stop after the map when the file's length is
// given.
std::string inconsistency(const std::string& image_bytes, int64_t file_length = -1);
// Empty when VirtualBox would open an image with this header, else the
// first of its open rules that fails. The rules are the program's own
// (image/findings.cpp); check's table of damaged headers pins each of them
// down byte by byte.
std::string virtualbox_refusal(const std::string& image_bytes);
// The bytes with the two UUIDs of a new image cleared, for comparing images
// made at different times.
std::string without_identity(std::string image_bytes);
// What the next writer (VirtualBox, qemu) makes of the image when the guest
// writes `data` to the first block that is not stored: it puts the block at
// place blocks_allocated and names it in the map. The disk block written is
// returned in *written (the bytes are unchanged when every block is stored).
std::string next_writer(std::string image_bytes, const std::string& data, uint32_t* written);

// What a power cut can leave of a file the journal's changes were made to,
// cut after change `cut`: every change up to the last sync before the cut,
// then of those after it all (variant 0), none (variant 1), or each one
// kept, lost or (a write) torn at sector boundaries, at random.
std::string crash_state(const std::string& original, const std::vector<os_change>& journal, size_t cut,
                        int variant, std::mt19937& rng);

// The next writer (next_writer) stores a new block in the image in these
// bytes, whose disk reads `now` block by block: that block must read the
// new data and every other one as before.
void expect_next_writer_safe(const std::string& image_bytes, const std::vector<std::string>& now,
                             const std::string& what);

struct result {
    int rc = -1;
    std::string out, err, all;
};

// A run that failed as a failure must end: return code 20, reported once
// (one fault line, then at most one own message), every file closed and
// every allocation freed.
void expect_failed_cleanly(const result& r, const std::string& what);

// The argument vector for execvp and the like: pointers into words, ending
// with a null pointer.
std::vector<char*> argv_of(std::vector<std::string>& words);

// Runs the command line in this process, with the tests' system calls; the
// words are the ones after the program name.
result run_cmd(const std::vector<std::string>& words);
// Runs the built program; the words follow the program name. With merged,
// stdout and stderr go to one pipe and only `all` is filled.
result run_tool(const std::vector<std::string>& words, bool merged = false);
// The command line that runs the built program (through the emulator when
// it is built for another machine), followed by the words.
std::vector<std::string> tool_command(const std::vector<std::string>& words);
// The banner line every run starts with.
extern const char* const BANNER;
extern const char* const USAGE;

// A program on the PATH, for interoperability checks; empty when absent.
std::string find_program(const char* name);
// Runs a shell command, returns its exit status and output.
int shell(const std::string& command, std::string* output = nullptr);

// Runs a shell command when it goes out of scope: unmounting, detaching.
struct undo {
    std::string command;
    ~undo() { shell(command); }
};

// Mounts a 3 MiB tmpfs on a new folder mnt, to fill up; false (why says
// why) where that cannot be done here. Unmount it with an undo.
bool mount_small_tmpfs(const std::string& mnt, std::string* why);

// A loop device over a file of the given size, or empty when none can be
// set up (why says why).
std::string attach_loop(const std::string& file, int64_t size, std::string* why);
// A loop device over the file as it is, or empty (why says why).
std::string loop_device_for(const std::string& file, std::string* why);

}  // namespace t
