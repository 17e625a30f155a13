/*
 * Moves an image's block map and its blocks between the file and memory, and reports each failure
 * on standard error. The map is transferred whole at offset_blocks through start_map_transfer,
 * which allocates the handle's map on first use. Block transfers go through a block_span:
 * place_span derives its position from offset_data, block_size and a place number, and stored_span
 * takes that place from the loaded map. So read_block and write_block need the map read or built
 * first. Each routine returns nonzero on success, or 0 after reporting.
 */
#include "image/blocks.h"

#include "console/progress.h"
#include "image/vdi.h"

namespace {

// Map length in bytes; the caller has made sure it fits in 32 bits.
uint32_t map_bytes(const vdi_handle* handle) { return 4 * handle->blocks; }

// Only a failed seek is reported here, with the fault line alone; the caller then returns 0
// without trying the transfer.
int position_span(const block_span* span) {
    if (ChangeFilePosition(span->file, span->position, OFFSET_BEGINNING)) return 1;
    stop_progress();
    PrintFault(IoErr(), span->name);
    return 0;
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

namespace {

// Positions the file at the map and gives the handle memory for it where it
// has none: all free entries with `free`, else as it comes. Nonzero on
// success; failures are reported.
int start_map_transfer(vdi_handle* handle, bool free) {
    // Seeking first means a failed seek leaves the handle's map untouched.
    if (!ChangeFilePosition(handle->file, handle->offset_blocks, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    // A map the handle already holds is kept: write_block_map then writes those entries, and
    // read_block_map reads over them.
    if (handle->block_map) return 1;
    handle->block_map = static_cast<uint8_t*>(
        free ? AllocVecTags(map_bytes(handle), AVT_ClearWithValue, 0xFF, TAG_END)
             : AllocVecTagList(map_bytes(handle), nullptr));
    if (handle->block_map) return 1;
    PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
    return 0;
}

}  // namespace

int read_block_map(vdi_handle* handle) {
    if (!start_map_transfer(handle, false)) return 0;
    int64_t count = Read(handle->file, handle->block_map, map_bytes(handle));
    if (count != map_bytes(handle)) {
        // A count of -1 means the system gave an error, which gets the fault line; a short read
        // gets only the message.
        if (count == -1) PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to read block map\n", handle->name);
        return 0;
    }
    return 1;
}

// Reads the in-memory map, so it must be read or built first; one pass over all blocks entries.
uint32_t count_stored_blocks(const vdi_handle* handle) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < handle->blocks; ++i)
        if (is_stored(get_map_entry(handle->block_map, i))) ++count;
    return count;
}

int sync_image(vdi_handle* handle) {
    if (SyncFile(handle->file)) return 1;
    stop_progress();
    PrintFault(IoErr(), handle->name);
    FPrintf(StdErr, "%s: failed to sync vdi file\n", handle->name);
    return 0;
}

int write_block_map(vdi_handle* handle) {
    if (!start_map_transfer(handle, true)) return 0;
    if (Write(handle->file, handle->block_map, map_bytes(handle)) != map_bytes(handle)) {
        PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to write block map\n", handle->name);
        return 0;
    }
    return 1;
}

block_span place_span(const vdi_handle* handle, uint32_t place, uint32_t index) {
    auto position = static_cast<int64_t>(place_start(handle->offset_data, handle->block_size, place));
    return {handle->file, handle->name, position, handle->block_size, index};
}

block_span stored_span(const vdi_handle* handle, uint32_t index) {
    return place_span(handle, get_map_entry(handle->block_map, index), index);
}

int read_span(const block_span* span, uint8_t* buffer) {
    if (!position_span(span)) return 0;
    int64_t count = Read(span->file, buffer, span->length);
    return count == span->length ? 1 : report_read_failure(span->name, span->index, count == -1);
}

int write_span(const block_span* span, const uint8_t* buffer) {
    if (!position_span(span)) return 0;
    if (Write(span->file, buffer, span->length) == span->length) return 1;
    return report_write_failure(span->name, span->index);
}

int read_block(vdi_handle* handle, uint8_t* buffer, uint32_t index) {
    block_span span = stored_span(handle, index);
    return read_span(&span, buffer);
}

int write_block(vdi_handle* handle, const uint8_t* buffer, uint32_t index) {
    block_span span = stored_span(handle, index);
    return write_span(&span, buffer);
}
