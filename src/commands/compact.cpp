// compact: releases the all-zero blocks of a dynamic image, moves the
// stored blocks beyond the new end of the data area into the places below
// it that are free, and cuts the file. The image is rewritten in place as
// an in-place rewrite plan (engine/rewrite.h): consistent at every moment,
// and finished by the next run when stopped.
#include "commands/commands.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/disk_source.h"
#include "engine/rewrite.h"
#include "image/blocks.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// What the checking pass counts.
struct block_counts {
    uint32_t seen;      // stored blocks
    uint32_t released;  // all zero: released
    uint32_t kept;      // holding data
};

// Opens the image and checks that compact may rewrite it.
vdi_handle* open_dynamic_image(const char* name) {
    vdi_handle* handle = open_vdi(name, MODE_OLDFILE);
    if (!handle) return nullptr;
    if (read_header(handle) &&
        validate_image(handle, CHECK_VERSION_1_1 | CHECK_DYNAMIC | CHECK_NO_PARENT | CHECK_BLOCKS | CHECK_APART) &&
        read_block_map(handle))
        return handle;
    close_vdi(handle);
    return nullptr;
}

// Tests every stored block (through a mapping, without copying it) and
// frees, in `released` (a copy of the map), those that are all zero.
// Nothing is written.
int check_blocks(vdi_handle* image, uint8_t* released, uint8_t* buffer, block_counts* counts) {
    CopyMem(image->block_map, released, 4 * image->blocks);
    disk_source disk;
    disk_of_image(&disk, image);
    block_walk walk;
    start_walk(&walk, &disk, "checking", image->blocks, buffer);
    walk.total = get_header32(image, HDR_BLOCKS_ALLOCATED);
    walk.counts_stored = true;
    walk.tests_zeros = true;
    walk_step step;
    while (walk_next(&walk, &step)) {
        if (step.at.held == HELD_ZEROS) continue;  // free and zero blocks stay as they are
        ++counts->seen;
        if (!step.zero) {
            ++counts->kept;
            continue;
        }
        set_map_entry(released, step.index, BLOCK_FREE);
        ++counts->released;
    }
    return !walk.failed;
}

int compact_image(vdi_handle* image) {
    buffer_guard released(alloc_buffer(4 * image->blocks));
    buffer_guard buffer(released.held ? alloc_buffer(image->block_size) : nullptr);
    if (!buffer.held) return RETURN_FAIL;
    block_counts counts{};
    if (!check_blocks(image, released.held, buffer.held, &counts)) return RETURN_FAIL;
    Printf("Blocks allocated: %lu\n", counts.seen);
    Printf("Blocks to compact: %lu\n", counts.released);
    Printf("Blocks containing data: %lu\n", counts.kept);
    rewrite_plan plan;
    if (!plan_packing(image, released.held, counts.released > 0, &plan)) return RETURN_FAIL;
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
