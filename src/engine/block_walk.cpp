#include "engine/block_walk.h"

#include "console/progress.h"

namespace {

// Where block index of the given size lies on the disk, and how much of it
// is inside the disk.
void place_step(const disk_source* disk, uint32_t block_size, uint32_t index, walk_step* step) {
    const uint64_t start = static_cast<uint64_t>(index) * block_size;
    const uint64_t position = start < disk->size ? start : disk->size;
    const uint64_t left = disk->size - position;
    step->index = index;
    step->position = static_cast<int64_t>(position);
    step->length = left < block_size ? static_cast<uint32_t>(left) : block_size;
}

// The step of disk block index: where it lies on the disk, how much of it
// is inside the disk, and where it is held.
void fill_step(const disk_source* disk, uint32_t index, walk_step* step) {
    place_step(disk, disk->block_size, index, step);
    step->at = locate_block(disk, index);
    step->zero = step->at.held == HELD_ZEROS;
    step->loaded = false;
    step->through = false;
}

// The step of walk block index when the walk's blocks are not the disk's
// (a chain of 256 KiB blocks copied into 1 MiB ones): read through the
// disk into the buffer, the rest of the block zero.
int read_step_through(block_walk* walk, uint32_t index, walk_step* step) {
    place_step(walk->disk, walk->block_size, index, step);
    step->at = block_location{HELD_ZEROS, nullptr, 0};
    step->through = true;
    step->loaded = true;
    if (!read_disk(walk->disk, static_cast<uint64_t>(step->position), walk->buffer, step->length)) return 0;
    ClearMem(walk->buffer + step->length, walk->block_size - step->length);
    step->zero = block_is_zero(walk->buffer, walk->block_size);
    return 1;
}

}  // namespace

void start_window(read_window* window, uint32_t block_size) {
    window->ahead = read_ahead_blocks(block_size);
    window->asked = 0;
}

void slide_window(read_window* window, uint32_t k, uint32_t count, uint32_t* first, uint32_t* end) {
    uint64_t wanted = static_cast<uint64_t>(k) + window->ahead + 1;
    if (wanted > count) wanted = count;
    *first = window->asked;
    *end = wanted > window->asked ? static_cast<uint32_t>(wanted) : window->asked;
    window->asked = *end;
}

void start_walk(block_walk* walk, disk_source* disk, const char* label, uint32_t blocks, uint8_t* buffer) {
    *walk = block_walk{};
    walk->disk = disk;
    walk->buffer = buffer;
    walk->label = label;
    walk->blocks = blocks;
    walk->total = blocks;
    walk->block_size = disk->block_size;
    start_window(&walk->window, disk->block_size);
}

int walk_next(block_walk* walk, walk_step* step) {
    display_progress(walk->label, walk->done, walk->total);
    if (walk->next == walk->blocks) {
        stop_progress();
        return 0;
    }
    if (break_requested()) {
        walk->failed = true;
        return 0;
    }
    if (walk->block_size != walk->disk->block_size) {
        ++walk->done;
        if (read_step_through(walk, walk->next++, step)) return 1;
        walk->failed = true;
        return 0;
    }
    uint32_t first, end;
    slide_window(&walk->window, walk->next, walk->blocks, &first, &end);
    prefetch_blocks(walk->disk, first, end - first);
    fill_step(walk->disk, walk->next++, step);
    if (!walk->counts_stored || step->at.held != HELD_ZEROS) ++walk->done;
    if (!walk->tests_zeros || step->at.held == HELD_ZEROS) return 1;
    block_span held = held_span(walk->disk, step->at, step->index);
    if (test_span_zero(&held, walk->buffer, &step->zero, &step->loaded)) return 1;
    walk->failed = true;
    return 0;
}

int store_block(block_walk* walk, const walk_step* step, const block_span* to) {
    uint8_t* buffer = walk->buffer;
    if (step->zero) {
        ClearMem(buffer, to->length);
        return write_span(to, buffer);
    }
    if (step->through) return write_span(to, buffer);  // padded already
    block_span held = held_span(walk->disk, step->at, step->index);
    // Bytes of the held block past the disk's end are not the disk's: a
    // target longer than the disk's part gets zeros there.
    if (held.length > step->length && to->length > step->length) held.length = step->length;
    if (!step->loaded) return copy_span(&held, to, buffer, walk->keeps_holes);
    if (held.length < to->length) ClearMem(buffer + held.length, to->length - held.length);
    return write_span(to, buffer);
}

int test_span_zero(const block_span* span, uint8_t* buffer, bool* zero, bool* loaded) {
    int32_t all_zero = 0;
    int64_t count = TestZero(span->file, span->position, span->length, &all_zero);
    if (count == -2) {  // cannot be mapped: read it
        if (!read_span(span, buffer)) return 0;
        *loaded = true;
        *zero = block_is_zero(buffer, span->length);
        return 1;
    }
    if (count != span->length) return report_read_failure(span->name, span->index, count == -1);
    *zero = all_zero != 0;
    return 1;
}

int copy_span(const block_span* from, const block_span* to, uint8_t* buffer, bool keep_holes) {
    if (from->length < to->length) {  // the kernel cannot pad: read, pad and write
        if (!read_span(from, buffer)) return 0;
        ClearMem(buffer + from->length, to->length - from->length);
        return write_span(to, buffer);
    }
    int64_t count = keep_holes ? CopyFileExtents(from->file, from->position, to->file, to->position, to->length)
                               : CopyFileData(from->file, from->position, to->file, to->position, to->length);
    if (count == -2) return read_span(from, buffer) && write_span(to, buffer);
    if (count == -1) return report_write_failure(to->name, to->index);
    if (count != to->length) return report_read_failure(from->name, from->index, false);
    // The rest of the source must still be there (a last block cut by the
    // disk's size lies whole in its image).
    if (from->length > to->length && !read_span(from, buffer)) return 0;
    return 1;
}

bool block_is_zero(const uint8_t* buffer, uint32_t size) { return MemIsZero(buffer, size); }

uint8_t* alloc_buffer(uint32_t size) {
    auto* buffer = static_cast<uint8_t*>(AllocVecTagList(size, nullptr));
    if (!buffer) PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
    return buffer;
}
