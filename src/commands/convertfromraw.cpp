// convertfromraw: a raw disk file (or device) into a new image, fixed or
// dynamic; a dynamic image stores only the blocks that are not all zero,
// packed in ascending order of their disk block.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/new_output.h"
#include "engine/passes.h"
#include "image/raw.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// The image's type from the words: fixed unless a type word says otherwise.
bool parse_words(int argc, char** argv, bool* fixed) {
    *fixed = true;
    if (argc == 5) return parse_image_type(argv[4], fixed);
    return argc == 4;
}

// A raw input must be a disk's bytes: a regular file or a block device that
// is not itself an image (as when the two names are swapped).
bool raw_input_refused(const char* name) {
    switch (inspect_path(name)) {
        case PATH_OTHER:
            FPrintf(StdErr, "%s: not a regular file or block device\n", name);
            return true;
        case PATH_VDI:
            FPrintf(StdErr, "%s: is a vdi image, not a raw disk file\n", name);
            return true;
        default:
            return false;  // a missing file is reported when it is opened
    }
}

// The raw disk's size, when an image can hold it.
int measure_raw(const raw_handle* raw, uint64_t* size) {
    int64_t length = GetFileSize(raw->file);
    if (length == -1) {
        PrintFault(IoErr(), raw->name);
        return 0;
    }
    *size = static_cast<uint64_t>(length);
    if ((*size + DEFAULT_BLOCK_SIZE - 1) / DEFAULT_BLOCK_SIZE <= MAX_BLOCKS) return 1;
    FPrintf(StdErr, "%s: disk too large (at most %s)\n", raw->name, MAX_DISK_SIZE_TEXT);
    return 0;
}

}  // namespace

int cmd_convertfromraw(int argc, char** argv) {
    bool fixed;
    if (!parse_words(argc, argv, &fixed)) {
        print_usage();
        return RETURN_FAIL;
    }
    // Nothing is opened for writing before every refusal has had its say:
    // the same file, then the raw input, then what lies at the image's name.
    if (same_file_refused(argv[3], argv[2]) || raw_input_refused(argv[3])) return RETURN_FAIL;
    // The raw file is opened first, so a missing one creates nothing, and
    // read-only, so dumps on read-only media convert.
    raw_guard raw(open_raw(argv[3], MODE_READONLY));
    uint64_t size;
    if (!raw.held || !measure_raw(raw.held, &size)) return RETURN_FAIL;
    // Written under a temporary name and put in place only when complete
    // and durable (see clone).
    vdi_guard image(nullptr);
    new_output out{};
    guard<new_output, release_new_output> out_held(&out);
    if (!name_new_output(&out, argv[2]) || temporary_name_refused(argv[3], &out)) return RETURN_FAIL;
    image.held = create_image(&out, size, fixed);
    if (!image.held) return RETURN_FAIL;
    buffer_guard buffer(alloc_buffer(image.held->block_size));
    disk_source disk;
    disk_of_raw(&disk, raw.held, size);
    WriteBehind(image.held->file);
    if (!buffer.held || !copy_disk_to_image(&disk, image.held, "converting", buffer.held) ||
        !install_new_output(&out, image.held->file))
        return RETURN_FAIL;
    // Only once the image is closed is it known to be written.
    if (!close_vdi(image.take())) return RETURN_FAIL;
    Printf("conversion finished\n");
    return RETURN_OK;
}
