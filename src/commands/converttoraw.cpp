#include "console/usage.h"
#include "commands/commands.h"
#include "console/progress.h"
#include "engine/chain.h"
#include "image/raw.h"
#include "image/validate.h"
#include "image/vdi.h"

int cmd_converttoraw(int argc, char** argv) {
    if (argc != 4) {
        print_usage();
        return RETURN_FAIL;
    }
    if (same_file_refused(argv[2], argv[3])) return RETURN_FAIL;
    int rc = RETURN_FAIL;
    raw_handle* raw = nullptr;
    uint8_t* buffer = nullptr;
    // The image, and the parents of a differencing image, are only read:
    // read-only images convert too.
    image_chain chain;
    if (!open_chain(argv[2], &chain)) return RETURN_FAIL;
    vdi_handle* handle = chain.images[0];
    disk_source disk;
    disk_of_chain(&disk, chain.images, chain.levels);
    for (uint32_t k = 1; k < chain.levels; ++k)
        if (same_file_refused(chain.images[k]->name, argv[3])) goto done;
    // An image named as the output is a mistake: keep it.
    if (inspect_place(argv[3]) == PLACE_VDI) {
        FPrintf(StdErr, "%s: is a vdi image; not replaced\n", argv[3]);
        goto done;
    }
    raw = open_raw(argv[3], MODE_NEWFILE);
    if (!raw) goto done;
    {
        uint64_t disk_size = get_header64(handle, HDR_DISK_SIZE);
        if (!ChangeFileSize(raw->file, static_cast<int64_t>(disk_size), OFFSET_BEGINNING)) {
            PrintFault(IoErr(), raw->name);
            FPrintf(StdErr, "%s: failed to allocate disk space for raw file\n", raw->name);
            goto done;
        }
        buffer = static_cast<uint8_t*>(AllocVecTagList(handle->block_size, nullptr));
        if (!buffer) {
            PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
            goto done;
        }
        // A new regular file reads zeros wherever nothing was written, so
        // zero blocks are left as holes; a device keeps its old content and
        // gets every block.
        bool zeros_free = IsRegularFile(raw->file);
        uint64_t remaining = disk_size;
        uint32_t chunk = handle->block_size;
        int64_t position = 0;
        const uint32_t ahead = read_ahead_blocks(handle->block_size);
        // Each block is read from the image of the chain that holds it.
        auto holder = [&disk](uint32_t index) {
            block_location at = locate_block(&disk, index);
            return at.held == HELD_IN_IMAGE ? at.image : nullptr;
        };
        for (uint32_t k = 0; k < ahead && k < handle->blocks; ++k)
            if (vdi_handle* image = holder(k)) prefetch_block(image, k);
        uint32_t i;
        for (i = 0; i < handle->blocks; ++i) {
            display_progress("converting", i, handle->blocks);
            if (break_requested()) goto done;
            if (i + ahead < handle->blocks)
                if (vdi_handle* image = holder(i + ahead)) prefetch_block(image, i + ahead);
            vdi_handle* image = holder(i);
            if (remaining < chunk) chunk = static_cast<uint32_t>(remaining);
            if (image) {
                // Stored data goes from file to file inside the kernel; in a
                // regular output an all-zero block stays a hole.
                bool zero = false;
                if (zeros_free && !test_block_zero(image, buffer, i, &zero)) goto done;
                if (!zero && !copy_block_out(image, buffer, i, raw, position, chunk)) goto done;
            } else if (!zeros_free && chunk > 0) {
                ClearMem(buffer, chunk);
                if (!write_raw_block(raw, buffer, position, chunk, i)) goto done;
            }
            position += chunk;
            remaining -= chunk;
        }
        display_progress("converting", i, handle->blocks);
        stop_progress();
        // A device is often unplugged right after: its data must be on it
        // before we say so. (A character device such as /dev/null has
        // nothing to sync.)
        if (IsBlockDevice(raw->file) && !SyncFile(raw->file)) {
            PrintFault(IoErr(), raw->name);
            FPrintf(StdErr, "%s: failed to sync raw file\n", raw->name);
            goto done;
        }
        // Only once the output is closed is it known to be written.
        int closed = close_raw(raw);
        raw = nullptr;
        if (!closed) goto done;
        Printf("conversion finished\n");
        rc = RETURN_OK;
    }
done:
    FreeVec(buffer);
    close_chain(&chain);
    close_raw(raw);
    return rc;
}
