// A new output file, written under a temporary name in the folder of its
// final name and put there only when it is complete and durable: a break,
// a failure or a power cut never leaves at the final name a file that is
// not complete, and never destroys what was there before. Messages name the
// output as the user gave it, never the temporary name. A block device
// (and, for a raw output, a character device or pipe) cannot be renamed
// over: it is written in place.
#pragma once

#include <cstdint>

#include "os/os.h"

struct vdi_handle;
struct raw_handle;

// Ends every temporary name, so that a later run knows its own leftovers.
constexpr const char* NEW_OUTPUT_SUFFIX = ".imgsmith-tmp";

struct new_output {
    const char* name;    // the output as the user gave it
    char* temporary;     // owned: name followed by NEW_OUTPUT_SUFFIX
    char* folder;        // owned: the folder of both names, synced after the rename
    os_file* existing;   // the file at `name`, held locked until it is replaced; or null
    bool owned;          // the temporary file is this run's, to remove unless installed
    bool in_place;       // a device: written where it lies, no temporary file
    bool installed;
};

// Works out the names; nothing is touched. Nonzero on success (a failure,
// no memory, is reported).
int name_new_output(new_output* out, const char* name);
// Refuses a name that is the program's own standard output or input; for a
// device, sets in_place and stops there. Else locks what lies at the name
// (an image another program holds is refused: it is never replaced while
// in use), and removes a leftover temporary file of an earlier run that no
// program holds. Nonzero on success; failures are reported with the name.
int prepare_new_output(new_output* out);
// Creates the temporary file as a new image, locked, reported as `name`
// (in place: opens the device).
vdi_handle* open_new_image(new_output* out);
// The same for a new raw file, empty.
raw_handle* open_new_raw(new_output* out);
// Makes the file written so far durable, renames it over the name and
// syncs the folder (in place: syncs a block device). Nonzero on success;
// failures are reported.
int install_new_output(new_output* out, os_file* file);
// Removes the temporary file unless it was installed (call it while the
// file is still open, so that no other run takes it meanwhile), lets go of
// what lay at the name and frees the names. Accepts a zeroed record.
void release_new_output(new_output* out);
