// Fuzz target: arbitrary bytes as an image file, given to info, check,
// converttoraw (into a scratch file), compact and check --repair (on scratch
// copies). Any crash, leak,
// sanitizer report or resource left held is a finding.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "image/format.h"
#include "image/validate.h"
#include "hooks.h"

namespace {

std::string scratch_dir;

void write_bytes(const std::string& name, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

std::string read_bytes(const std::string& name) {
    std::string bytes;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) std::abort();
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

// A VDI image whose header and map can be read from the bytes, and which
// is consistent: what compact must keep consistent, whatever befalls it.
bool map_readable(const std::string& bytes) {
    if (bytes.size() < HEADER_BYTES) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    uint64_t map_end = decode_le32(p + HDR_OFFSET_BLOCKS) + 4ull * decode_le32(p + HDR_BLOCKS_IN_HDD);
    return header_is_vdi(p) && map_end <= bytes.size();
}

bool consistent(const std::string& bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    return map_readable(bytes) &&
           image_inconsistency(p, p + decode_le32(p + HDR_OFFSET_BLOCKS), bytes.size()) == nullptr;
}

// The disk's content as the bytes describe it, for small disks; empty for
// larger ones.
std::string disk_of(const std::string& bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    uint64_t block_size = decode_le32(p + HDR_BLOCK_SIZE), blocks = decode_le32(p + HDR_BLOCKS_IN_HDD);
    if (block_size * blocks > (16u << 20)) return {};
    uint32_t offset_blocks = decode_le32(p + HDR_OFFSET_BLOCKS);
    uint64_t offset_data = decode_le32(p + HDR_OFFSET_DATA);
    std::string disk;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t entry = decode_le32(p + offset_blocks + 4ull * i);
        std::string block;
        uint64_t at = offset_data + entry * block_size;
        if (is_stored(entry) && at < bytes.size()) block = bytes.substr(at, block_size);
        block.resize(block_size, '\0');
        disk += block;
    }
    return disk;
}

int run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    os_capture sink;  // keeps the console quiet
    hook_capture(&sink);
    int rc = imgsmith_main(static_cast<int>(words.size()), argv.data());
    hook_capture(nullptr);
    if (rc != 0 && rc != 5 && rc != 10 && rc != 20) std::abort();
    if (rc == 20 && sink.err.empty()) std::abort();  // a failure always says why
    if (hook_open_files() != 0 || hook_live_allocations() != 0) std::abort();
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // tmpfs where there is one: sync is free there and sparse files are cheap.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/imgsmith-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    scratch_dir = templ;
    // A header asking for more than this gets the out-of-memory fault line.
    hook_alloc_limit(128u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string image = scratch_dir + "/in.vdi";
    const std::string raw = scratch_dir + "/out.raw";
    write_bytes(image, data, size);
    run({"imgsmith", "info", image});
    const std::string before(reinterpret_cast<const char*>(data), size);
    // check's verdict is the one statement of a consistent image.
    int verdict = run({"imgsmith", "check", image});
    if (verdict != 20 && consistent(before) != (verdict == 0 || verdict == 5)) std::abort();
    run({"imgsmith", "converttoraw", image, raw});
    ::unlink(raw.c_str());
    write_bytes(image, data, size);
    run({"imgsmith", "compact", image});
    // A consistent image stays consistent, with every disk block as it was.
    if (consistent(before)) {
        const std::string after = read_bytes(image);
        if (!consistent(after) || disk_of(after) != disk_of(before)) std::abort();
    }
    // A repair keeps every disk block of an image whose map can be read.
    write_bytes(image, data, size);
    run({"imgsmith", "check", image, "--repair"});
    if (verdict == 10 && map_readable(before) && disk_of(read_bytes(image)) != disk_of(before)) std::abort();
    ::unlink(image.c_str());
    return 0;
}
