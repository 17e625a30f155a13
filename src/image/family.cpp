#include "image/family.h"

#include <cstring>

#include "image/uuid.h"
#include "image/validate.h"
#include "os/os.h"

namespace {

bool has_vdi_suffix(const char* name) {
    size_t length = std::strlen(name);
    return length > 4 && Stricmp(name + length - 4, ".vdi") == 0;
}

// folder + "/" + name in new memory; null when out of memory.
char* join_path(const char* folder, size_t folder_length, const char* name) {
    size_t length = folder_length + 1 + std::strlen(name) + 1;
    auto* path = static_cast<char*>(AllocVecTagList(static_cast<uint32_t>(length), nullptr));
    if (!path) return nullptr;
    CopyMem(folder, path, static_cast<uint32_t>(folder_length));
    path[folder_length] = '/';
    Strlcpy(path + folder_length + 1, name, static_cast<uint32_t>(length - folder_length - 1));
    return path;
}

// What a look at a file found.
constexpr int LOOK_IMAGE = 1;     // an image: its header read
constexpr int LOOK_OTHER = 0;     // no image (not a regular file, too short, other bytes)
constexpr int LOOK_FAILED = -1;   // a file that is there could not be read (reported)

// A file that is there but cannot be read might be the very image looked
// for: that is a failure, not "no image".
int read_image_header(const char* path, uint8_t* header) {
    if (FileKind(path) != KIND_REGULAR) return LOOK_OTHER;
    os_file* file = Open(path, MODE_READONLY);
    int64_t count = file ? Read(file, header, HEADER_BYTES) : -1;
    if (count < 0) {
        PrintFault(IoErr(), path);
        Close(file);
        return LOOK_FAILED;
    }
    Close(file);
    return count == HEADER_BYTES && header_is_vdi(header) ? LOOK_IMAGE : LOOK_OTHER;
}

bool no_memory() {
    PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
    return false;
}

bool listed_already(const nearby_images* list, const char* path) {
    for (uint32_t k = 0; k < list->count; ++k)
        if (SameFile(list->items[k].path, path)) return true;
    return false;
}

// Adds the file when it is an image not listed yet (nor the given image).
// False on failure, reported.
bool consider(nearby_images* list, uint32_t* capacity, char* path, const char* self) {
    nearby_image found{path, {}};
    const int look = read_image_header(path, found.header);
    if (look != LOOK_IMAGE || SameFile(path, self) || listed_already(list, path)) {
        FreeVec(path);
        return look != LOOK_FAILED;
    }
    if (list->count == *capacity) {
        uint32_t grown = *capacity ? 2 * *capacity : 16;
        auto* items = static_cast<nearby_image*>(AllocVecTagList(grown * sizeof(nearby_image), nullptr));
        if (!items) {
            FreeVec(path);
            PrintFault(ERROR_NO_FREE_STORE, "imgsmith");
            return false;
        }
        if (list->count) CopyMem(list->items, items, list->count * static_cast<uint32_t>(sizeof(nearby_image)));
        FreeVec(list->items);
        list->items = items;
        *capacity = grown;
    }
    list->items[list->count++] = found;
    return true;
}

// Adds the images of one folder; a folder that is not there has none, one
// that is there but cannot be read is a failure. False on failure, reported.
bool list_folder(nearby_images* list, uint32_t* capacity, const char* folder, size_t folder_length,
                 const char* self) {
    char* folder_name = join_path(folder, folder_length, "");
    if (!folder_name) return no_memory();
    folder_name[folder_length] = '\0';
    os_folder* dir = FileKind(folder_name) == KIND_OTHER ? OpenFolder(folder_name) : nullptr;
    bool ok = dir || FileKind(folder_name) != KIND_OTHER;
    if (!ok) PrintFault(IoErr(), folder_name);
    for (const char* entry = dir ? NextFolderEntry(dir) : nullptr; entry && ok; entry = NextFolderEntry(dir)) {
        if (!has_vdi_suffix(entry)) continue;
        char* path = join_path(folder, folder_length, entry);
        ok = path ? consider(list, capacity, path, self) : no_memory();
    }
    CloseFolder(dir);
    FreeVec(folder_name);
    return ok;
}

}  // namespace

int list_nearby_images(const char* name, nearby_images* list) {
    *list = nearby_images{};
    uint32_t capacity = 0;
    const char* slash = std::strrchr(name, '/');
    // The image's own folder as a path prefix: "." for a bare name.
    const char* folder = slash ? name : ".";
    size_t folder_length = slash ? static_cast<size_t>(slash - name) : 1;
    if (slash && folder_length == 0) folder_length = 1;  // "/x.vdi": the root
    char* parent = join_path(folder, folder_length, "..");
    char* snapshots = join_path(folder, folder_length, "Snapshots");
    bool ok = parent && snapshots ? list_folder(list, &capacity, folder, folder_length, name) &&
                                        list_folder(list, &capacity, parent, std::strlen(parent), name) &&
                                        list_folder(list, &capacity, snapshots, std::strlen(snapshots), name)
                                  : no_memory();
    FreeVec(parent);
    FreeVec(snapshots);
    if (ok) return 1;
    free_nearby_images(list);
    return 0;
}

void free_nearby_images(nearby_images* list) {
    for (uint32_t k = 0; k < list->count; ++k) FreeVec(list->items[k].path);
    FreeVec(list->items);
    *list = nearby_images{};
}

const nearby_image* find_dependent(const nearby_images* list, const uint8_t* header) {
    const uint8_t* creation = header + HDR_CREATION_UUID;
    if (uuid_is_zero(creation)) return nullptr;  // "no parent" is not a parent
    for (uint32_t k = 0; k < list->count; ++k)
        if (uuids_equal(list->items[k].header + HDR_PARENT_UUID, creation)) return &list->items[k];
    return nullptr;
}
