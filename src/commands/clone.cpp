// clone: a new standalone image with the disk of an image or of a whole
// snapshot chain, and an identity of its own. It is written under a
// temporary name beside its own and takes its name only once complete and
// durable.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/chain.h"
#include "engine/new_output.h"
#include "engine/passes.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// The target must be none of the chain's images, however named, and its
// temporary name none of them either. True when it is refused (reported).
bool target_in_chain(const image_chain* chain, const new_output* out) {
    for (uint32_t k = 1; k < chain->levels; ++k)
        if (same_file_refused(chain->images[k]->name, out->name)) return true;
    for (uint32_t k = 0; k < chain->levels; ++k)
        if (temporary_name_refused(chain->images[k]->name, out)) return true;
    return false;
}

}  // namespace

int cmd_clone(int argc, char** argv) {
    bool fixed = false, type_given = argc == 5;
    if ((argc != 4 && argc != 5) || (type_given && !parse_image_type(argv[4], &fixed))) {
        print_usage();
        return RETURN_FAIL;
    }
    if (same_file_refused(argv[2], argv[3])) return RETURN_FAIL;
    image_chain chain{};
    guard<image_chain, close_chain> chain_held(&chain);
    if (!open_chain(argv[2], &chain)) return RETURN_FAIL;
    // Without a type word the clone is of the base image's type.
    if (!type_given) fixed = get_header32(chain.images[chain.levels - 1], HDR_IMAGE_TYPE) == IMAGE_TYPE_FIXED;
    disk_source disk;
    disk_of_chain(&disk, chain.images, chain.levels);
    // The temporary file is removed (when not installed) while the new
    // image is still open, so that no other run takes it meanwhile.
    vdi_guard image(nullptr);
    new_output out{};
    guard<new_output, release_new_output> out_held(&out);
    if (!name_new_output(&out, argv[3]) || target_in_chain(&chain, &out)) return RETURN_FAIL;
    image.held = create_image(&out, disk.size, fixed);
    if (!image.held) return RETURN_FAIL;
    buffer_guard buffer(alloc_buffer(image.held->block_size));
    // The data starts on its way to the disk at once: little is left for
    // the sync that makes the clone durable before it takes the name.
    WriteBehind(image.held->file);
    if (!buffer.held || !copy_disk_to_image(&disk, image.held, "cloning", buffer.held) ||
        !install_new_output(&out, image.held->file))
        return RETURN_FAIL;
    if (!close_vdi(image.take())) return RETURN_FAIL;
    Printf("cloning finished\n");
    return RETURN_OK;
}
