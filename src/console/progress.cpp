/*
 * Shows a self-overwriting percent line, printed only when the whole percent changes. last_percent
 * holds the shown value, with 0xFFFFFFFF meaning no line is open; stop_progress closes an open
 * line, as break_requested does before reporting a Ctrl-C.
 */
#include "console/progress.h"

#include "os/os.h"

uint32_t last_percent = 0xFFFFFFFFu;

void display_progress(const char* label, uint32_t current, uint32_t total) {
    if (total == 0) return;  // nothing to measure against
    // In 64 bits: current * 100 passes 32 bits from 42,949,673 blocks on.
    auto percent = static_cast<uint32_t>(static_cast<uint64_t>(current) * 100u / total);
    if (percent == last_percent) return;
    last_percent = percent;
    Printf("\r%s %ld%%", label, percent);
    Flush(StdOut);
}

void stop_progress() {
    if (last_percent == 0xFFFFFFFFu) return;
    Printf("\n");
    last_percent = 0xFFFFFFFFu;
}

bool break_requested() {
    if (!CheckSignal(SIGBREAKF_CTRL_C)) return false;
    stop_progress();
    PrintFault(ERROR_BREAK, "imgsmith");
    return true;
}
