#include "console/usage.h"
#include "commands/commands.h"
#include "image/vdi.h"

namespace {

// The description as text that cannot act on a terminal: printable ASCII as
// it is, every other byte (and the backslash, so that the form is
// unambiguous) as \xHH. Up to the first zero byte, within the field.
void escape_description(const uint8_t* field, char* text) {
    static const char HEX[] = "0123456789abcdef";
    for (uint32_t i = 0; i < DESCRIPTION_BYTES && field[i] != 0; ++i) {
        uint8_t c = field[i];
        if (c >= 0x20 && c <= 0x7E && c != '\\') {
            *text++ = static_cast<char>(c);
            continue;
        }
        *text++ = '\\';
        *text++ = 'x';
        *text++ = HEX[c >> 4];
        *text++ = HEX[c & 0xF];
    }
    *text = '\0';
}

// "Disk size: N.NN GiB (0x...)": GiB to two places, then the bytes in hex.
void print_disk_size(uint64_t disk_size) {
    char whole_gib[DECIMAL_BYTES];
    FormatDecimal(disk_size >> 30, whole_gib);
    auto hundredths = static_cast<uint32_t>(((disk_size & 0x3FFFFFFF) * 100) >> 30);
    auto high = static_cast<uint32_t>(disk_size >> 32);
    auto low = static_cast<uint32_t>(disk_size);
    Printf("Disk size: %s.%02ld GiB ", whole_gib, hundredths);
    if (high != 0)
        Printf("(0x%lx%08lx)\n", high, low);
    else
        Printf("(0x%lx)\n", low);
}

void print_header(const vdi_handle* handle) {
    auto field = [handle](uint32_t offset) { return get_header32(handle, offset); };
    uint32_t version = field(HDR_VERSION);
    uint32_t image_type = field(HDR_IMAGE_TYPE);
    const char* type_name = image_type == IMAGE_TYPE_DYNAMIC ? "dynamic"
                            : image_type == IMAGE_TYPE_FIXED ? "fixed"
                                                             : "unknown";
    char description[4 * DESCRIPTION_BYTES + 1];
    escape_description(handle->header + HDR_DESCRIPTION, description);

    Printf("Version: %lu.%lu\n", version >> 16, version & 0xFFFF);
    Printf("Header size: %lu (0x%lx)\n", field(HDR_HEADER_SIZE), field(HDR_HEADER_SIZE));
    Printf("Image type: %s\n", type_name);
    Printf("Image flags: 0x%08lx\n", field(HDR_IMAGE_FLAGS));
    Printf("Description: %s\n", description[0] ? description : "<none>");
    Printf("Offset blocks: %lu (0x%lx)\n", field(HDR_OFFSET_BLOCKS), field(HDR_OFFSET_BLOCKS));
    Printf("Offset data: %lu (0x%lx)\n", field(HDR_OFFSET_DATA), field(HDR_OFFSET_DATA));
    Printf("Cylinders: %lu\n", field(HDR_CYLINDERS));
    Printf("Heads: %lu\n", field(HDR_HEADS));
    Printf("Sectors: %lu\n", field(HDR_SECTORS));
    Printf("Sector size: %lu (0x%lx)\n", field(HDR_SECTOR_SIZE), field(HDR_SECTOR_SIZE));
    print_disk_size(get_header64(handle, HDR_DISK_SIZE));
    Printf("Block size: %lu (0x%lx)\n", field(HDR_BLOCK_SIZE), field(HDR_BLOCK_SIZE));
    Printf("Block extra data: %lu\n", field(HDR_BLOCK_EXTRA));
    Printf("Blocks in HDD: %lu\n", field(HDR_BLOCKS_IN_HDD));
    Printf("Blocks allocated: %lu\n", field(HDR_BLOCKS_ALLOCATED));
}

}  // namespace

int cmd_info(int argc, char** argv) {
    if (argc != 3) {
        print_usage();
        return RETURN_FAIL;
    }
    // Read only: info never writes, and read-only images must be inspectable.
    vdi_handle* handle = open_vdi(argv[2], MODE_READONLY);
    if (!handle) return RETURN_FAIL;
    if (!read_header(handle)) {
        close_vdi(handle);
        return RETURN_FAIL;
    }
    print_header(handle);
    close_vdi(handle);
    return RETURN_OK;
}
