#include "image/raw.h"

#include "image/vdi.h"

raw_handle* open_raw(const char* name, int32_t mode) {
    auto* handle =
        static_cast<raw_handle*>(AllocVecTags(sizeof(raw_handle), AVT_ClearWithValue, 0, TAG_END));
    if (!handle) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return nullptr;
    }
    handle->name = name;
    handle->file = Open(name, mode);
    if (!handle->file) {
        PrintFault(IoErr(), name);
        FreeVec(handle);
        return nullptr;
    }
    return handle;
}

int close_raw(raw_handle* handle) {
    if (!handle) return 1;
    int closed = Close(handle->file);
    if (!closed) PrintFault(IoErr(), handle->name);
    FreeVec(handle);
    return closed;
}

int read_raw_block(const raw_handle* handle, uint8_t* buffer, int64_t position, uint32_t length,
                   uint32_t index) {
    int64_t count = -1;
    if (ChangeFilePosition(handle->file, position, OFFSET_BEGINNING)) count = Read(handle->file, buffer, length);
    return count == length ? 1 : report_read_failure(handle->name, index, count == -1);
}

int write_raw_block(const raw_handle* handle, const uint8_t* buffer, int64_t position, uint32_t length,
                    uint32_t index) {
    if (!ChangeFilePosition(handle->file, position, OFFSET_BEGINNING) || Write(handle->file, buffer, length) != length)
        return report_write_failure(handle->name, index);
    return 1;
}
