// Folders: listing the names in one.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>

#include "os/internal.h"
#include "os/syscalls.h"

// Lists a folder's names: OpenFolder wraps a directory stream in an os_folder, NextFolderEntry
// gives each name except "." and "..", and CloseFolder closes the stream and frees the wrapper.
// Open failures set the error code read by IoErr.
struct os_folder {
    DIR* dir;
};

os_folder* OpenFolder(const char* name) {
    DIR* dir = syscalls.opendir(name);
    if (!dir) {
        set_error_from(errno);
        return nullptr;
    }
    auto* folder = static_cast<os_folder*>(syscalls.malloc(sizeof(os_folder)));
    if (!folder) {
        // The stream is closed here so a failed allocation leaves nothing open.
        syscalls.closedir(dir);
        set_error_from(ENOMEM);
        return nullptr;
    }
    folder->dir = dir;
    return folder;
}

const char* NextFolderEntry(os_folder* folder) {
    for (;;) {
        const dirent* entry = syscalls.readdir(folder->dir);
        if (!entry) return nullptr;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // The name lives in the stream's entry, so it holds only until the next call or
        // CloseFolder.
        return name;
    }
}

void CloseFolder(os_folder* folder) {
    if (!folder) return;
    syscalls.closedir(folder->dir);
    syscalls.free(folder);
}
