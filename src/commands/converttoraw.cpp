// converttoraw: an image's disk (through its parents, for a snapshot) into
// a raw file (or device) of exactly disk_size bytes; blocks not stored come
// out as zeros.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/chain.h"
#include "engine/passes.h"
#include "image/raw.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// The output must be none of the images of the chain, however named (the
// image the user named was checked before it was opened).
bool output_outside_chain(const image_chain* chain, const char* output) {
    for (uint32_t k = 1; k < chain->levels; ++k)
        if (same_file_refused(chain->images[k]->name, output)) return false;
    return true;
}

// Creates the raw file at the disk's size. Null on failure, reported.
raw_handle* create_raw(const char* name, uint64_t size) {
    // An image named as the output is a mistake: keep it.
    if (inspect_path(name) == PATH_VDI) {
        FPrintf(StdErr, "%s: is a vdi image; not replaced\n", name);
        return nullptr;
    }
    raw_guard raw(open_raw(name, MODE_NEWFILE));
    if (!raw.held) return nullptr;
    if (!ChangeFileSize(raw.held->file, static_cast<int64_t>(size), OFFSET_BEGINNING)) {
        PrintFault(IoErr(), name);
        FPrintf(StdErr, "%s: failed to allocate disk space for raw file\n", name);
        return nullptr;
    }
    return raw.take();
}

// A device is often unplugged right after: its data must be on it before
// we say so. (A character device such as /dev/null has nothing to sync.)
int sync_device(raw_handle* raw) {
    if (!IsBlockDevice(raw->file) || SyncFile(raw->file)) return 1;
    PrintFault(IoErr(), raw->name);
    FPrintf(StdErr, "%s: failed to sync raw file\n", raw->name);
    return 0;
}

}  // namespace

int cmd_converttoraw(int argc, char** argv) {
    if (argc != 4) {
        print_usage();
        return RETURN_FAIL;
    }
    if (same_file_refused(argv[2], argv[3])) return RETURN_FAIL;
    image_chain chain{};
    guard<image_chain, close_chain> held(&chain);
    if (!open_chain(argv[2], &chain) || !output_outside_chain(&chain, argv[3])) return RETURN_FAIL;
    vdi_handle* image = chain.images[0];
    raw_guard raw(create_raw(argv[3], get_header64(image, HDR_DISK_SIZE)));
    if (!raw.held) return RETURN_FAIL;
    buffer_guard buffer(alloc_buffer(image->block_size));
    disk_source disk;
    disk_of_chain(&disk, chain.images, chain.levels);
    if (!buffer.held || !copy_disk_to_raw(&disk, image->blocks, raw.held, "converting", buffer.held) ||
        !sync_device(raw.held))
        return RETURN_FAIL;
    // Only once the output is closed is it known to be written.
    if (!close_raw(raw.take())) return RETURN_FAIL;
    Printf("conversion finished\n");
    return RETURN_OK;
}
