// compact: releases the all-zero blocks of a dynamic image, moves the
// stored blocks beyond the new end of the data area into the places below
// it that are free, and cuts the file. The image is rewritten in place as
// an in-place rewrite plan (engine/rewrite.h): consistent at every moment,
// and finished by the next run when stopped.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/passes.h"
#include "engine/rewrite.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// Opens the image and checks that compact may rewrite it.
vdi_handle* open_dynamic_image(const char* name) {
    const uint32_t checks = CHECK_READ_BLOCKS | CHECK_DYNAMIC;
    vdi_guard image(open_vdi(name, MODE_OLDFILE));
    if (!image.held || !read_header(image.held) || !validate_image(image.held, checks) ||
        !read_block_map(image.held))
        return nullptr;
    return image.take();
}

int compact_image(vdi_handle* image) {
    buffer_guard released(alloc_buffer(4 * image->blocks));
    buffer_guard buffer(released.held ? alloc_buffer(image->block_size) : nullptr);
    if (!buffer.held) return RETURN_FAIL;
    zero_counts counts{};
    if (!find_zero_blocks(image, released.held, "checking", buffer.held, &counts)) return RETURN_FAIL;
    Printf("Blocks allocated: %lu\n", counts.stored);
    Printf("Blocks to compact: %lu\n", counts.zero);
    Printf("Blocks containing data: %lu\n", counts.kept);
    rewrite_plan plan;
    if (!plan_packing(image, released.held, counts.zero > 0, &plan)) return RETURN_FAIL;
    guard<block_move, FreeVec> moves(plan.moves);
    // Otherwise the file is not touched.
    if (!rewrite_needed(image, &plan)) return RETURN_OK;
    if (!run_rewrite(image, &plan, buffer.held)) return RETURN_FAIL;
    Printf("compacting finished\n");
    return RETURN_OK;
}

}  // namespace

int cmd_compact(int argc, char** argv) {
    if (argc != 3) {
        print_usage();
        return RETURN_FAIL;
    }
    vdi_guard image(open_dynamic_image(argv[2]));
    if (!image.held) return RETURN_FAIL;
    int rc = compact_image(image.held);
    if (!close_vdi(image.take())) rc = RETURN_FAIL;
    return rc;
}
