// A snapshot chain opened for reading: an image and, when it is a
// differencing image, its parent, its parent's parent and so on down to an
// image without a parent, each found beside the one before it by its UUID.
#pragma once

#include <cstdint>

#include "engine/disk_source.h"

struct vdi_handle;

struct image_chain {
    uint32_t levels;                         // images held, child first
    vdi_handle* images[MAX_CHAIN_LEVELS];    // owned, opened read-only
    char* paths[MAX_CHAIN_LEVELS];           // owned names of the parents (images[k]->name); null for the child
};

// Opens the image `name` read-only with its header checked and its map
// read, then each parent in turn. Nonzero on success. Each refusal (no
// parent found, two candidates, a parent changed since the snapshot, a
// loop, more than 256 parents, another block size) and each failure is
// reported once, naming the image concerned; the chain is then closed.
int open_chain(const char* name, image_chain* chain);
// Accepts a chain that was never opened or failed to open.
void close_chain(image_chain* chain);
