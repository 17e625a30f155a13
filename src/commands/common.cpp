/*
 * Refusals the command handlers make before they write, the type and size words, and the making of
 * a new image. create_image runs its refusals first and only then prepares the temporary output
 * and an identity. It opens the image there and writes its header and map. The image's guard
 * closes it on any failure, and take() hands a complete one to the caller.
 */
#include "commands/common.h"

#include "image/family.h"
#include "image/new_image.h"
#include "image/validate.h"
#include "image/vdi.h"
#include "os/os.h"

bool same_file_refused(const char* input, const char* output) {
    if (!SameFile(input, output)) return false;
    FPrintf(StdErr, "%s: input and output are the same file\n", output);
    return true;
}

bool parse_image_type(const char* word, bool* fixed) {
    if (Stricmp(word, "fixed") == 0) {
        *fixed = true;
        return true;
    }
    if (Stricmp(word, "dynamic") == 0) {
        *fixed = false;
        return true;
    }
    return false;
}

bool image_path_refused(const char* name) {
    int32_t found = inspect_path(name);
    // A missing path, an empty file or an existing image may be replaced; anything else is kept.
    if (found == PATH_NOTHING || found == PATH_EMPTY || found == PATH_VDI) return false;
    FPrintf(StdErr, "%s: exists and is not a vdi image; not replaced\n", name);
    return true;
}

vdi_handle* create_image(new_output* out, uint64_t size, bool fixed) {
    uint8_t uuids[2 * UUID_BYTES];
    if (standard_stream_refused(out->name) || image_path_refused(out->name) || !prepare_new_output(out) ||
        !make_image_identity(out->name, uuids))
        return nullptr;
    vdi_guard image(open_new_image(out));
    if (!image.held) return nullptr;
    // Rounds up: a disk one byte longer than a whole block gets a second block. A fixed image
    // counts all of them allocated, a dynamic one none.
    auto blocks = static_cast<uint32_t>((size + DEFAULT_BLOCK_SIZE - 1) / DEFAULT_BLOCK_SIZE);
    init_new_header(image.held, blocks, fixed ? IMAGE_TYPE_FIXED : IMAGE_TYPE_DYNAMIC, size,
                    fixed ? blocks : 0, uuids);
    if (!write_new_image(image.held, fixed)) return nullptr;
    return image.take();
}

bool temporary_name_refused(const char* input, const new_output* out) {
    if (!SameFile(input, out->temporary)) return false;
    FPrintf(StdErr, "%s: input and output are the same file\n", out->name);
    return true;
}

bool dependents_refused(const vdi_handle* handle, const char* not_done) {
    nearby_images list;
    // Images that cannot be listed count as a refusal: nothing is changed blind.
    if (!list_nearby_images(handle->name, &list)) return true;
    const nearby_image* dependent = find_dependent(&list, handle->header);
    if (dependent)
        FPrintf(StdErr, "%s: other images depend on it (%s); %s\n", handle->name, dependent->path, not_done);
    free_nearby_images(&list);
    return dependent != nullptr;
}

bool parse_size(const char* text, int32_t* gib) {
    // Only the offset used matters: for "10GiB" it is 2, leaving "GiB" as the unit; -1 means no
    // number.
    int32_t used = StrToLong(text, gib);
    if (used == -1) return false;
    const char* unit = text + used;
    return *unit == '\0' || Stricmp(unit, "G") == 0 || Stricmp(unit, "GB") == 0 ||
           Stricmp(unit, "GiB") == 0;
}
