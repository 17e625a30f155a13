#include "console/usage.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "engine/new_output.h"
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

    // Written under a temporary name and put in place only when complete
    // and durable: a failure, a break or a full disk leaves nothing behind.
    // The temporary file is removed (when not installed) while the image is
    // still open, so that no other run takes it meanwhile.
    vdi_guard image(nullptr);
    new_output out{};
    guard<new_output, release_new_output> out_held(&out);
    if (!name_new_output(&out, argv[2])) return RETURN_FAIL;
    const uint64_t size = static_cast<uint64_t>(size_gib) * BLOCKS_PER_GIB * DEFAULT_BLOCK_SIZE;
    image.held = create_image(&out, size, fixed);
    if (!image.held || !install_new_output(&out, image.held->file)) return RETURN_FAIL;
    return close_vdi(image.take()) ? RETURN_OK : RETURN_FAIL;
}
