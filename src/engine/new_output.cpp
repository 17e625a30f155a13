#include "engine/new_output.h"

#include <cstring>

#include "image/raw.h"
#include "image/validate.h"
#include "image/vdi.h"

namespace {

char* copy_text(const char* text, uint32_t length) {
    auto* copy = static_cast<char*>(AllocVecTagList(length + 1, nullptr));
    if (!copy) return nullptr;
    CopyMem(text, copy, length);
    copy[length] = '\0';
    return copy;
}

// Opens the file at `path` for writing and locks it; null when it cannot be
// had, another program holding it included (reported as `name`).
os_file* open_locked(const char* path, const char* name) {
    os_file* file = Open(path, MODE_OLDFILE);
    if (!file) {
        PrintFault(IoErr(), name);
        return nullptr;
    }
    if (!LockFile(file)) {
        if (IoErr() == ERROR_OBJECT_IN_USE)
            FPrintf(StdErr, "%s: image is in use by another program\n", name);
        else
            PrintFault(IoErr(), name);
        Close(file);
        return nullptr;
    }
    return file;
}

}  // namespace

int name_new_output(new_output* out, const char* name) {
    *out = new_output{};
    out->name = name;
    const auto length = static_cast<uint32_t>(std::strlen(name));
    const auto suffix = static_cast<uint32_t>(std::strlen(NEW_OUTPUT_SUFFIX));
    const char* slash = std::strrchr(name, '/');
    out->temporary = static_cast<char*>(AllocVecTagList(length + suffix + 1, nullptr));
    if (!slash) out->folder = copy_text(".", 1);
    else if (slash == name) out->folder = copy_text("/", 1);
    else out->folder = copy_text(name, static_cast<uint32_t>(slash - name));
    if (!out->temporary || !out->folder) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        release_new_output(out);
        return 0;
    }
    CopyMem(name, out->temporary, length);
    CopyMem(NEW_OUTPUT_SUFFIX, out->temporary + length, suffix + 1);
    return 1;
}

int prepare_new_output(new_output* out) {
    if (standard_stream_refused(out->name)) return 0;
    const int32_t kind = FileKind(out->name);
    if (kind == KIND_BLOCK || kind == KIND_OTHER) {
        out->in_place = true;
        return 1;
    }
    if (kind == KIND_REGULAR) {
        out->existing = open_locked(out->name, out->name);
        if (!out->existing) return 0;
    }
    // A leftover of a stopped run: removed unless a run still writes it.
    os_file* leftover = nullptr;
    if (FileKind(out->temporary) == KIND_REGULAR) {
        leftover = open_locked(out->temporary, out->name);
        if (!leftover) return 0;
    }
    int removed = DeleteFile(out->temporary);
    if (!removed) PrintFault(IoErr(), out->name);
    Close(leftover);
    return removed;
}

vdi_handle* open_new_image(new_output* out) {
    if (out->in_place) return open_vdi(out->name, MODE_NEWFILE);
    vdi_handle* image = open_vdi_as(out->temporary, out->name, MODE_NEWFILE);
    // A file this run made and then could not take is its own to remove;
    // one that another run holds is not.
    out->owned = image != nullptr || IoErr() != ERROR_OBJECT_IN_USE;
    return image;
}

raw_handle* open_new_raw(new_output* out) {
    if (out->in_place) return open_raw(out->name, MODE_NEWFILE);
    raw_handle* raw = open_raw_as(out->temporary, out->name, MODE_READWRITE);
    if (!raw) {
        out->owned = true;
        return nullptr;
    }
    // Emptied only once locked: a file another run writes is left alone.
    if (!LockFile(raw->file)) {
        const int32_t error = IoErr();
        out->owned = error != ERROR_OBJECT_IN_USE;
        if (out->owned) PrintFault(error, out->name);
        else FPrintf(StdErr, "%s: is in use by another program\n", out->name);
        close_raw(raw);
        return nullptr;
    }
    out->owned = true;
    if (!ChangeFileSize(raw->file, 0, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), out->name);
        close_raw(raw);
        return nullptr;
    }
    return raw;
}

int install_new_output(new_output* out, os_file* file) {
    if (out->in_place) {
        // A device is often unplugged right after: its data must be on it
        // before we say so. (A character device has nothing to sync.)
        if (!IsBlockDevice(file) || SyncFile(file)) return 1;
        PrintFault(IoErr(), out->name);
        return 0;
    }
    if (!SyncFile(file) || !RenameFile(out->temporary, out->name)) {
        PrintFault(IoErr(), out->name);
        return 0;
    }
    out->installed = true;
    if (!SyncFolder(out->folder)) {
        PrintFault(IoErr(), out->name);
        return 0;
    }
    return 1;
}

void release_new_output(new_output* out) {
    if (out->owned && !out->installed) DeleteFile(out->temporary);
    Close(out->existing);
    FreeVec(out->temporary);
    FreeVec(out->folder);
    *out = new_output{};
}
