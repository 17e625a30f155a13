#include "console/usage.h"
#include "commands/commands.h"
#include "console/progress.h"
#include "image/raw.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// A raw input must be a disk's bytes: a regular file or a block device that
// is not itself an image (as when the two names are swapped).
bool raw_input_refused(const char* name) {
    switch (inspect_place(name)) {
        case PLACE_OTHER:
            FPrintf(StdErr, "%s: not a regular file or block device\n", name);
            return true;
        case PLACE_VDI:
            FPrintf(StdErr, "%s: is a vdi image, not a raw disk file\n", name);
            return true;
        default:
            return false;  // a missing file is reported when it is opened
    }
}

}  // namespace

int cmd_convertfromraw(int argc, char** argv) {
    bool fixed = true;
    if (argc == 5) {
        if (!parse_image_type(argv[4], &fixed)) {
            print_usage();
            return RETURN_FAIL;
        }
    } else if (argc != 4) {
        print_usage();
        return RETURN_FAIL;
    }
    // Nothing is opened for writing before every refusal has had its say:
    // the same file, then the raw input, then what lies at the image's name.
    if (same_file_refused(argv[3], argv[2]) || raw_input_refused(argv[3])) return RETURN_FAIL;
    int rc = RETURN_FAIL;
    vdi_handle* handle = nullptr;
    uint8_t* buffer = nullptr;
    uint8_t uuids[2 * UUID_BYTES];
    // The raw file is opened first, so a missing one creates nothing, and
    // read-only, so dumps on read-only media convert.
    raw_handle* raw = open_raw(argv[3], MODE_READONLY);
    if (!raw) return RETURN_FAIL;
    {
        int64_t raw_size = GetFileSize(raw->file);
        if (raw_size == -1) {
            PrintFault(IoErr(), raw->name);
            goto done;
        }
        uint64_t block_count =
            (static_cast<uint64_t>(raw_size) + DEFAULT_BLOCK_SIZE - 1) / DEFAULT_BLOCK_SIZE;
        if (block_count > MAX_BLOCKS) {
            FPrintf(StdErr, "%s: disk too large (at most %s)\n", raw->name, MAX_DISK_SIZE_TEXT);
            goto done;
        }
        if (image_place_refused(argv[2]) || !make_image_identity(argv[2], uuids)) goto done;
        handle = open_vdi(argv[2], MODE_NEWFILE);
        if (!handle) goto done;

        auto blocks = static_cast<uint32_t>(block_count);
        uint32_t next_data_block = fixed ? blocks : 0;
        init_new_header(handle, blocks, fixed ? IMAGE_TYPE_FIXED : IMAGE_TYPE_DYNAMIC,
                        static_cast<uint64_t>(raw_size), next_data_block, uuids);
        if (!write_new_image(handle, fixed)) goto done;

        buffer = static_cast<uint8_t*>(AllocVecTagList(handle->block_size, nullptr));
        if (!buffer) {
            PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
            goto done;
        }
        // A fixed image's data area reads zeros until written, so its zero
        // blocks are left as they are.
        bool zeros_free = IsRegularFile(handle->file);
        uint64_t remaining = static_cast<uint64_t>(raw_size);
        uint32_t chunk = handle->block_size;
        int64_t position = 0;
        const uint32_t ahead = read_ahead_blocks(handle->block_size);
        ReadAhead(raw->file, 0, static_cast<int64_t>(ahead) * handle->block_size);
        uint32_t i;
        for (i = 0; i < blocks; ++i) {
            display_progress("converting", i, blocks);
            if (break_requested()) goto done;
            ReadAhead(raw->file, position + static_cast<int64_t>(ahead) * handle->block_size, handle->block_size);
            if (remaining < handle->block_size) chunk = static_cast<uint32_t>(remaining);
            // Tested for zeros through a mapping where the raw file allows
            // it (the holes of a sparse input without a look), else read
            // into the buffer.
            bool loaded = false;
            int32_t all_zero = 0;
            int64_t count = TestZero(raw->file, position, chunk, &all_zero);
            if (count == -2) {
                if (!read_raw_block(raw, buffer, position, chunk, i)) goto done;
                loaded = true;
                all_zero = block_is_zero(buffer, chunk);
            } else if (count != chunk) {
                report_read_failure(raw->name, i, count == -1);
                goto done;
            }
            bool zero = all_zero != 0;
            // A zero block is stored only in a fixed image whose data area
            // does not read zeros by itself; a dynamic one stays BLOCK_FREE.
            bool store = !zero || (fixed && !zeros_free);
            if (store) {
                if (!fixed) set_map_entry(handle->block_map, i, next_data_block);
                if (!zero && !loaded && chunk == handle->block_size) {
                    // A whole block goes from file to file inside the kernel.
                    if (!copy_block_in(handle, buffer, i, raw, position)) goto done;
                } else {
                    if (zero) ClearMem(buffer, handle->block_size);
                    else if (!loaded && !read_raw_block(raw, buffer, position, chunk, i)) goto done;
                    if (chunk < handle->block_size) ClearMem(buffer + chunk, handle->block_size - chunk);
                    if (!write_block(handle, buffer, i)) goto done;
                }
                if (!fixed) ++next_data_block;
            }
            position += chunk;
            remaining -= chunk;
        }
        display_progress("converting", i, blocks);
        stop_progress();
        if (!fixed) {
            set_header32(handle, HDR_BLOCKS_ALLOCATED, next_data_block);
            if (!write_header(handle) || !write_block_map(handle)) goto done;
        }
        // Only once the image is closed is it known to be written.
        int closed = close_vdi(handle);
        handle = nullptr;
        if (!closed) goto done;
        Printf("conversion finished\n");
        rc = RETURN_OK;
    }
done:
    FreeVec(buffer);
    close_vdi(handle);
    close_raw(raw);
    return rc;
}
