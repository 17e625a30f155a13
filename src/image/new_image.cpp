// A new image's header, identity and layout, as create and convertfromraw
// write them.
#include "image/new_image.h"

#include "console/progress.h"
#include "image/blocks.h"
#include "image/vdi.h"

int make_image_identity(const char* name, uint8_t* uuids) {
    if (!GetRandom(uuids, 2 * UUID_BYTES)) {
        PrintFault(IoErr(), name);
        return 0;
    }
    // RFC 4122 version 4 (random), stored as VirtualBox stores UUIDs: the
    // first three fields little-endian, so the version sits in byte 7 and
    // the variant bits 10 in the top of byte 8.
    for (uint8_t* uuid = uuids; uuid < uuids + 2 * UUID_BYTES; uuid += UUID_BYTES) {
        uuid[7] = static_cast<uint8_t>((uuid[7] & 0x0F) | 0x40);
        uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
    }
    return 1;
}

void init_new_header(vdi_handle* handle, uint32_t blocks, uint32_t image_type, uint64_t disk_size,
                     uint32_t blocks_allocated, const uint8_t* uuids) {
    handle->block_size = DEFAULT_BLOCK_SIZE;
    handle->blocks = blocks;
    handle->offset_blocks = HEADER_BYTES;
    handle->offset_data = data_offset_for(blocks);

    Strlcpy(reinterpret_cast<char*>(handle->header + HDR_FILE_INFO), VDI_FILE_INFO, FILE_INFO_BYTES);
    set_header32(handle, HDR_SIGNATURE, VDI_SIGNATURE);
    set_header32(handle, HDR_VERSION, VDI_VERSION_1_1);
    set_header32(handle, HDR_HEADER_SIZE, VDI_HEADER_SIZE);
    set_header32(handle, HDR_IMAGE_TYPE, image_type);
    set_header32(handle, HDR_OFFSET_BLOCKS, handle->offset_blocks);
    set_header32(handle, HDR_OFFSET_DATA, handle->offset_data);
    set_header32(handle, HDR_SECTOR_SIZE, VDI_SECTOR_SIZE);
    set_header64(handle, HDR_DISK_SIZE, disk_size);
    set_header32(handle, HDR_BLOCK_SIZE, handle->block_size);
    set_header32(handle, HDR_BLOCKS_IN_HDD, blocks);
    set_header32(handle, HDR_BLOCKS_ALLOCATED, blocks_allocated);
    // VirtualBox opens an image only with both UUIDs set and a logical
    // sector size of 512; the logical geometry stays 0, "not computed yet".
    CopyMem(uuids, handle->header + HDR_CREATION_UUID, 2 * UUID_BYTES);
    set_header32(handle, HDR_LCHS_SECTOR_SIZE, VDI_SECTOR_SIZE);
}

namespace {

// The map of a large disk takes a while to write (1 GiB of map for the
// largest disk): it goes in pieces, the break polled before each.
constexpr uint32_t MAP_PIECE_BYTES = 1u << 20;

int write_map_in_pieces(vdi_handle* handle) {
    if (!ChangeFilePosition(handle->file, handle->offset_blocks, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    const uint32_t bytes = 4 * handle->blocks;
    for (uint32_t at = 0; at < bytes; at += MAP_PIECE_BYTES) {
        if (break_requested()) return 0;
        const uint32_t length = bytes - at < MAP_PIECE_BYTES ? bytes - at : MAP_PIECE_BYTES;
        if (Write(handle->file, handle->block_map + at, length) != length) {
            PrintFault(IoErr(), handle->name);
            FPrintf(StdErr, "%s: failed to write block map\n", handle->name);
            return 0;
        }
    }
    return 1;
}

}  // namespace

int write_new_image(vdi_handle* handle, bool fixed) {
    int64_t length = static_cast<int64_t>(handle->offset_data) +
                     (fixed ? static_cast<int64_t>(handle->blocks) * handle->block_size : 0);
    // A fixed image is chosen to have its space: reserve it now, so that the
    // guest's writes cannot fail later for want of it.
    int32_t sized = fixed ? ReserveFileSpace(handle->file, length)
                          : ChangeFileSize(handle->file, length, OFFSET_BEGINNING);
    if (!sized) {
        PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to allocate disk space for vdi file\n", handle->name);
        return 0;
    }
    if (!write_header(handle)) return 0;
    const uint32_t blocks = handle->blocks;
    handle->block_map = static_cast<uint8_t*>(
        fixed ? AllocVecTagList(4 * blocks, nullptr)
              : AllocVecTags(4 * blocks, AVT_ClearWithValue, 0xFF, TAG_END));
    if (!handle->block_map) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return 0;
    }
    if (fixed)
        for (uint32_t i = 0; i < blocks; ++i) set_map_entry(handle->block_map, i, i);
    return write_map_in_pieces(handle);
}
