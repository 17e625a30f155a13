#include "console/usage.h"

#include "os/os.h"

void print_usage() {
    Printf("Usage: imgsmith <command> <.vdi file> [options]\n");
    Printf("Commands:\n");
    Printf("  create          Create a new .vdi file\n");
    Printf("  info            List information about .vdi file\n");
    Printf("  compact         Compact a dynamic .vdi file\n");
    Printf("  convertfromraw  Convert raw (.hdf) to .vdi file\n");
    Printf("  converttoraw    Convert .vdi to raw (.hdf) file\n");
    Printf("  resize          Change the disk size of a .vdi file\n");
    Printf("Command syntax:\n");
    Printf("  imgsmith create <.vdi file> [fixed|dynamic] <size>\n");
    Printf("  imgsmith info <.vdi file>\n");
    Printf("  imgsmith compact <.vdi file>\n");
    Printf("  imgsmith convertfromraw <.vdi file> <raw file> [fixed|dynamic]\n");
    Printf("  imgsmith converttoraw <.vdi file> <raw file>\n");
    Printf("  imgsmith resize <.vdi file> <size>\n");
}
