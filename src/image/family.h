// The images that may share a snapshot chain with a given one: the .vdi
// files (any letter case) in its folder, in that folder's parent (where a
// base image lies when the given one sits in its Snapshots folder), and in
// its Snapshots subfolder. Each is known by its header.
#pragma once

#include <cstdint>

#include "image/format.h"

struct nearby_image {
    char* path;                    // owned
    uint8_t header[HEADER_BYTES];  // as on disk
};

struct nearby_images {
    nearby_image* items;  // owned
    uint32_t count;
};

// Lists the VDI images near the image `name`, itself left out (by file
// identity, whatever its path), each file once; files that are not images
// are passed over. Nonzero on success; a failure (a folder or a .vdi file
// that is there but cannot be read, no memory) is reported.
int list_nearby_images(const char* name, nearby_images* list);
void free_nearby_images(nearby_images* list);

// The first image of the list whose parent UUID is the creation UUID in
// `header`: one that depends on that image. Null when none does.
const nearby_image* find_dependent(const nearby_images* list, const uint8_t* header);
