#include "console/usage.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "image/new_image.h"
#include "image/vdi.h"

namespace {

// The largest size in whole GiB: the largest disk qemu-img accepts, cut
// down to whole GiB.
constexpr uint32_t BLOCKS_PER_GIB = (1u << 30) / DEFAULT_BLOCK_SIZE;
constexpr int32_t LARGEST_SIZE_GIB = MAX_BLOCKS / BLOCKS_PER_GIB;

}  // namespace

int cmd_create(int argc, char** argv) {
    bool fixed = true;
    const char* size_text;
    if (argc == 4) {
        size_text = argv[3];
    } else if (argc == 5) {
        if (!parse_image_type(argv[3], &fixed)) {
            print_usage();
            return RETURN_FAIL;
        }
        size_text = argv[4];
    } else {
        print_usage();
        return RETURN_FAIL;
    }
    // A type word where the name belongs: the name was left out (a file so
    // named can still be given as ./dynamic).
    bool type_word;
    if (parse_image_type(argv[2], &type_word)) {
        print_usage();
        return RETURN_FAIL;
    }
    int32_t size_gib;
    if (!parse_size(size_text, &size_gib)) {
        print_usage();
        return RETURN_FAIL;
    }
    if (size_gib <= 0) {
        FPrintf(StdErr, "VDI size must be > 0 GiB\n");
        return RETURN_FAIL;
    }
    if (size_gib > LARGEST_SIZE_GIB) {
        FPrintf(StdErr, "%s: disk too large (at most %lu GiB)\n", argv[2], LARGEST_SIZE_GIB);
        return RETURN_FAIL;
    }

    if (image_path_refused(argv[2])) return RETURN_FAIL;
    uint8_t uuids[2 * UUID_BYTES];
    if (!make_image_identity(argv[2], uuids)) return RETURN_FAIL;
    vdi_handle* handle = open_vdi(argv[2], MODE_NEWFILE);
    if (!handle) return RETURN_FAIL;

    uint32_t blocks = static_cast<uint32_t>(size_gib) * BLOCKS_PER_GIB;
    init_new_header(handle, blocks, fixed ? IMAGE_TYPE_FIXED : IMAGE_TYPE_DYNAMIC,
                    static_cast<uint64_t>(blocks) * DEFAULT_BLOCK_SIZE, fixed ? blocks : 0, uuids);
    int rc = write_new_image(handle, fixed) ? RETURN_OK : RETURN_FAIL;
    if (!close_vdi(handle)) rc = RETURN_FAIL;
    return rc;
}
