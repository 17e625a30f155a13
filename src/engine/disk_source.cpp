/*
 * Gives one view of a guest disk held by an image, a snapshot chain or a raw file. The disk_of_
 * functions fill the record; locate_block finds which image of the chain, if any, holds a block,
 * and held_span turns that into a file span. prefetch_blocks and read_disk both build on these
 * two, with read_disk filling unheld bytes and bytes past the disk's end with zeros.
 */
#include "engine/disk_source.h"

#include "image/blocks.h"
#include "image/raw.h"
#include "image/vdi.h"

void disk_of_image(disk_source* disk, vdi_handle* image) {
    // One image is read as a chain of one level.
    disk_of_chain(disk, &image, 1);
}

void disk_of_chain(disk_source* disk, vdi_handle* const* images, uint32_t levels) {
    *disk = disk_source{};
    disk->name = images[0]->name;
    disk->size = get_header64(images[0], HDR_DISK_SIZE);
    disk->block_size = images[0]->block_size;
    disk->levels = levels;
    for (uint32_t k = 0; k < levels; ++k) disk->images[k] = images[k];
}

void disk_of_raw(disk_source* disk, raw_handle* raw, uint64_t size) {
    *disk = disk_source{};
    disk->name = raw->name;
    disk->size = size;
    disk->block_size = DEFAULT_BLOCK_SIZE;
    disk->raw = raw;
}

uint32_t disk_blocks(const disk_source* disk) {
    // Rounds up: a disk of 3 MiB plus one byte in 1 MiB blocks has 4 blocks.
    return static_cast<uint32_t>((disk->size + disk->block_size - 1) / disk->block_size);
}

block_location locate_block(const disk_source* disk, uint32_t index) {
    if (disk->raw) return {HELD_IN_RAW, nullptr, 0};
    for (uint32_t k = 0; k < disk->levels; ++k) {
        vdi_handle* image = disk->images[k];
        if (index >= image->blocks) break;  // past this image's disk: zeros
        uint32_t entry = get_map_entry(image->block_map, index);
        // A zero entry ends the search, so a parent's data under it stays hidden.
        if (entry == BLOCK_ZERO) break;
        if (entry != BLOCK_FREE) return {HELD_IN_IMAGE, image, entry};
    }
    return {HELD_ZEROS, nullptr, 0};
}

block_span held_span(const disk_source* disk, block_location at, uint32_t index) {
    if (at.held == HELD_IN_IMAGE) return place_span(at.image, at.place, index);
    const uint64_t start = static_cast<uint64_t>(index) * disk->block_size;
    // For a raw file the span stops at the disk's end: with a 2.5 MiB disk and 1 MiB blocks, block
    // 2 spans 0.5 MiB, and a block past the end spans 0 bytes.
    uint64_t length = start < disk->size ? disk->size - start : 0;
    if (length > disk->block_size) length = disk->block_size;
    return raw_span(disk->raw, static_cast<int64_t>(start), static_cast<uint32_t>(length), index);
}

void prefetch_blocks(const disk_source* disk, uint32_t first, uint32_t count) {
    if (count == 0) return;
    if (disk->raw) {
        ReadAhead(disk->raw->file, static_cast<int64_t>(first) * disk->block_size,
                  static_cast<int64_t>(count) * disk->block_size);
        return;
    }
    for (uint32_t index = first; index < first + count; ++index) {
        block_location at = locate_block(disk, index);
        if (at.held != HELD_IN_IMAGE) continue;
        block_span span = held_span(disk, at, index);
        ReadAhead(span.file, span.position, span.length);
    }
}

int read_disk(disk_source* disk, uint64_t position, uint8_t* buffer, uint32_t length) {
    while (length > 0) {
        const uint64_t index = position / disk->block_size;
        const uint32_t within = static_cast<uint32_t>(position % disk->block_size);
        // piece stops at the block's end: at position 1.5 MiB with 1 MiB blocks and 2 MiB asked
        // for, the first piece is 0.5 MiB.
        uint32_t piece = disk->block_size - within;
        if (piece > length) piece = length;
        uint32_t wanted = piece;  // bytes inside the disk
        if (position >= disk->size) wanted = 0;
        else if (disk->size - position < piece) wanted = static_cast<uint32_t>(disk->size - position);
        block_location at = wanted ? locate_block(disk, static_cast<uint32_t>(index))
                                   : block_location{HELD_ZEROS, nullptr, 0};
        if (at.held == HELD_ZEROS) wanted = 0;
        if (wanted > 0) {
            block_span span = held_span(disk, at, static_cast<uint32_t>(index));
            span.position += within;
            span.length = wanted;
            if (!read_span(&span, buffer)) return 0;
        }
        // The part of the piece that was not read, whether unheld or past the disk's end, is
        // zeroed, so the whole length of the buffer is filled.
        ClearMem(buffer + wanted, piece - wanted);
        buffer += piece;
        position += piece;
        length -= piece;
    }
    return 1;
}
