// check: says what is wrong with an image, judged from its header, its
// block map and the file's length alone (no data block is read, so it takes
// a moment whatever the disk's size), one line per finding, then a summary.
// With --repair it then mends what can be mended without losing a byte the
// guest can read (check_repair.h), and checks again.
#include "commands/check_repair.h"
#include "commands/commands.h"
#include "console/usage.h"
#include "image/findings.h"
#include "image/validate.h"
#include "image/blocks.h"
#include "image/vdi.h"

namespace {

struct verdict {
    uint32_t errors, harmless;
};

int return_code(const verdict* v) { return v->errors ? RETURN_ERROR : v->harmless ? RETURN_WARN : RETURN_OK; }

// Reads the header, the file's length and, where it lies in the file, the
// block map. Nonzero on success; failures are reported.
int load_image(vdi_handle* handle, uint64_t* file_size) {
    if (!read_header(handle) || !validate_image(handle, CHECK_VERSION_1_1)) return 0;
    int64_t size = GetFileSize(handle->file);
    if (size == -1) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    *file_size = static_cast<uint64_t>(size);
    if (!map_is_readable(handle->header, *file_size)) {
        FreeVec(handle->block_map);
        handle->block_map = nullptr;
        return 1;
    }
    return read_block_map(handle);
}

// Prints every finding and the summary line. Nonzero on success.
int report_findings(const vdi_handle* handle, uint64_t file_size, verdict* v) {
    *v = verdict{};
    finding_walk walk;
    if (!start_finding_walk(&walk, handle->header, handle->block_map, file_size)) return 0;
    for (finding f; next_finding(&walk, &f);) {
        print_finding(StdOut, handle->name, &f);
        ++*(finding_is_harmless(f.kind) ? &v->harmless : &v->errors);
    }
    end_finding_walk(&walk);
    if (v->errors == 0 && v->harmless == 0)
        Printf("%s: no problems found\n", handle->name);
    else
        Printf("%s: %lu %s, %lu harmless %s\n", handle->name, v->errors, v->errors == 1 ? "error" : "errors",
               v->harmless, v->harmless == 1 ? "finding" : "findings");
    return 1;
}

// Mends what the plan can mend; true when anything was written. *ok is
// cleared on failure.
bool repair_image(vdi_handle* handle, uint64_t file_size, int* ok) {
    repair_plan plan;
    *ok = plan_repair(handle, file_size, &plan);
    bool work = *ok && repair_has_work(&plan);
    if (work) *ok = run_repair(handle, &plan);
    free_repair_plan(&plan);
    return work;
}

int check_image(vdi_handle* handle, bool repair) {
    uint64_t file_size = 0;
    verdict v;
    if (!load_image(handle, &file_size) || !report_findings(handle, file_size, &v)) return RETURN_FAIL;
    if (!repair || return_code(&v) == RETURN_OK) return return_code(&v);
    int ok = 1;
    if (!repair_image(handle, file_size, &ok)) return ok ? return_code(&v) : RETURN_FAIL;
    if (!ok) return RETURN_FAIL;
    // The verdict is the one on what is now on disk.
    if (!load_image(handle, &file_size) || !report_findings(handle, file_size, &v)) return RETURN_FAIL;
    return return_code(&v);
}

}  // namespace

int cmd_check(int argc, char** argv) {
    bool repair = argc == 4 && Stricmp(argv[3], "--repair") == 0;
    if (argc != 3 && !repair) {
        print_usage();
        return RETURN_FAIL;
    }
    // Only read, unless repairing: then under the lock of a writer.
    vdi_handle* handle = open_vdi(argv[2], repair ? MODE_OLDFILE : MODE_READONLY);
    if (!handle) return RETURN_FAIL;
    int rc = check_image(handle, repair);
    if (!close_vdi(handle)) rc = RETURN_FAIL;
    return rc;
}
