// Real file systems for the tests that read what lies inside a guest's
// disk: built with the real tools inside files, filled with known content,
// and checked afterwards with the real checkers.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"

namespace t {

enum family { EXT, FAT, NTFS, SWAP, OTHER };

// A file of the given size whose bytes are all non-zero, so that nothing
// a reader finds can be free by accident of zeros.
void write_filled(const std::string& name, uint64_t size, uint32_t seed);

// A shell word quoting s.
std::string q(const std::string& s);

// Runs a shell command that must succeed.
void must(const std::string& command);

// False, with the first tool missing, when a tool the tests need is absent.
bool tools_present(std::string* missing);

// The files put into a file system: name and content; "gone.bin" is
// written, then removed, to leave deleted data behind.
std::map<std::string, std::string> content();

// Writes bytes into a file at the given offset.
void patch(const std::string& name, uint64_t offset, const std::string& bytes);
uint32_t le16(const std::string& b, size_t at);
// Flips bits of one byte of a file.
void flip(const std::string& name, uint64_t offset, uint8_t bits);
// Where entry 1 of the first FAT lies, from the boot sector.
uint64_t fat_entry1(const std::string& fs, uint32_t bits);
// Sets flags in the volume information of $Volume (MFT record 3), in the
// MFT and in its mirror (the library compares the two).
void set_ntfs_volume_flags(const std::string& fs, uint8_t flags);

// A file system to put in a partition: how it is made (as for build; empty
// to leave the partition as filled) and the kind the readers name.
struct part_spec {
    family fam;
    const char* make;
    const char* kind;
};

// Where the partitions of the given numbers lie in a disk file (start and
// size in bytes), by sfdisk's dump of its MBR or GPT; short on failure
// (reported).
std::vector<std::pair<uint64_t, uint64_t>> partition_places(const std::string& disk,
                                                             const std::vector<uint32_t>& numbers);

class Guest : public scratch {
protected:
    void SetUp() override;
    // Makes a file system of the family in the file (already filled),
    // with the make command given ("@fs" names the file, "@content" a
    // folder holding content()), and puts the content in: every file, then
    // "gone.bin" removed.
    void build(family fam, const std::string& make, const std::string& fs);
    // Builds each file system in a file of its own (filled first) and
    // copies it into the disk at its partition's start.
    void fill_partitions(const std::string& disk, const std::vector<std::pair<uint64_t, uint64_t>>& where,
                         const std::vector<part_spec>& specs);
    // The checker finds the file system clean and every file reads back.
    void check_clean(family fam, const std::string& fs, const std::string& label);
};

}  // namespace t
