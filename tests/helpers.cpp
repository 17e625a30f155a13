/*
 * Shared test helpers: per-test scratch directories, little-endian field access, and builders for
 * headers and whole images. Readers turn image bytes or files back into map entries, disk blocks
 * or per-block hashes. Models of the next writer and of what a power cut leaves of a journal of
 * changes let tests check images without VirtualBox itself. Commands run in process through
 * imgsmith_main with output captured by the hooks, or as the built program in a forked child.
 * Shell helpers set up tmpfs mounts and loop devices. run_cmd needs the capture switched on before
 * imgsmith_main and off afterwards, since switching it off flushes buffered output into it.
 */
#include "helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "console/progress.h"
#include "image/findings.h"
#include "image/validate.h"

namespace t {

// Joined at compile time with the IMGSMITH_VERSION macro, so the expected banner follows the
// version the program was built with.
const char* const BANNER = "imgsmith v" IMGSMITH_VERSION " - VDI disk image tool\n";
const char* const USAGE =
    "Usage: imgsmith <command> <.vdi file> [options]\n"
    "Commands:\n"
    "  create          Create a new .vdi file\n"
    "  info            List information about .vdi file\n"
    "  compact         Compact a dynamic .vdi file\n"
    "  convertfromraw  Convert raw (.hdf) to .vdi file\n"
    "  converttoraw    Convert .vdi to raw (.hdf) file\n"
    "  trim            Release blocks no file system uses, then compact\n"
    "  resize          Change the disk size of a .vdi file\n"
    "  clone           Copy a .vdi file, snapshots merged, with a new identity\n"
    "  setuuid         Give a .vdi file a new identity\n"
    "  check           Check a .vdi file for damage\n"
    "Command syntax:\n"
    "  imgsmith create <.vdi file> [fixed|dynamic] <size>\n"
    "  imgsmith info <.vdi file>\n"
    "  imgsmith compact <.vdi file>\n"
    "  imgsmith convertfromraw <.vdi file> <raw file> [fixed|dynamic]\n"
    "  imgsmith converttoraw <.vdi file> <raw file>\n"
    "  imgsmith trim <.vdi file> [--dry-run]\n"
    "  imgsmith resize <.vdi file> <size>\n"
    "  imgsmith clone <.vdi file> <new .vdi file> [fixed|dynamic]\n"
    "  imgsmith setuuid <.vdi file> [uuid]\n"
    "  imgsmith check <.vdi file> [--repair]\n";

// mkdtemp replaces the XXXXXX in place, so it needs a writable, zero-terminated copy of the
// template. An unset or empty TMPDIR falls back to /tmp. A failure stops the test through
// ASSERT_NE.
void scratch::SetUp() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/imgsmith-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    // Clears any injected failure so the test starts with plain system calls.
    hook_reset();
}

// Capture and journal are detached because they point at objects the test owned. remove_all takes
// an error_code so that a directory it cannot remove does not throw out of TearDown.
void scratch::TearDown() {
    hook_reset();
    hook_capture(nullptr);
    hook_journal(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Example: "@x.vdi: not a vdi file" becomes dir_ + "/x.vdi: not a vdi file", because the colon
// ends the name.
std::string scratch::named(const std::string& text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') {
            out += text[i];
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '.' || text[end] == '_' || text[end] == '-'))
            ++end;
        out += path(text.substr(i + 1, end - i - 1));
        // Set to end - 1 because the loop's ++i then lands on the first character after the name.
        i = end - 1;
    }
    return out;
}

std::vector<std::string> scratch::named(const std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const std::string& w : words) out.push_back(named(w));
    return out;
}

// The pointers point into the strings' own buffers, so words must outlive the vector and must not
// change meanwhile. The closing null pointer is the end marker execvp needs.
std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// The size comes from seeking to the end. The pread loop handles short reads, stops at an error or
// at the end, and the result is cut to what was read. A file that cannot be opened gives an empty
// string. Example: a 100-byte file with most = 512 gives its 100 bytes.
std::string read_file(const std::string& path, size_t most) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    off_t end = ::lseek(fd, 0, SEEK_END);
    size_t want = end > 0 ? std::min(most, static_cast<size_t>(end)) : 0;
    bytes.resize(want);
    size_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(fd, bytes.data() + done, want - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    ::close(fd);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// -1 when stat fails, which file_exists reads as absent.
int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool file_exists(const std::string& path) { return file_size(path) >= 0; }

// Little-endian: bytes 00 02 00 00 at o give 512. Each char passes through uint8_t first, so a
// byte of 0x80 or more is not sign-extended into the upper bits.
uint32_t get32(const std::string& b, size_t o) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[o])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 3])) << 24;
}

// Low word first, the order put64 writes.
uint64_t get64(const std::string& b, size_t o) {
    return get32(b, o) | static_cast<uint64_t>(get32(b, o + 4)) << 32;
}

// Least significant byte first, the inverse of get32. b must already hold o + 4 bytes, since
// nothing is resized.
void put32(std::string& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<char>(v >> (8 * i));
}

void put64(std::string& b, size_t o, uint64_t v) {
    put32(b, o, static_cast<uint32_t>(v));
    put32(b, o + 4, static_cast<uint32_t>(v >> 32));
}

// Starts from 512 zero bytes and sets fixed little-endian fields, so any field not set here reads
// as zero.
std::string make_header(const layout& l) {
    std::string h(512, '\0');
    const char* text = "<<< Sun VirtualBox Disk Image >>>\n";
    std::memcpy(&h[0], text, std::strlen(text));
    put32(h, 64, 0xBEDA107F);
    put32(h, 68, l.version);
    put32(h, 72, 400);
    put32(h, 76, l.type);
    put32(h, 340, l.offset_blocks);
    // The default puts the data after the 512-byte header and the map, rounded up to 512. With 4
    // blocks the 16 map bytes round to 512, giving 1024. With 1024 blocks, 4096 bytes give 4608.
    put32(h, 344, l.offset_data ? l.offset_data : 512 + ((4 * l.blocks + 511) & ~511u));
    put32(h, 360, 512);
    // The product is taken in 64 bits: 4096 blocks of 1 MiB are 4 GiB, which would not fit 32
    // bits.
    put64(h, 368, l.disk_size ? l.disk_size : static_cast<uint64_t>(l.blocks) * l.block_size);
    put32(h, 376, l.block_size);
    put32(h, 384, l.blocks);
    put32(h, 388, l.allocated);
    // Both UUIDs and the logical sector size, as VirtualBox requires.
    for (int i = 0; i < 32; ++i) h[0x188 + i] = static_cast<char>(0x11 * (i % 15 + 1));
    put32(h, 0x1D4, 512);
    return h;
}

void write_image(const std::string& path, const layout& l, const std::vector<uint32_t>& map,
                 const std::vector<std::string>& data) {
    std::string bytes = make_header(l);
    std::string m(4 * map.size(), '\0');
    for (size_t i = 0; i < map.size(); ++i) put32(m, 4 * i, map[i]);
    // The map goes at l.offset_blocks, and the bytes grow with zeros when it reaches past the
    // header.
    size_t map_end = l.offset_blocks + m.size();
    if (bytes.size() < map_end) bytes.resize(map_end, '\0');
    bytes.replace(l.offset_blocks, m.size(), m);
    // Read back from the built header, so the default make_header computed applies here too.
    size_t offset_data = get32(bytes, 344);
    for (size_t k = 0; k < data.size(); ++k) {
        std::string b = data[k];
        b.resize(l.block_size, '\0');
        // Place k sits at offset_data + k × block_size, whichever map entry names it. Example:
        // place 1 with 1 MiB blocks and offset data 1024 starts at 1049600.
        size_t at = offset_data + k * l.block_size;
        if (bytes.size() < at + b.size()) bytes.resize(at + b.size(), '\0');
        bytes.replace(at, b.size(), b);
    }
    // Even without data the file reaches offset data: layout{} with four FREE entries gives 1024
    // bytes.
    if (bytes.size() < offset_data) bytes.resize(offset_data, '\0');
    write_file(path, bytes);
}

std::string pattern_block(uint32_t size, uint32_t seed) {
    std::string b(size, '\0');
    // The seed is scrambled by one multiplication. Each following byte is bits 16 to 23 of the
    // linear congruential state after one more step.
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<char>(x >> 16);
    }
    // seed | 1 is odd, hence nonzero, which is why the block is never all zero. size must be at
    // least 1 for this write.
    b[0] = static_cast<char>(seed | 1);
    return b;
}

std::vector<uint32_t> map_of(const std::string& img) {
    // Block count from 384 and map offset from 340, one 4-byte entry per block. The bytes must
    // reach the end of the map.
    uint32_t blocks = get32(img, 384), offset_blocks = get32(img, 340);
    std::vector<uint32_t> map(blocks);
    for (uint32_t i = 0; i < blocks; ++i) map[i] = get32(img, offset_blocks + 4 * i);
    return map;
}

std::vector<std::string> disk_blocks(const std::string& img) {
    uint32_t block_size = get32(img, 376), offset_data = get32(img, 344);
    std::vector<std::string> out;
    for (uint32_t entry : map_of(img)) {
        // FREE and ZERO entries name no stored place, so they read as zeros.
        if (entry == FREE || entry == ZERO) {
            out.emplace_back(block_size, '\0');
            continue;
        }
        // The offset is computed in 64 bits. A place that starts past the end of the bytes, or is
        // cut short by it, is filled up with zeros.
        uint64_t at = offset_data + static_cast<uint64_t>(entry) * block_size;
        std::string b = at < img.size() ? img.substr(at, block_size) : std::string();
        b.resize(block_size, '\0');
        out.push_back(b);
    }
    return out;
}

std::vector<size_t> disk_digest(const std::string& path) {
    std::string header = read_file(path, 512);
    std::vector<size_t> out;
    // The header needs all 512 bytes, else no hashes are returned.
    if (header.size() < 512) return out;
    uint32_t block_size = get32(header, 376), offset_data = get32(header, 344);
    // Reads just up to the end of the map, then drops everything before the map's offset.
    std::string map = read_file(path, get32(header, 340) + 4ull * get32(header, 384)).substr(get32(header, 340));
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string block(block_size, '\0');
    for (size_t i = 0; i + 4 <= map.size(); i += 4) {
        uint32_t entry = get32(map, i);
        // The one buffer is cleared for each entry, so FREE entries and short reads hash as zeros,
        // and only one block is held at a time.
        std::fill(block.begin(), block.end(), '\0');
        if (entry != FREE) {
            off_t at = static_cast<off_t>(offset_data + static_cast<uint64_t>(entry) * block_size);
            for (size_t done = 0; done < block_size;) {
                ssize_t n = ::pread(fd, block.data() + done, block_size - done, at + static_cast<off_t>(done));
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
        out.push_back(std::hash<std::string>{}(block));
    }
    ::close(fd);
    return out;
}

std::vector<size_t> file_digest(const std::string& path) {
    std::vector<size_t> out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    // One hash per read of up to 1 MiB, covering exactly the bytes that read returned. A file that
    // cannot be opened gives no hashes.
    std::string piece(MiB, '\0');
    for (ssize_t n; (n = ::read(fd, piece.data(), MiB)) > 0;)
        out.push_back(std::hash<std::string_view>{}(std::string_view(piece.data(), static_cast<size_t>(n))));
    ::close(fd);
    return out;
}

std::string inconsistency(const std::string& img, int64_t file_length) {
    if (img.size() < 512) return "shorter than a header";
    const auto* bytes = reinterpret_cast<const uint8_t*>(img.data());
    // 4ull keeps the map's end in 64 bits, and the check keeps the pointer passed below inside the
    // bytes.
    uint64_t map_end = get32(img, 340) + 4ull * get32(img, 384);
    if (map_end > img.size()) return "map beyond the end of the file";
    // Without a given length, the file is taken to end where the bytes do. A null result from
    // image_inconsistency means consistent and becomes "".
    uint64_t length = file_length >= 0 ? static_cast<uint64_t>(file_length) : img.size();
    const char* problem = image_inconsistency(bytes, bytes + get32(img, 340), length);
    return problem ? problem : "";
}

std::string virtualbox_refusal(const std::string& img) {
    if (img.size() < 512) return "shorter than a header";
    // The leading :: calls the program's function of the same name, not this wrapper. It gets only
    // a pointer, hence the 512-byte check first.
    const char* rule = ::virtualbox_refusal(reinterpret_cast<const uint8_t*>(img.data()));
    return rule ? rule : "";
}

std::string without_identity(std::string img) {
    // 0x1A8 is 0x188 + 32, so the clearing happens only when all 32 bytes exist. Shorter bytes
    // come back unchanged.
    if (img.size() >= 0x1A8) img.replace(0x188, 32, std::string(32, '\0'));
    return img;
}

std::string next_writer(std::string img, const std::string& data, uint32_t* written) {
    uint32_t block_size = get32(img, 376), offset_data = get32(img, 344);
    uint32_t offset_blocks = get32(img, 340), allocated = get32(img, 388);
    std::vector<uint32_t> map = map_of(img);
    *written = FREE;
    // The block written is the first FREE or ZERO entry in map order.
    for (uint32_t i = 0; i < map.size(); ++i)
        if (map[i] == FREE || map[i] == ZERO) {
            *written = i;
            break;
        }
    if (*written == FREE) return img;
    std::string block = data;
    block.resize(block_size, '\0');
    // Example: allocated 2 and map {0, 1, FREE, FREE}. Block 2's data is stored at place 2, map[2]
    // becomes 2 and allocated becomes 3. The bytes grow with zeros when that place lies past their
    // end.
    size_t at = offset_data + static_cast<size_t>(allocated) * block_size;
    if (img.size() < at + block_size) img.resize(at + block_size, '\0');
    img.replace(at, block_size, block);
    put32(img, offset_blocks + 4 * *written, allocated);
    put32(img, 388, allocated + 1);
    return img;
}

namespace {

// WRITE pads with zeros up to its end, then overwrites. SET_SIZE resizes exactly, shrinking too.
// RESERVE only ever grows. Other kinds, SYNC among them, change nothing.
void apply_change(std::string& file, const os_change& c) {
    if (c.kind == os_change::WRITE) {
        if (file.size() < c.position + c.data.size()) file.resize(c.position + c.data.size(), '\0');
        file.replace(static_cast<size_t>(c.position), c.data.size(), c.data);
    } else if (c.kind == os_change::SET_SIZE) {
        file.resize(static_cast<size_t>(c.position), '\0');
    } else if (c.kind == os_change::RESERVE && file.size() < static_cast<size_t>(c.position)) {
        file.resize(static_cast<size_t>(c.position), '\0');
    }
}

}  // namespace

std::string crash_state(const std::string& original, const std::vector<os_change>& journal, size_t cut,
                        int variant, std::mt19937& rng) {
    size_t synced = 0;
    // synced ends just past the last SYNC among the first cut changes, or stays 0 when there is
    // none. Example: W, W, SYNC, W, W with cut 5 gives synced 3.
    for (size_t i = 0; i < cut; ++i)
        if (journal[i].kind == os_change::SYNC) synced = i + 1;
    std::string file = original;
    for (size_t i = 0; i < synced; ++i) apply_change(file, journal[i]);
    for (size_t i = synced; i < cut; ++i) {
        const os_change& c = journal[i];
        // fate 0 loses the change, 1 keeps it, and 2 tears a write. Variant 0 keeps all and
        // variant 1 loses all, without touching rng. Other variants draw from rng, so a given seed
        // replays the same crash. A non-write given fate 2 is lost.
        int fate = variant == 0 ? 1 : variant == 1 ? 0 : static_cast<int>(rng() % 3);
        if (fate == 1) {
            apply_change(file, c);
        } else if (fate == 2 && c.kind == os_change::WRITE) {
            // Each 512-byte piece is kept on a coin toss. The last piece is shorter when the data
            // is not a multiple of 512.
            for (size_t at = 0; at < c.data.size(); at += 512) {  // a torn write
                if (rng() % 2) continue;
                os_change sector = c;
                sector.position = c.position + static_cast<int64_t>(at);
                sector.data = c.data.substr(at, 512);
                apply_change(file, sector);
            }
        }
    }
    return file;
}

void expect_next_writer_safe(const std::string& image_bytes, const std::vector<std::string>& now,
                             const std::string& what) {
    uint32_t written;
    // Seed 99, sized to the image's own block size read from 376.
    const std::string data = pattern_block(get32(image_bytes, 376), 99);
    std::string next = next_writer(image_bytes, data, &written);
    // ASSERT_NE returns from this function, so expected is never indexed with FREE.
    ASSERT_NE(written, FREE) << what << ": no block left for the next writer";
    std::vector<std::string> expected = now;
    expected[written] = data;
    EXPECT_EQ(disk_blocks(next), expected) << what << ": the next writer overwrote a block";
}

void expect_failed_cleanly(const result& r, const std::string& what) {
    EXPECT_EQ(r.rc, 20) << what;
    // Lines are counted by newline: one fault line and at most one message of the program's own.
    size_t lines = static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
    EXPECT_GE(lines, 1u) << what;
    EXPECT_LE(lines, 2u) << what << r.err;
    EXPECT_EQ(hook_open_files(), 0) << what;
    EXPECT_EQ(hook_live_allocations(), 0) << what;
}

result run_cmd(const std::vector<std::string>& words) {
    // The program name goes first, so the given words start at argv[1], as for the built program.
    std::vector<std::string> storage{"imgsmith"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv = argv_of(storage);
    os_capture capture;
    hook_capture(&capture);
    result r;
    // Called directly, so every system call it makes goes through the tests' hooks.
    r.rc = imgsmith_main(static_cast<int>(storage.size()), argv.data());
    hook_capture(nullptr);  // flushes what is still buffered
    // Output buffered before the capture was switched off was flushed into it.
    r.out = capture.out;
    r.err = capture.err;
    r.all = capture.all;
    // Checked after every in-process run, so any command that starts a progress line must close it
    // before it returns.
    EXPECT_EQ(last_percent, 0xFFFFFFFFu) << "progress line left open";
    return r;
}

namespace {

// Splits at whitespace. An empty emulator setting gives no words, leaving the binary first in the
// command.
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

std::vector<std::string> tool_command(const std::vector<std::string>& words) {
    std::vector<std::string> command = split_words(IMGSMITH_EMULATOR);
    command.push_back(IMGSMITH_BINARY);
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

result run_tool(const std::vector<std::string>& words, bool merged) {
    std::vector<std::string> storage = tool_command(words);
    std::vector<char*> argv = argv_of(storage);

    char out_name[] = "/tmp/imgsmith-out-XXXXXX";
    char err_name[] = "/tmp/imgsmith-err-XXXXXX";
    // Output goes to temporary files that are read only after the child ends. A child writing more
    // than a pipe holds therefore cannot block while the parent sits in waitpid.
    int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    result r;
    pid_t pid = fork();
    if (pid == 0) {
        // stdin comes from /dev/null so the program never waits for input.
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(merged ? out_fd : err_fd, 2);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers the
        // child copied from the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status, or 128 plus the signal number when the child was killed, as shells report
    // it.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(out_fd);
    ::close(err_fd);
    (merged ? r.all : r.out) = read_file(out_name);
    if (!merged) r.err = read_file(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    return r;
}

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream in(path ? path : "");
    // Directories are tried in PATH order and the first executable match wins. An unset PATH gives
    // no match.
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

int shell(const std::string& command, std::string* output) {
    // stderr is merged in so failure messages reach *output. The result is -1 when popen fails or
    // the command does not exit normally.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    int status = ::pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool mount_small_tmpfs(const std::string& mnt, std::string* why) {
    ::mkdir(mnt.c_str(), 0755);
    return shell("mount -t tmpfs -o size=3m tmpfs " + mnt, why) == 0;
}

std::string loop_device_for(const std::string& file, std::string* why) {
    // Two test programs setting up loop devices at once could both be given
    // the same free one: they take turns, under one lock.
    std::string dev;
    // losetup -f --show picks a free device and prints its name. On failure that output becomes
    // *why.
    if (shell("flock /tmp/imgsmith-loop.lock losetup -f --show " + file, &dev) != 0) {
        *why = dev;
        return {};
    }
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    return dev;
}

std::string attach_loop(const std::string& file, int64_t size, std::string* why) {
    // truncate sets the file to exactly size bytes, creating it when absent, before it is
    // attached.
    if (shell("truncate -s " + std::to_string(size) + " " + file, why) != 0) return {};
    return loop_device_for(file, why);
}

}  // namespace t
