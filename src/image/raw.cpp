/*
 * Opens, closes and describes raw disk files: open_raw uses its name as the path, the handle pairs
 * the name with the open file, and raw_span hands both to block code with a position.
 */
#include "image/raw.h"

raw_handle* open_raw(const char* name, int32_t mode) { return open_raw_as(name, name, mode); }

raw_handle* open_raw_as(const char* path, const char* name, int32_t mode) {
    auto* handle =
        static_cast<raw_handle*>(AllocVecTags(sizeof(raw_handle), AVT_ClearWithValue, 0, TAG_END));
    if (!handle) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return nullptr;
    }
    handle->name = name;
    handle->file = Open(path, mode);
    if (!handle->file) {
        PrintFault(IoErr(), name);
        // The handle is freed here, so a null return leaves the caller nothing to close.
        FreeVec(handle);
        return nullptr;
    }
    return handle;
}

int close_raw(raw_handle* handle) {
    if (!handle) return 1;
    int closed = Close(handle->file);
    if (!closed) PrintFault(IoErr(), handle->name);
    // Freed even when closing failed, so the handle must not be used again.
    FreeVec(handle);
    return closed;
}

block_span raw_span(const raw_handle* handle, int64_t position, uint32_t length, uint32_t index) {
    return {handle->file, handle->name, position, length, index};
}
