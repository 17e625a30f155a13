// setuuid: gives an image a new identity, so that a copy made with cp can
// be attached beside its original. Only the header's sector is written,
// once, under the image's lock; every other byte stays.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/usage.h"
#include "image/uuid.h"
#include "image/validate.h"
#include "image/new_image.h"
#include "image/blocks.h"
#include "image/vdi.h"

namespace {

// Refuses an image whose identity others rely on: a snapshot (its
// identity is part of a chain) or a parent of images near it.
bool identity_in_use(vdi_handle* handle) {
    if (is_differencing(handle->header)) {
        FPrintf(StdErr, "%s: differencing image: its identity is part of a snapshot chain\n", handle->name);
        return true;
    }
    return dependents_refused(handle, "not changed");
}

// Writes the new creation UUID (wanted, or a random one when null) and a
// new random modification UUID, and prints the old and new creation UUID.
int set_identity(vdi_handle* handle, const uint8_t* wanted) {
    if (!read_header(handle) || !validate_image(handle, CHECK_VERSION_1_1) || identity_in_use(handle)) return 0;
    uint8_t fresh[2 * UUID_BYTES];
    if (!make_image_identity(handle->name, fresh)) return 0;
    char old_text[UUID_TEXT_BYTES], new_text[UUID_TEXT_BYTES];
    format_uuid(handle->header + HDR_CREATION_UUID, old_text);
    CopyMem(wanted ? wanted : fresh, handle->header + HDR_CREATION_UUID, UUID_BYTES);
    CopyMem(fresh + UUID_BYTES, handle->header + HDR_MODIFICATION_UUID, UUID_BYTES);
    format_uuid(handle->header + HDR_CREATION_UUID, new_text);
    if (!write_header(handle) || !sync_image(handle)) return 0;
    Printf("Old creation UUID: %s\n", old_text);
    Printf("New creation UUID: %s\n", new_text);
    return 1;
}

}  // namespace

int cmd_setuuid(int argc, char** argv) {
    uint8_t wanted[UUID_BYTES];
    if ((argc != 3 && argc != 4) || (argc == 4 && !parse_uuid(argv[3], wanted))) {
        print_usage();
        return RETURN_FAIL;
    }
    if (argc == 4 && uuid_is_zero(wanted)) {
        FPrintf(StdErr, "%s: the all-zero UUID is not a valid identity\n", argv[2]);
        return RETURN_FAIL;
    }
    vdi_handle* handle = open_vdi(argv[2], MODE_OLDFILE);
    if (!handle) return RETURN_FAIL;
    int rc = set_identity(handle, argc == 4 ? wanted : nullptr) ? RETURN_OK : RETURN_FAIL;
    if (!close_vdi(handle)) rc = RETURN_FAIL;
    return rc;
}
