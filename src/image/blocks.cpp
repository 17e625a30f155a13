// Block map and block I/O: the only code that computes positions inside the
// map and data areas of an image.
#include <cstdint>
#include <cstring>

#include "console/progress.h"
#include "image/raw.h"
#include "image/vdi.h"

namespace {

// Map length in bytes; the caller has made sure it fits in 32 bits.
uint32_t map_bytes(const vdi_handle* handle) { return 4 * handle->blocks; }

// Where data place `place` starts. With a 32-bit place and a block size the
// commands have checked (at most MAX_BLOCK_SIZE) it stays below 2^59.
int64_t place_position(const vdi_handle* handle, uint32_t place) {
    return static_cast<int64_t>(handle->offset_data + static_cast<uint64_t>(place) * handle->block_size);
}

int transfer(vdi_handle* handle, uint8_t* read_into, const uint8_t* write_from, uint32_t index,
             uint32_t place) {
    if (!ChangeFilePosition(handle->file, place_position(handle, place), OFFSET_BEGINNING)) {
        stop_progress();
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    if (read_into) {
        int64_t count = Read(handle->file, read_into, handle->block_size);
        if (count != handle->block_size) return report_read_failure(handle->name, index, count == -1);
        return 1;
    }
    if (Write(handle->file, write_from, handle->block_size) != handle->block_size)
        return report_write_failure(handle->name, index);
    return 1;
}

}  // namespace

int report_read_failure(const char* name, uint32_t index, bool fault) {
    stop_progress();
    if (fault) PrintFault(IoErr(), name);
    FPrintf(StdErr, "%s: failed to read block %lu\n", name, index);
    return 0;
}

int report_write_failure(const char* name, uint32_t index) {
    stop_progress();
    PrintFault(IoErr(), name);
    FPrintf(StdErr, "%s: failed to write block %lu\n", name, index);
    return 0;
}

int read_block_map(vdi_handle* handle) {
    if (!ChangeFilePosition(handle->file, handle->offset_blocks, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    if (!handle->block_map) {
        handle->block_map = static_cast<uint8_t*>(AllocVecTagList(map_bytes(handle), nullptr));
        if (!handle->block_map) {
            PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
            return 0;
        }
    }
    int64_t count = Read(handle->file, handle->block_map, map_bytes(handle));
    if (count != map_bytes(handle)) {
        if (count == -1) PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to read block map\n", handle->name);
        return 0;
    }
    return 1;
}

int write_block_map(vdi_handle* handle) {
    if (!ChangeFilePosition(handle->file, handle->offset_blocks, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    if (!handle->block_map) {
        handle->block_map =
            static_cast<uint8_t*>(AllocVecTags(map_bytes(handle), AVT_ClearWithValue, 0xFF, TAG_END));
        if (!handle->block_map) {
            PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
            return 0;
        }
    }
    if (Write(handle->file, handle->block_map, map_bytes(handle)) != map_bytes(handle)) {
        PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to write block map\n", handle->name);
        return 0;
    }
    return 1;
}

int read_block(vdi_handle* handle, uint8_t* buffer, uint32_t index) {
    return transfer(handle, buffer, nullptr, index, get_map_entry(handle->block_map, index));
}

int write_block(vdi_handle* handle, const uint8_t* buffer, uint32_t index) {
    return transfer(handle, nullptr, buffer, index, get_map_entry(handle->block_map, index));
}

int read_place(vdi_handle* handle, uint8_t* buffer, uint32_t index, uint32_t place, uint32_t offset,
               uint32_t length) {
    int64_t count = -1;
    if (ChangeFilePosition(handle->file, place_position(handle, place) + offset, OFFSET_BEGINNING))
        count = Read(handle->file, buffer, length);
    return count == length ? 1 : report_read_failure(handle->name, index, count == -1);
}

int write_block_to(vdi_handle* handle, const uint8_t* buffer, uint32_t index, uint32_t place) {
    return transfer(handle, nullptr, buffer, index, place);
}

void prefetch_block(vdi_handle* handle, uint32_t index) {
    uint32_t place = get_map_entry(handle->block_map, index);
    if (is_stored(place)) ReadAhead(handle->file, place_position(handle, place), handle->block_size);
}

int test_block_zero(vdi_handle* handle, uint8_t* buffer, uint32_t index, bool* zero) {
    // Holes of the file (a fixed image's unwritten data area) are not read.
    const int64_t position = place_position(handle, get_map_entry(handle->block_map, index));
    int32_t all_zero = 0;
    int64_t count = TestZero(handle->file, position, handle->block_size, &all_zero);
    if (count == -2) {  // cannot be mapped: read it
        if (!read_block(handle, buffer, index)) return 0;
        *zero = block_is_zero(buffer, handle->block_size);
        return 1;
    }
    if (count != handle->block_size) return report_read_failure(handle->name, index, count == -1);
    *zero = all_zero != 0;
    return 1;
}

int move_block(vdi_handle* handle, uint8_t* buffer, uint32_t index, uint32_t holder, uint32_t place) {
    int64_t from = place_position(handle, get_map_entry(handle->block_map, index));
    int64_t count = CopyFileData(handle->file, from, handle->file, place_position(handle, place), handle->block_size);
    if (count == -2) return read_block(handle, buffer, index) && write_block_to(handle, buffer, holder, place);
    if (count == -1) return report_write_failure(handle->name, holder);
    if (count != handle->block_size) return report_read_failure(handle->name, index, false);
    return 1;
}

int copy_block_out(vdi_handle* handle, uint8_t* buffer, uint32_t index, const raw_handle* raw,
                   int64_t position, uint32_t length) {
    int64_t from = place_position(handle, get_map_entry(handle->block_map, index));
    int64_t count = CopyFileData(handle->file, from, raw->file, position, length);
    if (count == -2) return read_block(handle, buffer, index) && write_raw_block(raw, buffer, position, length, index);
    if (count == -1) return report_write_failure(raw->name, index);
    // A block that ends before its length is read: the image is cut short.
    if (count != length) return report_read_failure(handle->name, index, false);
    // The rest of a last block cut by the disk size must still be there.
    if (length < handle->block_size && !read_block(handle, buffer, index)) return 0;
    return 1;
}

int copy_block_in(vdi_handle* handle, uint8_t* buffer, uint32_t index, const raw_handle* raw,
                  int64_t position) {
    int64_t to = place_position(handle, get_map_entry(handle->block_map, index));
    int64_t count = CopyFileData(raw->file, position, handle->file, to, handle->block_size);
    if (count == -2)
        return read_raw_block(raw, buffer, position, handle->block_size, index) && write_block(handle, buffer, index);
    if (count == -1) return report_write_failure(handle->name, index);
    if (count != handle->block_size) return report_read_failure(raw->name, index, false);
    return 1;
}

int copy_block_between(vdi_handle* from, vdi_handle* to, uint8_t* buffer, uint32_t index) {
    int64_t source = place_position(from, get_map_entry(from->block_map, index));
    int64_t target = place_position(to, get_map_entry(to->block_map, index));
    int64_t count = CopyFileData(from->file, source, to->file, target, to->block_size);
    if (count == -2) return read_block(from, buffer, index) && write_block(to, buffer, index);
    if (count == -1) return report_write_failure(to->name, index);
    if (count != to->block_size) return report_read_failure(from->name, index, false);
    return 1;
}

bool block_is_zero(const uint8_t* buffer, uint32_t size) { return MemIsZero(buffer, size); }
