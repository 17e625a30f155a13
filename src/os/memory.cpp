// Memory: allocation with or without a fill value, copying and clearing.
#include <cstring>

#include "os/internal.h"

void* AllocVecTags(uint32_t size, uint32_t tag, uint32_t value, uint32_t end) {
    (void)end;
    void* memory;
    if (tag == AVT_ClearWithValue && (value & 0xFF) == 0) {
        memory = syscalls.calloc(size ? size : 1, 1);  // zero pages come cheap
    } else {
        memory = syscalls.malloc(size ? size : 1);
        if (memory && tag == AVT_ClearWithValue) std::memset(memory, static_cast<int>(value & 0xFF), size);
    }
    return memory;
}

void* AllocVecTagList(uint32_t size, const void* tags) {
    (void)tags;
    return AllocVecTags(size, TAG_END, 0, TAG_END);
}

void FreeVec(void* memory) {
    if (!memory) return;
    syscalls.free(memory);
}

void CopyMem(const void* source, void* destination, uint32_t size) {
    std::memmove(destination, source, size);
}

void ClearMem(void* memory, uint32_t size) { std::memset(memory, 0, size); }

bool MemIsZero(const void* memory, size_t size) {
    // Check a head by hand, then let memcmp compare the memory with itself
    // shifted by that head: it runs at memory speed.
    constexpr size_t HEAD = 16;
    const auto* bytes = static_cast<const unsigned char*>(memory);
    size_t head = size < HEAD ? size : HEAD;
    for (size_t i = 0; i < head; ++i)
        if (bytes[i] != 0) return false;
    return size <= HEAD || std::memcmp(bytes, bytes + HEAD, size - HEAD) == 0;
}
