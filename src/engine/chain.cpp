#include "engine/chain.h"

#include <cstring>

#include "image/family.h"
#include "image/uuid.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// Opens one image of the chain read-only, checked as every reader of blocks
// checks it, with its map. Added to the chain on success.
bool open_level(image_chain* chain, const char* name) {
    vdi_handle* image = open_vdi(name, MODE_READONLY);
    if (!image) return false;
    chain->images[chain->levels++] = image;
    return read_header(image) && validate_image(image, CHECK_READ_BLOCKS & ~CHECK_NO_PARENT) && read_block_map(image);
}

// A copy of a path in new memory; null (reported) when out of memory.
char* copy_path(const char* path) {
    const auto length = static_cast<uint32_t>(std::strlen(path) + 1);
    auto* copy = static_cast<char*>(AllocVecTagList(length, nullptr));
    if (!copy) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return nullptr;
    }
    Strlcpy(copy, path, length);
    return copy;
}

const uint8_t* header_of(const image_chain* chain, uint32_t level) { return chain->images[level]->header; }

// A chain may take the parent of its last image when that parent is not
// in it already (a loop) and the chain is not at its most levels.
bool parent_may_join(const image_chain* chain, const uint8_t* wanted) {
    const uint32_t level = chain->levels - 1;
    for (uint32_t k = 0; k <= level && !uuid_is_zero(wanted); ++k) {
        if (uuids_equal(header_of(chain, k) + HDR_CREATION_UUID, wanted)) {
            FPrintf(StdErr, "%s: its snapshot chain loops back to %s\n", chain->images[level]->name,
                    chain->images[k]->name);
            return false;
        }
    }
    if (chain->levels == MAX_CHAIN_LEVELS) {
        FPrintf(StdErr, "%s: its snapshot chain is more than %lu images deep\n", chain->images[0]->name,
                MAX_CHAIN_LEVELS - 1);
        return false;
    }
    return true;
}

// The path of the one image beside the child whose creation UUID is
// wanted, in new memory; null (reported) when none or several are.
char* find_parent_path(const vdi_handle* child, const uint8_t* wanted) {
    nearby_images list;
    if (!list_nearby_images(child->name, &list)) return nullptr;
    const nearby_image* found[2] = {nullptr, nullptr};
    uint32_t count = 0;
    for (uint32_t k = 0; k < list.count && !uuid_is_zero(wanted); ++k) {
        if (!uuids_equal(list.items[k].header + HDR_CREATION_UUID, wanted)) continue;
        if (count < 2) found[count] = &list.items[k];
        ++count;
    }
    char* path = nullptr;
    if (count == 0) {
        char text[UUID_TEXT_BYTES];
        format_uuid(wanted, text);
        FPrintf(StdErr, "%s: parent image {%s} not found beside it\n", child->name, text);
    } else if (count > 1) {
        FPrintf(StdErr, "%s: two images claim to be its parent: %s and %s\n", child->name, found[0]->path,
                found[1]->path);
    } else {
        path = copy_path(found[0]->path);
    }
    free_nearby_images(&list);
    return path;
}

// The parent as opened is the one the child was made from, judged by the
// header as it is now, not as it was when listed.
bool parent_matches(const vdi_handle* child, const vdi_handle* parent) {
    const uint8_t* recorded = child->header + HDR_PARENT_MODIFICATION_UUID;
    if (!uuids_equal(parent->header + HDR_CREATION_UUID, child->header + HDR_PARENT_UUID) ||
        (!uuid_is_zero(recorded) && !uuids_equal(parent->header + HDR_MODIFICATION_UUID, recorded))) {
        FPrintf(StdErr, "%s: its parent %s has changed since the snapshot was taken\n", child->name,
                parent->name);
        return false;
    }
    if (parent->block_size != child->block_size) {
        FPrintf(StdErr, "%s: its parent %s has another block size\n", child->name, parent->name);
        return false;
    }
    return true;
}

// Finds, checks and opens the parent of the last image of the chain.
bool open_parent(image_chain* chain) {
    const uint32_t level = chain->levels - 1;
    const vdi_handle* child = chain->images[level];
    const uint8_t* wanted = child->header + HDR_PARENT_UUID;
    if (!parent_may_join(chain, wanted)) return false;
    chain->paths[level + 1] = find_parent_path(child, wanted);
    return chain->paths[level + 1] && open_level(chain, chain->paths[level + 1]) &&
           parent_matches(child, chain->images[level + 1]);
}

}  // namespace

int open_chain(const char* name, image_chain* chain) {
    *chain = image_chain{};
    bool ok = open_level(chain, name);
    while (ok && is_differencing(header_of(chain, chain->levels - 1))) ok = open_parent(chain);
    if (ok) return 1;
    close_chain(chain);
    return 0;
}

void close_chain(image_chain* chain) {
    for (uint32_t k = 0; k < chain->levels; ++k) close_vdi(chain->images[k]);
    for (uint32_t k = 0; k < MAX_CHAIN_LEVELS; ++k) FreeVec(chain->paths[k]);
    *chain = image_chain{};
}
