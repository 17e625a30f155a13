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

int refuse(const vdi_handle* handle, const char* message) {
    FPrintf(StdErr, message, handle->name);
    return 0;
}

// A power of two a buffer can hold; VirtualBox refuses 1.
bool block_size_is_valid(uint32_t size) {
    return size > 1 && (size & (size - 1)) == 0 && size <= MAX_BLOCK_SIZE;
}

int refuse_block_size(const vdi_handle* handle) {
    FPrintf(StdErr, "%s: unsupported block size %lu\n", handle->name, handle->block_size);
    return 0;
}

// qemu-img opens no larger image. An empty disk, which VirtualBox refuses,
// is read: qemu-img makes and reads them, and so does convertfromraw.
bool size_is_supported(const vdi_handle* handle) {
    return handle->blocks <= MAX_BLOCKS && get_header64(handle, HDR_DISK_SIZE) <= MAX_DISK_SIZE;
}

// VirtualBox's open rules on how the header lays the image out. Block extra
// data (bytes before each block's data) is refused as qemu refuses it:
// nothing here would skip it. A stored count above blocks_in_hdd is let
// through: it says where the next block goes, not where any block is, and
// qemu leaves one when it writes into an image compact was stopped in.
int layout_is_valid(const vdi_handle* handle) {
    const uint32_t type = get_header32(handle, HDR_IMAGE_TYPE);
    if (get_header32(handle, HDR_HEADER_SIZE) < VBOX_MIN_HEADER_SIZE)
        return refuse(handle, "%s: unsupported vdi header size\n");
    if (type < IMAGE_TYPE_DYNAMIC || type > VBOX_LAST_IMAGE_TYPE)
        return refuse(handle, "%s: unsupported vdi image type\n");
    if (get_header32(handle, HDR_IMAGE_FLAGS) & ~VBOX_KNOWN_FLAGS)
        return refuse(handle, "%s: unsupported vdi image flags\n");
    if (!block_size_is_valid(handle->block_size)) return refuse_block_size(handle);
    if (get_header32(handle, HDR_BLOCK_EXTRA) != 0) return refuse(handle, "%s: unsupported block extra data\n");
    if (static_cast<uint64_t>(handle->blocks) * handle->block_size < get_header64(handle, HDR_DISK_SIZE))
        return refuse(handle, "%s: disk size beyond the blocks of the map\n");
    return 1;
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

bool is_differencing(const uint8_t* header) {
    if (decode_le32(header + HDR_IMAGE_TYPE) == IMAGE_TYPE_DIFFERENCING) return true;
    for (uint32_t i = 0; i < UUID_BYTES; ++i)
        if (header[HDR_PARENT_UUID + i] != 0) return true;
    return false;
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
    if ((checks & CHECK_NO_PARENT) && is_differencing(handle->header))
        return refuse(handle, "%s: differencing image: its content depends on its parent image\n");
    if ((checks & CHECK_SIZE) && !size_is_supported(handle))
        return refuse(handle, "%s: unsupported vdi image size\n");
    if ((checks & CHECK_LAYOUT) && !layout_is_valid(handle)) return 0;
    if (checks & CHECK_BLOCKS) {
        // A damaged header must not make a command hold gigabytes.
        if (!block_size_is_valid(handle->block_size)) return refuse_block_size(handle);
        // The map must fit the format's limit and lie in the file: say so
        // before asking for the memory it would need.
        if (handle->blocks > MAX_BLOCKS) return refuse(handle, "%s: failed to read block map\n");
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

int32_t inspect_path(const char* name) {
    switch (FileKind(name)) {
        case KIND_NONE: return PATH_NOTHING;
        case KIND_BLOCK: return PATH_DEVICE;
        case KIND_OTHER: return PATH_OTHER;
        default: break;
    }
    os_file* file = Open(name, MODE_READONLY);
    if (!file) return PATH_REGULAR;  // unreadable: nothing to go by, so not an image
    uint8_t header[HEADER_BYTES];
    int64_t count = Read(file, header, HEADER_BYTES);
    Close(file);
    if (count == 0) return PATH_EMPTY;
    return count == HEADER_BYTES && header_is_vdi(header) ? PATH_VDI : PATH_REGULAR;
}

bool standard_stream_refused(const char* name) {
    switch (StandardStreamOf(name)) {
        case STREAM_OUTPUT:
            FPrintf(StdErr, "%s: is the program's own standard output\n", name);
            return true;
        case STREAM_INPUT:
            FPrintf(StdErr, "%s: is the program's own standard input\n", name);
            return true;
        default:
            return false;
    }
}
