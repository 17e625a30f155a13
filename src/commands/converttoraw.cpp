// converttoraw: an image's disk into a raw file (or device) of exactly
// disk_size bytes; blocks not stored come out as zeros.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/passes.h"
#include "image/raw.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// Opens the image, only to read it: read-only images convert too.
vdi_handle* open_image(const char* name) {
    vdi_guard image(open_vdi(name, MODE_READONLY));
    if (!image.held || !read_header(image.held) ||
        !validate_image(image.held, CHECK_READ_BLOCKS) || !read_block_map(image.held))
        return nullptr;
    return image.take();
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
    vdi_guard image(open_image(argv[2]));
    if (!image.held) return RETURN_FAIL;
    raw_guard raw(create_raw(argv[3], get_header64(image.held, HDR_DISK_SIZE)));
    if (!raw.held) return RETURN_FAIL;
    buffer_guard buffer(alloc_buffer(image.held->block_size));
    disk_source disk;
    disk_of_image(&disk, image.held);
    if (!buffer.held || !copy_disk_to_raw(&disk, image.held->blocks, raw.held, "converting", buffer.held) ||
        !sync_device(raw.held))
        return RETURN_FAIL;
    // Only once the output is closed is it known to be written.
    if (!close_raw(raw.take())) return RETURN_FAIL;
    Printf("conversion finished\n");
    return RETURN_OK;
}
