/*
 * Prints the command list and then each command's syntax to standard output; it keeps no state and
 * takes no input.
 */
#include "console/usage.h"

#include "os/os.h"

void print_usage() {
    // Each Printf prints one whole line ending in its own newline, so lines can be added or
    // removed one at a time.
    Printf("Usage: imgsmith <command> <.vdi file> [options]\n");
    Printf("Commands:\n");
    Printf("  create          Create a new .vdi file\n");
    Printf("  info            List information about .vdi file\n");
    Printf("  compact         Compact a dynamic .vdi file\n");
    Printf("  convertfromraw  Convert raw (.hdf) to .vdi file\n");
    Printf("  converttoraw    Convert .vdi to raw (.hdf) file\n");
    Printf("  trim            Release blocks no file system uses, then compact\n");
    Printf("  resize          Change the disk size of a .vdi file\n");
    Printf("  clone           Copy a .vdi file, snapshots merged, with a new identity\n");
    Printf("  setuuid         Give a .vdi file a new identity\n");
    Printf("  check           Check a .vdi file for damage\n");
    // In the syntax lines, angle brackets mark a required argument and square brackets an optional
    // one, with a bar between choices such as fixed|dynamic.
    Printf("Command syntax:\n");
    Printf("  imgsmith create <.vdi file> [fixed|dynamic] <size>\n");
    Printf("  imgsmith info <.vdi file>\n");
    Printf("  imgsmith compact <.vdi file>\n");
    Printf("  imgsmith convertfromraw <.vdi file> <raw file> [fixed|dynamic]\n");
    Printf("  imgsmith converttoraw <.vdi file> <raw file>\n");
    Printf("  imgsmith trim <.vdi file> [--dry-run]\n");
    Printf("  imgsmith resize <.vdi file> <size>\n");
    Printf("  imgsmith clone <.vdi file> <new .vdi file> [fixed|dynamic]\n");
    Printf("  imgsmith setuuid <.vdi file> [uuid]\n");
    Printf("  imgsmith check <.vdi file> [--repair]\n");
}
