#include "image/vdi.h"
#include "image/validate.h"

namespace {

// An image is a file or a device: a FIFO, a socket, a folder or a character
// device is refused before it is opened (a FIFO would wait for a writer),
// and again once open, in case one was put in its place meanwhile.
int refuse_other_kind(const char* name) {
    FPrintf(StdErr, "%s: not a regular file or block device\n", name);
    return 0;
}

// Zero when closing the file failed: what was written may not have reached
// it (reported with the file's name).
int release(vdi_handle* handle) {
    int closed = Close(handle->file);
    if (!closed) PrintFault(IoErr(), handle->name);
    FreeVec(handle->block_map);
    FreeVec(handle->header);
    FreeVec(handle);
    return closed;
}

// One writer at a time, and no writer while anyone reads: a writer locks the
// whole image, a reader takes readers' locks, for as long as it stays open.
// A new image is emptied only once the lock is held.
int take_image(vdi_handle* handle, int32_t mode) {
    if (!IsRegularFile(handle->file) && !IsBlockDevice(handle->file)) return refuse_other_kind(handle->name);
    if (!(mode == MODE_READONLY ? LockFileShared(handle->file) : LockFile(handle->file))) {
        if (IoErr() == ERROR_OBJECT_IN_USE)
            FPrintf(StdErr, "%s: image is in use by another program\n", handle->name);
        else
            PrintFault(IoErr(), handle->name);
        return 0;
    }
    // A file that is empty already (a new one) is left alone: cutting it to
    // 0 would make ext4 write it all back when it is closed.
    if (mode != MODE_NEWFILE) return 1;
    int64_t size = GetFileSize(handle->file);
    if (size != 0 && (size < 0 || !ChangeFileSize(handle->file, 0, OFFSET_BEGINNING))) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    return 1;
}

}  // namespace

vdi_handle* open_vdi(const char* name, int32_t mode) { return open_vdi_as(name, name, mode); }

vdi_handle* open_vdi_as(const char* path, const char* name, int32_t mode) {
    auto* handle =
        static_cast<vdi_handle*>(AllocVecTags(sizeof(vdi_handle), AVT_ClearWithValue, 0, TAG_END));
    if (!handle) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        return nullptr;
    }
    handle->name = name;
    handle->header = static_cast<uint8_t*>(AllocVecTags(HEADER_BYTES, AVT_ClearWithValue, 0, TAG_END));
    if (!handle->header) {
        PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
        release(handle);
        return nullptr;
    }
    if (mode != MODE_READONLY && standard_stream_refused(name)) {
        release(handle);
        return nullptr;
    }
    if (FileKind(name) == KIND_OTHER) {
        refuse_other_kind(name);
        release(handle);
        return nullptr;
    }
    // A new image is opened without emptying what is there, so that an image
    // another program has open is refused before anything changes.
    handle->file = Open(path, mode == MODE_NEWFILE ? MODE_READWRITE : mode);
    if (!handle->file) {
        PrintFault(IoErr(), name);
        release(handle);
        return nullptr;
    }
    if (!take_image(handle, mode)) {
        release(handle);
        return nullptr;
    }
    return handle;
}

int close_vdi(vdi_handle* handle) { return handle ? release(handle) : 1; }

int read_header(vdi_handle* handle) {
    if (!ChangeFilePosition(handle->file, 0, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    int64_t count = Read(handle->file, handle->header, HEADER_BYTES);
    if (count != HEADER_BYTES) {
        if (count == -1) PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to read vdi header\n", handle->name);
        return 0;
    }
    if (!validate_image(handle, CHECK_IDENTITY)) return 0;
    handle->offset_blocks = get_header32(handle, HDR_OFFSET_BLOCKS);
    handle->offset_data = get_header32(handle, HDR_OFFSET_DATA);
    handle->block_size = get_header32(handle, HDR_BLOCK_SIZE);
    handle->blocks = get_header32(handle, HDR_BLOCKS_IN_HDD);
    return 1;
}

int write_header(vdi_handle* handle) {
    if (!ChangeFilePosition(handle->file, 0, OFFSET_BEGINNING)) {
        PrintFault(IoErr(), handle->name);
        return 0;
    }
    if (Write(handle->file, handle->header, HEADER_BYTES) != HEADER_BYTES) {
        PrintFault(IoErr(), handle->name);
        FPrintf(StdErr, "%s: failed to write vdi header\n", handle->name);
        return 0;
    }
    return 1;
}
