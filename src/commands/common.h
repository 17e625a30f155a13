// What the command handlers share: refusals, the type word, and the guard
// that releases a handler's files and buffers.
#pragma once

#include "engine/new_output.h"
#include "image/raw.h"
#include "image/vdi.h"
#include "os/os.h"

// Refuses a conversion whose output is its input (any path to the same
// file): opening the output would empty it. True when refused, reported
// with the output's name.
bool same_file_refused(const char* input, const char* output);

// Refuses to make an image at a path that holds anything but an image or an
// empty file (a device, a directory, a document typed by mistake): true
// when refused, reported with the name. Only the first 512 bytes are read.
bool image_path_refused(const char* name);

// Creates a new image for a disk of the given size (in blocks of
// DEFAULT_BLOCK_SIZE, the last one cut) where image_path_refused allows
// it, under the temporary name of `out` (named by name_new_output; a
// device in place): a fresh identity, header and map written, a fixed
// image's data area reserved. Null on failure, reported. The caller puts
// it in place with install_new_output once written, and releases `out`
// while the image is still open.
vdi_handle* create_image(new_output* out, uint64_t size, bool fixed);

// Refuses an output whose temporary name is one of the inputs (however
// named): a leftover of that name is removed before the output is made.
// True when refused, reported with the output's name.
bool temporary_name_refused(const char* input, const new_output* out);

// Refuses an image that other images beside it (its folder, the folder
// above, its Snapshots folder) name as their parent: what the command would
// change (`not_done`: "not resized" and the like) is part of their chain.
// True when refused or when the images beside it could not be listed, both
// reported.
bool dependents_refused(const vdi_handle* handle, const char* not_done);

// A size is a whole number of GiB: a decimal number, optionally followed by
// "G", "GB" or "GiB" in any letter case. Anything else after the number
// ("10T", "1.5", "0x10") is refused rather than read as something else.
bool parse_size(const char* text, int32_t* gib);

// Parses a type word: "fixed" or "dynamic", any letter case. Sets *fixed
// and returns true, or returns false for any other word.
bool parse_image_type(const char* word, bool* fixed);

// Releases what it holds on every way out of a scope: a handler's files
// and buffers. take() hands it over (to be closed by the handler itself
// where closing can fail and must be reported, or returned to a caller).
template <class T, auto release>
struct guard {
    T* held;
    explicit guard(T* value) : held(value) {}
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    ~guard() { release(held); }
    T* take() {
        T* value = held;
        held = nullptr;
        return value;
    }
};
using vdi_guard = guard<vdi_handle, close_vdi>;
using raw_guard = guard<raw_handle, close_raw>;
using buffer_guard = guard<uint8_t, FreeVec>;
