// Random bytes from the kernel.
#include <cerrno>

#include "os/internal.h"

// Loops because getrandom may return fewer bytes than asked. An interrupted call is retried; any
// other failure sets IoErr and returns zero, leaving the buffer part filled.
int32_t GetRandom(void* buffer, uint32_t length) {
    auto* p = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = syscalls.getrandom(p + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error_from(errno);
            return 0;
        }
        done += static_cast<uint32_t>(n);
    }
    return 1;
}
