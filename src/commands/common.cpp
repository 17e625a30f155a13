#include "commands/commands.h"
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

bool image_place_refused(const char* name) {
    int32_t place = inspect_place(name);
    if (place == PLACE_NOTHING || place == PLACE_EMPTY || place == PLACE_VDI) return false;
    FPrintf(StdErr, "%s: exists and is not a vdi image; not replaced\n", name);
    return true;
}

bool parse_size(const char* text, int32_t* gib) {
    int32_t used = StrToLong(text, gib);
    if (used == -1) return false;
    const char* unit = text + used;
    return *unit == '\0' || Stricmp(unit, "G") == 0 || Stricmp(unit, "GB") == 0 ||
           Stricmp(unit, "GiB") == 0;
}
