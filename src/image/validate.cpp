#include "image/validate.h"

#include <cstring>

#include "image/findings.h"
#include "image/vdi.h"

namespace {

bool text_is_printable_line(const uint8_t* text, uint32_t* length) {
    for (uint32_t n = 0; n < FILE_INFO_BYTES; ++n) {
        uint8_t c = text[n];
        if (c == 0) {
            *length = n;
            return true;
        }
        if ((c >= 1 && c <= 8) || (c >= 14 && c <= 31) || c == 127) return false;
    }
    return false;  // no zero byte within the field
}

bool contains(const uint8_t* text, uint32_t length, const char* wanted) {
    const auto wanted_length = static_cast<uint32_t>(std::strlen(wanted));
    for (uint32_t at = 0; at + wanted_length <= length; ++at)
        if (std::memcmp(text + at, wanted, wanted_length) == 0) return true;
    return false;
}

bool has_parent(const vdi_handle* handle) {
    for (uint32_t i = 0; i < UUID_BYTES; ++i)
        if (handle->header[HDR_PARENT_UUID + i] != 0) return true;
    return false;
}

int refuse(const vdi_handle* handle, const char* message) {
    FPrintf(StdErr, message, handle->name);
    return 0;
}

}  // namespace

bool file_info_is_valid(const uint8_t* file_info) {
    // VirtualBox has written several texts ("<<< Oracle VM VirtualBox Disk
    // Image >>>", "<<< Sun xVM VirtualBox Disk Image >>>", ...); qemu writes
    // "<<< QEMU VM Virtual Disk Image >>>".
    uint32_t length = 0;
    return text_is_printable_line(file_info, &length) &&
           (contains(file_info, length, "VirtualBox Disk Image") ||
            contains(file_info, length, "Virtual Disk Image"));
}

bool header_is_vdi(const uint8_t* header) {
    return file_info_is_valid(header + HDR_FILE_INFO) && decode_le32(header + HDR_SIGNATURE) == VDI_SIGNATURE;
}

int validate_image(vdi_handle* handle, uint32_t checks) {
    if ((checks & CHECK_IDENTITY) && !header_is_vdi(handle->header))
        return refuse(handle, "%s: not a vdi file\n");
    if ((checks & CHECK_VERSION_1_1) && get_header32(handle, HDR_VERSION) != VDI_VERSION_1_1)
        return refuse(handle, "%s: unsupported vdi version\n");
    if ((checks & CHECK_DYNAMIC) && get_header32(handle, HDR_IMAGE_TYPE) != IMAGE_TYPE_DYNAMIC)
        return refuse(handle, "%s: not a dynamic vdi file\n");
    // A differencing image's free blocks are its parent's: its content
    // cannot be had from this file alone.
    if ((checks & CHECK_NO_PARENT) &&
        (get_header32(handle, HDR_IMAGE_TYPE) == IMAGE_TYPE_DIFFERENCING || has_parent(handle)))
        return refuse(handle, "%s: differencing image: its content depends on its parent image\n");
    if (checks & CHECK_BLOCKS) {
        // A damaged header must not make a command hold gigabytes.
        if (handle->block_size == 0 || handle->block_size > MAX_BLOCK_SIZE) {
            FPrintf(StdErr, "%s: unsupported block size %lu\n", handle->name, handle->block_size);
            return 0;
        }
        // The map's length must fit 32 bits and the map must lie in the
        // file: say so before asking for the memory it would need.
        if (handle->blocks >= 0x40000000u) return refuse(handle, "%s: failed to read block map\n");
        int64_t size = GetFileSize(handle->file);
        if (size == -1) {
            PrintFault(IoErr(), handle->name);
            return 0;
        }
        uint64_t map_end = static_cast<uint64_t>(handle->offset_blocks) + 4ull * handle->blocks;
        if (map_end > static_cast<uint64_t>(size)) return refuse(handle, "%s: failed to read block map\n");
    }
    // A command that writes the header, the map and data places must never
    // write one over another.
    if (checks & CHECK_APART) {
        uint64_t map_end = static_cast<uint64_t>(handle->offset_blocks) + 4ull * handle->blocks;
        if (handle->offset_blocks < HEADER_BYTES || map_end > handle->offset_data)
            return refuse(handle, "%s: block map overlaps header or data\n");
    }
    return 1;
}

const char* image_inconsistency(const uint8_t* header, const uint8_t* map, uint64_t file_size) {
    finding_walk walk;
    if (!start_finding_walk(&walk, header, map_is_readable(header, file_size) ? map : nullptr, file_size))
        return "not enough memory to check";
    const char* problem = nullptr;
    for (finding f; !problem && next_finding(&walk, &f);)
        if (!finding_is_harmless(f.kind)) problem = finding_words(f.kind);
    end_finding_walk(&walk);
    return problem;
}

int32_t inspect_place(const char* name) {
    switch (FileKind(name)) {
        case KIND_NONE: return PLACE_NOTHING;
        case KIND_BLOCK: return PLACE_DEVICE;
        case KIND_OTHER: return PLACE_OTHER;
        default: break;
    }
    os_file* file = Open(name, MODE_READONLY);
    if (!file) return PLACE_REGULAR;  // unreadable: nothing to go by, so not an image
    uint8_t header[HEADER_BYTES];
    int64_t count = Read(file, header, HEADER_BYTES);
    Close(file);
    if (count == 0) return PLACE_EMPTY;
    return count == HEADER_BYTES && header_is_vdi(header) ? PLACE_VDI : PLACE_REGULAR;
}
