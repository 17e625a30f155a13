// Changing an image's disk size in place, as a plan of durable steps.
//
// Growing. Where the map has room before offset_data, the new entries are
// written there and one header write switches to the new size. Where it has
// none, the map moves: the new map is written into the first data places
// (copied to the end of the file first) and the data area starts k places
// later, k = ceil((new map end - old offset_data) / block size). The old map
// stays where the old header says it is until the switch, since the new map
// numbers every place k lower than the old one (place p is place p - k once
// offset_data moves by k blocks): one map cannot serve both headers. The new
// map starts at the first sector after the old map, so the space of the old
// map (4 bytes per old block) is given up. Each step is durable before the
// next:
//   1. the data of the first k places, each copied to a place at or past
//      every place in use (base B, in order of place); the file cut or
//      lengthened to end after them (a fixed image: the new blocks reserved
//      after them);
//   2. the old header, now carrying a resize mark (new size, B, number of
//      copies) and blocks_allocated raised to cover the copies: from here the
//      next writer appends past them, and an interrupted run is known;
//   3. the old map pointing at the copies: the first k places are then named
//      by no entry;
//   4. the new map, written over those places;
//   5. the new header: offset_blocks, offset_data, disk_size, blocks_in_hdd,
//      blocks_allocated, a new modification UUID, the mark cleared. One
//      512-byte write, made after everything it points at is durable.
// From step 2 to step 5 the count covers the copies, so where the image was
// nearly full (B + copies > blocks_in_hdd) VirtualBox refuses to open it
// ("blocks_allocated above blocks_in_hdd") until the switch; the copies are
// made before the count is raised to keep this window to the three steps
// that need it. The consistency rules (every entry below the count, no
// place named twice, all inside the file) hold at every moment.
//
// Shrinking (dynamic images, only when every block past the new end is free
// or all zero): those blocks' entries are freed in the old map; the places
// left unnamed are packed as compact packs them, by the same in-place
// rewrite (engine/rewrite.h: count raised, copies, map, cut, count); the
// new header (size, blocks_in_hdd, blocks_allocated, new modification
// UUID) is the one write that switches. Every state before it
// is the old disk, whole, so any later run may simply start over.
//
// A rerun with the same size finishes an interrupted run and ends with the
// same bytes as an uninterrupted one (but for the random UUID). A run with
// another size is refused while a mark is present. Growing in place and
// shrinking leave no mark: every state they leave before the switch is the
// old disk with nothing that names the new size, so a run with any size
// may start over from it.
#pragma once

#include <cstdint>

struct vdi_handle;

// The most a disk may be: qemu-img's limit for VDI images ("max supported
// is 0x1fffff8000000" bytes), so that qemu can still open what we make.
constexpr uint64_t MAX_DISK_BYTES = 0x1fffff8000000ull;

// Header bytes past the 400-byte header body (which ends at 0x1D8), which
// neither VirtualBox nor qemu read: the mark of a resize that has not yet
// switched to its new layout.
constexpr uint32_t HDR_RESIZE_MARK = 0x1D8;         // le32 RESIZE_MARK_MAGIC
constexpr uint32_t HDR_RESIZE_TARGET = 0x1E0;       // le64 new disk size
constexpr uint32_t HDR_RESIZE_BASE = 0x1E8;         // le32 first place of the copies
constexpr uint32_t HDR_RESIZE_COPIES = 0x1EC;       // le32 number of copies
constexpr uint32_t RESIZE_MARK_MAGIC = 0x7A697372u;  // "rsiz"

struct resize_plan {
    uint64_t old_size, new_size;
    uint32_t old_blocks, new_blocks;
    bool fixed;
    // Growing.
    uint32_t shift;        // k: places the map takes from the data area (0: none)
    uint32_t map_offset;   // the new map's offset_blocks
    uint32_t data_offset;  // the new offset_data
    uint32_t base;         // B: first place of the copies, old numbering
    uint32_t copies;       // entries that named one of the first k places
    uint32_t used_end;     // first place past every place in use once copied, old numbering
    bool marked;           // the header carried a mark for this size
};

// The disk size in the header's mark, or 0 when there is none.
uint64_t interrupted_resize_target(const vdi_handle* handle);

// Computes the growing plan from the image as on disk (its map read).
// Zero when the new layout does not fit the format: reported as too large.
int plan_growth(vdi_handle* handle, uint64_t new_size, resize_plan* plan);
// Runs it; uuid is the image's new modification UUID. Nonzero on success;
// failures are reported where they happen.
int grow_image(vdi_handle* handle, const resize_plan* plan, const uint8_t* uuid);

// Counts the blocks at or past new_blocks that hold data (reading every
// stored one). The handle's map must hold the first new_blocks entries only
// (handle->blocks = new_blocks); the rest is read from the file piecewise.
int count_data_past(vdi_handle* handle, uint32_t old_blocks, uint32_t* with_data);
// Shrinks to plan->new_blocks once count_data_past found no data there;
// the handle as count_data_past takes it.
int shrink_image(vdi_handle* handle, const resize_plan* plan, const uint8_t* uuid);
