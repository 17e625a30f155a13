#include "engine/passes.h"

#include "engine/block_walk.h"
#include "image/blocks.h"
#include "image/raw.h"
#include "image/vdi.h"

int copy_disk_to_image(disk_source* disk, vdi_handle* image, const char* label, uint8_t* buffer) {
    const bool fixed = get_header32(image, HDR_IMAGE_TYPE) == IMAGE_TYPE_FIXED;
    const bool zeros_free = !fixed || IsRegularFile(image->file);
    uint32_t next_place = 0;
    block_walk walk;
    start_walk(&walk, disk, label, image->blocks, buffer);
    walk.block_size = image->block_size;
    walk.tests_zeros = true;
    // A dynamic image's blocks keep the holes they have in their source; a
    // fixed image's space stays reserved.
    walk.keeps_holes = !fixed;
    walk_step step;
    while (walk_next(&walk, &step)) {
        if (step.zero && zeros_free) continue;
        if (!fixed) set_map_entry(image->block_map, step.index, next_place++);
        block_span to = stored_span(image, step.index);
        if (!store_block(&walk, &step, &to)) return 0;
    }
    if (walk.failed) return 0;
    if (fixed) return 1;
    set_header32(image, HDR_BLOCKS_ALLOCATED, next_place);
    return write_header(image) && write_block_map(image);
}

namespace {

// The stretch a sparse raw file is written in: all-zero ones are left as
// holes (the file system's usual block size).
constexpr uint32_t SPARSE_PIECE = 4096;

// Writes the step's block into a new regular raw file, whose unwritten
// bytes read zeros: only the pieces that are not all zero are written.
int store_sparse(block_walk* walk, const walk_step* step, const block_span* to) {
    uint8_t* buffer = walk->buffer;
    if (!step->loaded) {
        // Read whole, so that a block cut short in its file fails.
        block_span held = held_span(walk->disk, step->at, step->index);
        if (!read_span(&held, buffer)) return 0;
    }
    for (uint32_t at = 0; at < to->length; at += SPARSE_PIECE) {
        uint32_t length = to->length - at < SPARSE_PIECE ? to->length - at : SPARSE_PIECE;
        if (block_is_zero(buffer + at, length)) continue;
        block_span piece{to->file, to->name, to->position + at, length, to->index};
        if (!write_span(&piece, buffer + at)) return 0;
    }
    return 1;
}

}  // namespace

int copy_disk_to_raw(disk_source* disk, uint32_t blocks, raw_handle* raw, const char* label,
                     uint8_t* buffer) {
    const bool zeros_free = IsRegularFile(raw->file);
    block_walk walk;
    start_walk(&walk, disk, label, blocks, buffer);
    walk.tests_zeros = zeros_free;
    walk_step step;
    while (walk_next(&walk, &step)) {
        if (step.zero && (zeros_free || step.length == 0)) continue;
        block_span to = raw_span(raw, step.position, step.length, step.index);
        if (!(zeros_free ? store_sparse(&walk, &step, &to) : store_block(&walk, &step, &to))) return 0;
    }
    return !walk.failed;
}

int find_zero_blocks(vdi_handle* image, uint8_t* released, const char* label, uint8_t* buffer,
                     zero_counts* counts) {
    CopyMem(image->block_map, released, 4 * image->blocks);
    disk_source disk;
    disk_of_image(&disk, image);
    block_walk walk;
    start_walk(&walk, &disk, label, image->blocks, buffer);
    walk.total = count_stored_blocks(image);
    walk.counts_stored = true;
    walk.tests_zeros = true;
    walk_step step;
    while (walk_next(&walk, &step)) {
        if (step.at.held == HELD_ZEROS) continue;  // free and zero blocks stay as they are
        ++counts->stored;
        if (!step.zero) {
            ++counts->kept;
            continue;
        }
        set_map_entry(released, step.index, BLOCK_FREE);
        ++counts->zero;
    }
    return !walk.failed;
}
