// resize: changes the disk size of an image in place. The steps and their
// order, which keep the image whole at every moment, are in
// engine/resize_plan.h.
#include "commands/commands.h"
#include "console/usage.h"
#include "commands/common.h"
#include "engine/disk_source.h"
#include "engine/resize_plan.h"
#include "guest/guest.h"
#include "image/blocks.h"
#include "image/new_image.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

constexpr uint64_t GIB = 1ull << 30;

// A size as text: "N GiB" when it is a whole number of GiB, else "N bytes".
// text holds at least 32 characters.
void format_size(uint64_t bytes, char* text) {
    const bool whole = bytes % GIB == 0;
    FormatDecimal(whole ? bytes / GIB : bytes, text);
    while (*text) ++text;
    Strlcpy(text, whole ? " GiB" : " bytes", 8);
}

// The size word that asks for `target` of a disk now `current` bytes:
// "NG", or "+NG" where only a growth by whole GiB can say it.
void format_size_word(uint64_t target, uint64_t current, char* text) {
    const bool relative = target % GIB != 0 && target > current && (target - current) % GIB == 0;
    if (relative) *text++ = '+';
    const uint64_t size = relative ? target - current : target;
    format_size(size, text);
    if (size % GIB != 0) return;  // not a whole GiB: said in bytes
    while (*text != ' ') ++text;
    Strlcpy(text, "G", 2);
}

// The number of a partition of the guest's disk that ends past new_size
// (0: none), and whether the disk has a GPT, read as trim reads them.
int partition_past_end(vdi_handle* handle, uint64_t new_size, uint32_t* number, bool* gpt) {
    *number = 0;
    *gpt = false;
    auto* table = static_cast<partition_table*>(AllocVecTags(sizeof(partition_table), AVT_ClearWithValue, 0, TAG_END));
    if (!table) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return 0;
    }
    disk_source disk;
    disk_of_image(&disk, handle);
    const int read = read_partition_table(&disk, table);
    if (read) {
        *gpt = table->scheme == TABLE_GPT;
        for (uint32_t k = 0; k < table->count && *number == 0; ++k)
            if (table->parts[k].start + table->parts[k].size > new_size) *number = table->parts[k].number;
    }
    FreeVec(table);
    return read;
}

vdi_handle* open_resizable_image(const char* name) {
    vdi_handle* handle = open_vdi(name, MODE_OLDFILE);
    if (!handle) return nullptr;
    if (read_header(handle) &&
        validate_image(handle, CHECK_READ_BLOCKS)) {
        uint32_t type = get_header32(handle, HDR_IMAGE_TYPE);
        if (type == IMAGE_TYPE_DYNAMIC || type == IMAGE_TYPE_FIXED) {
            // A child records its parent's size: an image others depend on keeps it.
            if (!dependents_refused(handle, "not resized")) return handle;
        } else {
            FPrintf(StdErr, "%s: not a dynamic vdi file\n", handle->name);
        }
    }
    close_vdi(handle);
    return nullptr;
}

int refuse_too_large(const vdi_handle* handle) {
    char most[32];
    format_size(MAX_DISK_BYTES / GIB * GIB, most);
    FPrintf(StdErr, "%s: disk too large (at most %s)\n", handle->name, most);
    return RETURN_FAIL;
}

int grow(vdi_handle* handle, resize_plan* plan, const uint8_t* uuid) {
    if (!read_block_map(handle)) return RETURN_FAIL;
    if (!plan_growth(handle, plan->new_size, plan)) return refuse_too_large(handle);
    uint32_t past = 0;
    bool gpt = false;
    if (!partition_past_end(handle, plan->old_size, &past, &gpt)) return RETURN_FAIL;
    if (!grow_image(handle, plan, uuid)) return RETURN_FAIL;
    if (plan->fixed && plan->shift > 0)
        Printf("Note: the blocks of this fixed image are no longer in disk order; this matters only "
               "to programs that read its data area directly.\n");
    if (gpt)
        Printf("Note: the disk's GPT backup header is now not at the end of the disk; the guest's "
               "partitioning tools move it there (e.g. sgdisk -e).\n");
    return RETURN_OK;
}

int shrink(vdi_handle* handle, resize_plan* plan, const uint8_t* uuid) {
    if (plan->fixed) {
        FPrintf(StdErr, "%s: not a dynamic vdi file\n", handle->name);
        return RETURN_FAIL;
    }
    plan->new_blocks = static_cast<uint32_t>((plan->new_size + handle->block_size - 1) / handle->block_size);
    plan->map_offset = handle->offset_blocks;
    plan->data_offset = handle->offset_data;
    // Only the entries that stay are held; the rest is read a piece at a time.
    handle->blocks = plan->new_blocks;
    if (!read_block_map(handle)) return RETURN_FAIL;
    uint32_t past = 0, with_data = 0;
    bool gpt = false;
    if (!partition_past_end(handle, plan->new_size, &past, &gpt)) return RETURN_FAIL;
    if (past != 0) {
        FPrintf(StdErr, "%s: partition %lu ends past the new end; not resized\n", handle->name, past);
        return RETURN_FAIL;
    }
    if (!count_data_past(handle, plan->old_blocks, &with_data)) return RETURN_FAIL;
    if (with_data != 0) {
        FPrintf(StdErr, "%s: %lu blocks past the new end hold data; not resized\n", handle->name, with_data);
        return RETURN_FAIL;
    }
    return shrink_image(handle, plan, uuid) ? RETURN_OK : RETURN_FAIL;
}

// Resizes to gib GiB, or by gib GiB when relative.
int resize(vdi_handle* handle, int32_t gib, bool relative) {
    resize_plan plan{};
    plan.old_size = get_header64(handle, HDR_DISK_SIZE);
    plan.old_blocks = handle->blocks;
    plan.fixed = get_header32(handle, HDR_IMAGE_TYPE) == IMAGE_TYPE_FIXED;
    plan.new_size = (relative ? plan.old_size : 0) + static_cast<uint64_t>(gib) * GIB;
    if (plan.new_size > MAX_DISK_BYTES) return refuse_too_large(handle);
    char old_text[32], new_text[32];
    const uint64_t interrupted = interrupted_resize_target(handle);
    if (interrupted != 0 && interrupted != plan.new_size) {
        format_size_word(interrupted, plan.old_size, new_text);
        FPrintf(StdErr, "%s: an earlier resize was interrupted; run it again with %s\n", handle->name, new_text);
        return RETURN_FAIL;
    }
    format_size(plan.old_size, old_text);
    format_size(plan.new_size, new_text);
    Printf("Disk size: %s\nNew disk size: %s\n", old_text, new_text);
    if (plan.new_size == plan.old_size) return RETURN_OK;
    uint8_t uuids[2 * UUID_BYTES];
    if (!make_image_identity(handle->name, uuids)) return RETURN_FAIL;
    const uint8_t* uuid = uuids + UUID_BYTES;
    int rc = plan.new_size > plan.old_size ? grow(handle, &plan, uuid) : shrink(handle, &plan, uuid);
    if (rc == RETURN_OK) Printf("resizing finished\n");
    return rc;
}

}  // namespace

int cmd_resize(int argc, char** argv) {
    if (argc != 4) {
        print_usage();
        return RETURN_FAIL;
    }
    // The size: as create takes it, or "+N" to grow by N GiB.
    const char* size_text = argv[3];
    const bool relative = size_text[0] == '+';
    int32_t gib = 0;
    if ((relative && (size_text[1] == '+' || size_text[1] == '-')) ||
        !parse_size(relative ? size_text + 1 : size_text, &gib)) {
        print_usage();
        return RETURN_FAIL;
    }
    if (gib < 0 || (gib == 0 && !relative)) {
        FPrintf(StdErr, "VDI size must be > 0 GiB\n");
        return RETURN_FAIL;
    }
    vdi_handle* handle = open_resizable_image(argv[2]);
    if (!handle) return RETURN_FAIL;
    int rc = resize(handle, gib, relative);
    if (!close_vdi(handle)) rc = RETURN_FAIL;
    return rc;
}
