// Folders: listing the names in one.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>

#include "os/internal.h"

struct os_folder {
    DIR* dir;
};

os_folder* OpenFolder(const char* name) {
    DIR* dir = ::opendir(name);
    if (!dir) {
        set_error_from(errno);
        return nullptr;
    }
    auto* folder = static_cast<os_folder*>(std::malloc(sizeof(os_folder)));
    if (!folder) {
        ::closedir(dir);
        set_error_from(ENOMEM);
        return nullptr;
    }
    folder->dir = dir;
    return folder;
}

const char* NextFolderEntry(os_folder* folder) {
    for (;;) {
        const dirent* entry = ::readdir(folder->dir);
        if (!entry) return nullptr;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        return name;
    }
}

void CloseFolder(os_folder* folder) {
    if (!folder) return;
    ::closedir(folder->dir);
    std::free(folder);
}
