// clone: a new standalone image with the disk of an image or of a whole
// snapshot chain, and an identity of its own.
#include "commands/commands.h"
#include "console/progress.h"
#include "console/usage.h"
#include "engine/chain.h"
#include "engine/new_output.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// Copies the disk into the new image, block by block; all-zero blocks are
// not stored (a dynamic image leaves them free, a fixed one's reserved data
// area reads zeros). *allocated receives the count of places in use.
// Nonzero on success; failures and a break are reported.
int copy_disk(disk_source* disk, vdi_handle* image, bool fixed, uint8_t* buffer, uint32_t* allocated) {
    const uint32_t blocks = image->blocks, size = image->block_size;
    // A zero block is written only where the file does not read zeros by itself.
    const bool zeros_free = IsRegularFile(image->file);
    // A block that is one whole block of the source goes from file to file
    // inside the kernel; anything else is read through the chain.
    const bool whole = disk->block_size == size;
    auto holder = [disk](uint32_t index) {
        block_location at = locate_block(disk, index);
        return at.held == HELD_IN_IMAGE ? at.image : nullptr;
    };
    const uint32_t ahead = read_ahead_blocks(size);
    for (uint32_t k = 0; whole && k < ahead && k < blocks; ++k)
        if (vdi_handle* from = holder(k)) prefetch_block(from, k);
    uint32_t next = fixed ? blocks : 0;
    uint32_t i;
    for (i = 0; i < blocks; ++i) {
        display_progress("cloning", i, blocks);
        if (break_requested()) return 0;
        if (whole && i + ahead < blocks)
            if (vdi_handle* from = holder(i + ahead)) prefetch_block(from, i + ahead);
        const uint64_t position = static_cast<uint64_t>(i) * size;
        vdi_handle* from = nullptr;
        bool zero = true, loaded = false;
        if (whole && disk->size - position >= size) {
            from = holder(i);
            if (from && !test_block_zero(from, buffer, i, &zero)) return 0;
        } else {
            if (!read_disk(disk, position, buffer, size)) return 0;
            loaded = true;
            zero = block_is_zero(buffer, size);
        }
        if (zero && (!fixed || zeros_free)) continue;
        if (!fixed) set_map_entry(image->block_map, i, next++);
        if (zero) ClearMem(buffer, size);
        if (from && !loaded ? !copy_block_between(from, image, buffer, i) : !write_block(image, buffer, i))
            return 0;
    }
    display_progress("cloning", i, blocks);
    stop_progress();
    *allocated = next;
    return 1;
}

}  // namespace

int cmd_clone(int argc, char** argv) {
    bool fixed = false, type_given = argc == 5;
    if ((argc != 4 && argc != 5) || (type_given && !parse_image_type(argv[4], &fixed))) {
        print_usage();
        return RETURN_FAIL;
    }
    const char* target = argv[3];
    if (same_file_refused(argv[2], target)) return RETURN_FAIL;
    image_chain chain;
    if (!open_chain(argv[2], &chain)) return RETURN_FAIL;
    int rc = RETURN_FAIL;
    new_output out{};
    vdi_handle* image = nullptr;
    uint8_t* buffer = nullptr;
    uint8_t uuids[2 * UUID_BYTES];
    disk_source disk;
    disk_of_chain(&disk, chain.images, chain.levels);
    const uint64_t block_count = (disk.size + DEFAULT_BLOCK_SIZE - 1) / DEFAULT_BLOCK_SIZE;
    uint32_t allocated = 0;
    // Nothing is written before every refusal has had its say: the target
    // is none of the chain's images (nor its temporary name one of them),
    // and holds nothing but an image or an empty file.
    for (uint32_t k = 1; k < chain.levels; ++k)
        if (same_file_refused(chain.images[k]->name, target)) goto done;
    if (!name_new_output(&out, target)) goto done;
    for (uint32_t k = 0; k < chain.levels; ++k)
        if (SameFile(chain.images[k]->name, out.temporary)) {
            FPrintf(StdErr, "%s: input and output are the same file\n", target);
            goto done;
        }
    if (block_count > MAX_BLOCKS) {
        FPrintf(StdErr, "%s: disk too large for a vdi file\n", argv[2]);
        goto done;
    }
    if (image_place_refused(target) || !prepare_new_output(&out) || !make_image_identity(target, uuids))
        goto done;
    // Without a type word the clone is of the base image's type.
    if (!type_given)
        fixed = get_header32(chain.images[chain.levels - 1], HDR_IMAGE_TYPE) == IMAGE_TYPE_FIXED;
    image = open_new_image(&out);
    if (!image) goto done;
    init_new_header(image, static_cast<uint32_t>(block_count), fixed ? IMAGE_TYPE_FIXED : IMAGE_TYPE_DYNAMIC,
                    disk.size, fixed ? static_cast<uint32_t>(block_count) : 0, uuids);
    if (!write_new_image(image, fixed)) goto done;
    buffer = static_cast<uint8_t*>(AllocVecTagList(image->block_size, nullptr));
    if (!buffer) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        goto done;
    }
    // The data starts on its way to the disk at once: little is left for
    // the sync that makes the clone durable before it takes the name.
    WriteBehind(image->file);
    if (!copy_disk(&disk, image, fixed, buffer, &allocated)) goto done;
    if (!fixed) {
        set_header32(image, HDR_BLOCKS_ALLOCATED, allocated);
        if (!write_header(image) || !write_block_map(image)) goto done;
    }
    if (!install_new_output(&out, image->file)) goto done;
    {
        int closed = close_vdi(image);
        image = nullptr;
        if (!closed) goto done;
    }
    Printf("cloning finished\n");
    rc = RETURN_OK;
done:
    // The temporary file is removed while this run still holds it.
    release_new_output(&out);
    close_vdi(image);
    FreeVec(buffer);
    close_chain(&chain);
    return rc;
}
