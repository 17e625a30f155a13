// A new image's identity, header and layout, as create and convertfromraw
// write them.
#pragma once

#include <cstdint>

struct vdi_handle;

// A new image's identity: a fresh random creation UUID and modification
// UUID, UUID_BYTES each, in VirtualBox's byte order. Nonzero on success;
// a failure is reported with the image's name.
int make_image_identity(const char* name, uint8_t* uuids);

// Sets up a new image's numbers and header for the given block count,
// type, disk size and identity, with blocks_allocated as given.
void init_new_header(vdi_handle* handle, uint32_t blocks, uint32_t image_type, uint64_t disk_size,
                     uint32_t blocks_allocated, const uint8_t* uuids);

// Gives a new image, whose header init_new_header has filled, its length
// (a fixed image's whole data area, with its disk space reserved), then
// writes the header and a block map: entry i = i for fixed, all BLOCK_FREE
// for dynamic. Nonzero on success; failures are reported here.
int write_new_image(vdi_handle* handle, bool fixed);
