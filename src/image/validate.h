// What makes an image usable, said once: the checks a command asks for
// before it relies on a header, and the invariants of a consistent image.
#pragma once

#include <cstdint>

struct vdi_handle;

// Checks, made in this order; each failure is reported with the image's
// name and stops the checking.
constexpr uint32_t CHECK_IDENTITY = 1u << 0;    // text and signature ("not a vdi file")
constexpr uint32_t CHECK_VERSION_1_1 = 1u << 1; // "unsupported vdi version"
constexpr uint32_t CHECK_DYNAMIC = 1u << 2;     // "not a dynamic vdi file"
constexpr uint32_t CHECK_NO_PARENT = 1u << 3;   // not a differencing image
constexpr uint32_t CHECK_SIZE = 1u << 6;        // a disk and a map qemu-img accepts: at
                                                // most MAX_BLOCKS, MAX_DISK_SIZE
constexpr uint32_t CHECK_LAYOUT = 1u << 7;      // VirtualBox's open rules on the header's
                                                // layout: header size, type, flags, block
                                                // size, block extra data, disk size covered
constexpr uint32_t CHECK_BLOCKS = 1u << 4;      // block size a buffer can hold; map within
                                                // 32-bit lengths and inside the file
constexpr uint32_t CHECK_APART = 1u << 5;       // map after the header, before the data

// What every command that reads an image's blocks asks of its header. The
// identity fields VirtualBox also insists on (the UUIDs, the logical sector
// size) are not asked for: old images still read.
constexpr uint32_t CHECK_READ_BLOCKS =
    CHECK_VERSION_1_1 | CHECK_NO_PARENT | CHECK_SIZE | CHECK_LAYOUT | CHECK_BLOCKS | CHECK_APART;

// Nonzero when the handle's header passes every check asked for.
int validate_image(vdi_handle* handle, uint32_t checks);

// The header text check: the identifying text must be a zero-terminated
// printable line within its 64 bytes and contain "VirtualBox Disk Image"
// or, as qemu writes it, "Virtual Disk Image".
bool file_info_is_valid(const uint8_t* file_info);

// True for a differencing image (a snapshot), whose free blocks are its
// parent's: image type 4, or a parent UUID set.
bool is_differencing(const uint8_t* header);

// The identity check alone, silent: a 512-byte header area whose text and
// signature are those of a VDI image.
bool header_is_vdi(const uint8_t* header);

// Null when the image is consistent, else what is wrong: no finding of
// check's is an error (image/findings.h): VirtualBox opens it, the map lies
// apart from the header and the data, every map entry that names a data
// place names one below blocks_allocated, no two name the same place, and
// the file holds every named place. header is the 512-byte header area,
// map its block map (looked at only when it lies inside file_size, the
// file's length).
const char* image_inconsistency(const uint8_t* header, const uint8_t* map, uint64_t file_size);

// What lies at a path, judged from its kind and first 512 bytes, without
// opening it for writing.
constexpr int32_t PATH_NOTHING = 0;    // no such file
constexpr int32_t PATH_EMPTY = 1;      // an empty regular file
constexpr int32_t PATH_VDI = 2;        // a regular file holding a VDI image
constexpr int32_t PATH_REGULAR = 3;    // any other regular file
constexpr int32_t PATH_DEVICE = 4;     // a block device
constexpr int32_t PATH_OTHER = 5;      // a directory, character device, pipe or socket
int32_t inspect_path(const char* name);

// Refuses to write a file that is the program's own standard output or
// standard input (however named: /dev/stdout, the file a stream is
// redirected to): its bytes would mix with the messages, or be read as
// they are written. True when refused, reported with the name.
bool standard_stream_refused(const char* name);
