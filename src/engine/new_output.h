// A new output file, written under a temporary name in the folder of its
// final name and put there only when it is complete and durable: a break,
// a failure or a power cut never leaves at the final name a file that is
// not complete, and never destroys what was there before. Messages name the
// output as the user gave it, never the temporary name.
#pragma once

#include <cstdint>

#include "os/os.h"

struct vdi_handle;

// Ends every temporary name, so that a later run knows its own leftovers.
constexpr const char* NEW_OUTPUT_SUFFIX = ".imgsmith-tmp";

struct new_output {
    const char* name;    // the output as the user gave it
    char* temporary;     // owned: name followed by NEW_OUTPUT_SUFFIX
    char* folder;        // owned: the folder of both names, synced after the rename
    os_file* existing;   // the file at `name`, held locked until it is replaced; or null
    bool owned;          // the temporary file is this run's, to remove unless installed
    bool installed;
};

// Works out the names; nothing is touched. Nonzero on success (a failure,
// no memory, is reported).
int name_new_output(new_output* out, const char* name);
// Locks what lies at the name (an image another program holds is refused:
// it is never replaced while in use), and removes a leftover temporary file
// of an earlier run that no program holds. Nonzero on success; failures are
// reported with the name.
int prepare_new_output(new_output* out);
// Creates the temporary file as a new image, locked, reported as `name`.
vdi_handle* open_new_image(new_output* out);
// Makes the file written so far durable, renames it over the name and
// syncs the folder. Nonzero on success; failures are reported.
int install_new_output(new_output* out, os_file* file);
// Removes the temporary file unless it was installed (call it while the
// file is still open, so that no other run takes it meanwhile), lets go of
// what lay at the name and frees the names. Accepts a zeroed record.
void release_new_output(new_output* out);
