#include "commands/common.h"
#include "image/validate.h"
#include "image/vdi.h"
#include "os/os.h"

bool same_file_refused(const char* input, const char* output) {
    if (!SameFile(input, output)) return false;
    FPrintf(StdErr, "%s: input and output are the same file\n", output);
    return true;
}

bool parse_image_type(const char* word, bool* fixed) {
    if (Stricmp(word, "fixed") == 0) {
        *fixed = true;
        return true;
    }
    if (Stricmp(word, "dynamic") == 0) {
        *fixed = false;
        return true;
    }
    return false;
}

bool image_path_refused(const char* name) {
    int32_t found = inspect_path(name);
    if (found == PATH_NOTHING || found == PATH_EMPTY || found == PATH_VDI) return false;
    FPrintf(StdErr, "%s: exists and is not a vdi image; not replaced\n", name);
    return true;
}
