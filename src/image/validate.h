// What makes an image usable, in one place: the checks a command asks for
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
constexpr uint32_t CHECK_BLOCKS = 1u << 4;      // block size a buffer can hold; map within
                                                // 32-bit lengths and inside the file
constexpr uint32_t CHECK_APART = 1u << 5;       // map after the header, before the data

// Nonzero when the handle's header passes every check asked for.
int validate_image(vdi_handle* handle, uint32_t checks);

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

// What lies at a name, judged from its kind and first 512 bytes, without
// opening it for writing.
constexpr int32_t PLACE_NOTHING = 0;    // no such file
constexpr int32_t PLACE_EMPTY = 1;      // an empty regular file
constexpr int32_t PLACE_VDI = 2;        // a regular file holding a VDI image
constexpr int32_t PLACE_REGULAR = 3;    // any other regular file
constexpr int32_t PLACE_DEVICE = 4;     // a block device
constexpr int32_t PLACE_OTHER = 5;      // a directory, character device, pipe or socket
int32_t inspect_place(const char* name);
