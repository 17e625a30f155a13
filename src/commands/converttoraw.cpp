// converttoraw: an image's disk (through its parents, for a snapshot) into
// a raw file (or device) of exactly disk_size bytes; blocks not stored come
// out as zeros. The output "-" is standard output, written as a stream.
#include "commands/commands.h"
#include "commands/common.h"
#include "console/usage.h"
#include "engine/block_walk.h"
#include "engine/chain.h"
#include "engine/new_output.h"
#include "engine/passes.h"
#include "image/raw.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

// The word that names standard output as the output.
constexpr const char* STREAM_WORD = "-";

bool is_standard_output(const char* name) {
    return Stricmp(name, STREAM_WORD) == 0 || StandardStreamOf(name) == STREAM_OUTPUT;
}

// The output must be none of the images of the chain, however named, nor
// its temporary name (the image the user named was checked before it was
// opened).
bool output_outside_chain(const image_chain* chain, const new_output* out) {
    for (uint32_t k = 1; k < chain->levels; ++k)
        if (same_file_refused(chain->images[k]->name, out->name)) return false;
    for (uint32_t k = 0; k < chain->levels; ++k)
        if (temporary_name_refused(chain->images[k]->name, out)) return false;
    return true;
}

// Creates the raw file, at the disk's size, under the output's temporary
// name (a device: in place). Null on failure, reported.
raw_handle* create_raw(new_output* out, uint64_t size) {
    // An image named as the output is a mistake: keep it.
    if (inspect_path(out->name) == PATH_VDI) {
        FPrintf(StdErr, "%s: is a vdi image; not replaced\n", out->name);
        return nullptr;
    }
    if (!prepare_new_output(out)) return nullptr;
    raw_guard raw(open_new_raw(out));
    if (!raw.held) return nullptr;
    if (!ChangeFileSize(raw.held->file, static_cast<int64_t>(size), OFFSET_BEGINNING)) {
        PrintFault(IoErr(), out->name);
        FPrintf(StdErr, "%s: failed to allocate disk space for raw file\n", out->name);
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

// Puts the written raw file in place: a device is synced, a new file
// renamed over the output's name once durable.
int finish_raw(new_output* out, raw_handle* raw) {
    return out->in_place ? sync_device(raw) : install_new_output(out, raw->file);
}

// Standard output, as a raw output written in order.
raw_handle* open_stream(const char* name) {
    auto* raw = static_cast<raw_handle*>(AllocVecTags(sizeof(raw_handle), AVT_ClearWithValue, 0, TAG_END));
    if (raw) raw->file = OpenStandardOutput();
    if (!raw || !raw->file) {
        FreeVec(raw);
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return nullptr;
    }
    raw->name = name;
    return raw;
}

}  // namespace

bool converttoraw_streams(int argc, char** argv) {
    // The words after the command, less the first end-of-options marker.
    const char* words[3] = {};
    int count = 0;
    bool marker_taken = false;
    for (int i = 2; i < argc; ++i) {
        if (!marker_taken && Stricmp(argv[i], "--") == 0) {
            marker_taken = true;
            continue;
        }
        if (count == 3) return false;
        words[count++] = argv[i];
    }
    return count == 2 && is_standard_output(words[1]);
}

int cmd_converttoraw(int argc, char** argv) {
    if (argc != 4) {
        print_usage();
        return RETURN_FAIL;
    }
    const char* output = argv[3];
    // Standard output takes the disk as a stream: in order, zeros written
    // out, never sought or sized, so that a pipe takes it. The messages go
    // to standard error (the front end saw to that).
    const bool stream = is_standard_output(output);
    if (!stream && (same_file_refused(argv[2], output) || standard_stream_refused(output))) return RETURN_FAIL;
    // Standard output appended to the image it reads.
    if (stream && StandardStreamOf(argv[2]) == STREAM_OUTPUT) {
        FPrintf(StdErr, "%s: input and output are the same file\n", output);
        return RETURN_FAIL;
    }
    image_chain chain{};
    guard<image_chain, close_chain> held(&chain);
    if (!open_chain(argv[2], &chain)) return RETURN_FAIL;
    vdi_handle* image = chain.images[0];
    // The raw file is written under a temporary name and put in place only
    // when complete and durable (see clone). It is removed (when not
    // installed) while it is still open, so that no other run takes it.
    raw_guard raw(nullptr);
    new_output out{};
    guard<new_output, release_new_output> out_held(&out);
    if (stream) {
        raw.held = open_stream(output);
    } else {
        if (!name_new_output(&out, output) || !output_outside_chain(&chain, &out)) return RETURN_FAIL;
        raw.held = create_raw(&out, get_header64(image, HDR_DISK_SIZE));
    }
    if (!raw.held) return RETURN_FAIL;
    buffer_guard buffer(alloc_buffer(image->block_size));
    disk_source disk;
    disk_of_chain(&disk, chain.images, chain.levels);
    if (!stream) WriteBehind(raw.held->file);
    if (!buffer.held || !copy_disk_to_raw(&disk, image->blocks, raw.held, "converting", buffer.held) ||
        (!stream && !finish_raw(&out, raw.held)))
        return RETURN_FAIL;
    // Only once the output is closed is it known to be written.
    if (!close_raw(raw.take())) return RETURN_FAIL;
    Printf("conversion finished\n");
    return RETURN_OK;
}
