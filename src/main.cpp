#include "cli/cli.h"
#include "os/os.h"

int main(int argc, char** argv) {
    StartUp();
    int rc = imgsmith_main(argc, argv);
    Flush(StdOut);
    // Output that never arrived (a full disk, a closed pipe) is a failure,
    // said once, after the command's work is done.
    if (OutputError() != 0) {
        PrintFault(OutputError(), "imgsmith: failed to write output");
        rc = RETURN_FAIL;
    }
    return rc;
}
