// The VDI 1.1 file layout: a 512-byte header area, a block map of 32-bit
// entries, and a data area of equal-sized blocks. Every number in the file
// is little-endian and is read and written here with byte shifts, so the
// code is right whatever the byte order of the machine.
//
// The words used throughout the program:
//   - disk block: the guest's view; disk block i holds bytes
//     [i * block_size, (i + 1) * block_size) of the disk, the last one cut
//     by disk_size. There are blocks_in_hdd of them, one map entry each.
//   - place: a slot of the data area; place p starts at
//     offset_data + p * block_size (place_start). Used for nothing else.
//   - entry: what the map says of a disk block: free (BLOCK_FREE: read the
//     parent image, or zeros), zero block (BLOCK_ZERO: zeros), or a place
//     number, when the block is stored.
//   - stored: an entry that names a place (is_stored).
//   - packed: every stored block in places 0 .. packed_places - 1, with no
//     place unnamed or named twice; packed_places, the number of places a
//     packed image needs, is the number of its stored blocks.
#pragma once

#include <cstdint>

constexpr uint32_t HEADER_BYTES = 512;
// Map entries that name no place. BLOCK_FREE: never written, reads as
// zeros (or as the parent's block). BLOCK_ZERO: released by VirtualBox
// (compacted or trimmed), also not stored and read as zeros. Neither can be
// a place number.
constexpr uint32_t BLOCK_FREE = 0xFFFFFFFFu;  // same bytes in either order
constexpr uint32_t BLOCK_ZERO = 0xFFFFFFFEu;
constexpr uint32_t DEFAULT_BLOCK_SIZE = 0x100000;
constexpr uint32_t IMAGE_TYPE_DYNAMIC = 1;
constexpr uint32_t IMAGE_TYPE_FIXED = 2;
// A snapshot: its free blocks live in its parent image.
constexpr uint32_t IMAGE_TYPE_DIFFERENCING = 4;
// VirtualBox's limits on a header, as it checks them when it opens an image.
constexpr uint32_t VBOX_MIN_HEADER_SIZE = 384;
constexpr uint32_t VBOX_MIN_OFFSET_BLOCKS = 456;
constexpr uint32_t VBOX_KNOWN_FLAGS = 0x301;
constexpr uint32_t VBOX_LAST_IMAGE_TYPE = IMAGE_TYPE_DIFFERENCING;
constexpr uint32_t VDI_SIGNATURE = 0xBEDA107Fu;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001u;
constexpr uint32_t VDI_HEADER_SIZE = 400;
constexpr uint32_t VDI_SECTOR_SIZE = 512;
constexpr const char* VDI_FILE_INFO = "<<< Sun VirtualBox Disk Image >>>\n";

// Header field offsets.
constexpr uint32_t HDR_FILE_INFO = 0x000;  // 64-byte text
constexpr uint32_t HDR_SIGNATURE = 0x040;
constexpr uint32_t HDR_VERSION = 0x044;
constexpr uint32_t HDR_HEADER_SIZE = 0x048;
constexpr uint32_t HDR_IMAGE_TYPE = 0x04C;
constexpr uint32_t HDR_IMAGE_FLAGS = 0x050;
constexpr uint32_t HDR_DESCRIPTION = 0x054;  // 256-byte text
constexpr uint32_t HDR_OFFSET_BLOCKS = 0x154;
constexpr uint32_t HDR_OFFSET_DATA = 0x158;
constexpr uint32_t HDR_CYLINDERS = 0x15C;
constexpr uint32_t HDR_HEADS = 0x160;
constexpr uint32_t HDR_SECTORS = 0x164;
constexpr uint32_t HDR_SECTOR_SIZE = 0x168;
constexpr uint32_t HDR_DISK_SIZE = 0x170;  // 64-bit
constexpr uint32_t HDR_BLOCK_SIZE = 0x178;
constexpr uint32_t HDR_BLOCK_EXTRA = 0x17C;
constexpr uint32_t HDR_BLOCKS_IN_HDD = 0x180;
constexpr uint32_t HDR_BLOCKS_ALLOCATED = 0x184;
constexpr uint32_t HDR_CREATION_UUID = 0x188;      // 16 bytes
constexpr uint32_t HDR_MODIFICATION_UUID = 0x198;  // 16 bytes
constexpr uint32_t HDR_PARENT_UUID = 0x1A8;        // 16 bytes; zero: no parent
constexpr uint32_t HDR_PARENT_MODIFICATION_UUID = 0x1B8;
// The logical geometry's sector size, which VirtualBox requires to be 512;
// its cylinders, heads and sectors before it (0x1C8) stay 0, "not computed".
constexpr uint32_t HDR_LCHS_SECTOR_SIZE = 0x1D4;

constexpr uint32_t UUID_BYTES = 16;

constexpr uint32_t FILE_INFO_BYTES = 64;
constexpr uint32_t DESCRIPTION_BYTES = 256;

// True for a map entry that names a place.
inline bool is_stored(uint32_t entry) { return entry != BLOCK_FREE && entry != BLOCK_ZERO; }

// The most disk blocks an image can have: qemu-img refuses larger images
// ("Unsupported VDI image size"), and the map of an accepted image fits in
// 2 GiB of memory. At the default block size, MAX_DISK_SIZE bytes (just
// under 524288 GiB), the largest disk size qemu-img accepts.
constexpr uint32_t MAX_BLOCKS = 0x1FFFFF80u;
constexpr uint64_t MAX_DISK_SIZE = static_cast<uint64_t>(MAX_BLOCKS) * DEFAULT_BLOCK_SIZE;
constexpr const char* MAX_DISK_SIZE_TEXT = "524287.875 GiB";
static_assert(MAX_DISK_SIZE == (524287ull << 30) + (7ull << 27), "MAX_DISK_SIZE_TEXT tells MAX_DISK_SIZE");

// Block sizes beyond this are refused by the commands that hold a block in
// memory, so that a damaged header cannot ask for gigabytes; images in use
// have 1 MiB.
constexpr uint32_t MAX_BLOCK_SIZE = 64u << 20;

inline uint32_t decode_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t decode_le64(const uint8_t* p) {
    return static_cast<uint64_t>(decode_le32(p)) | static_cast<uint64_t>(decode_le32(p + 4)) << 32;
}

inline void encode_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void encode_le64(uint8_t* p, uint64_t v) {
    encode_le32(p, static_cast<uint32_t>(v));
    encode_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// offset_data for a map of the given number of blocks: the header area and
// the map rounded up to whole 512-byte sectors. blocks must not exceed
// MAX_BLOCKS.
inline uint32_t data_offset_for(uint32_t blocks) {
    return HEADER_BYTES + ((4 * blocks + 511) & ~511u);
}

// Where place p starts in the file. With a 32-bit place and a block size of
// at most MAX_BLOCK_SIZE it stays below 2^59.
inline uint64_t place_start(uint32_t offset_data, uint32_t block_size, uint32_t place) {
    return offset_data + static_cast<uint64_t>(place) * block_size;
}

// Map entries, kept in memory as in the file (little-endian): entry index
// of a map of 32-bit entries.
inline uint32_t get_map_entry(const uint8_t* map, uint32_t index) {
    return decode_le32(map + 4 * static_cast<uint64_t>(index));
}
inline void set_map_entry(uint8_t* map, uint32_t index, uint32_t value) {
    encode_le32(map + 4 * static_cast<uint64_t>(index), value);
}
