// The break signal (Ctrl-C), and the process set-up around signals.
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "os/internal.h"

namespace {

volatile sig_atomic_t break_pending = 0;
volatile sig_atomic_t breaks_received = 0;

// The first Ctrl-C is a request, seen at the command's next poll; a second
// one means "now", whatever the command is doing.
void on_break(int) {
    if (breaks_received) ::_exit(130);
    breaks_received = 1;
    break_pending = 1;
}

}  // namespace

void StartUp() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_break;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int take_break() {
    if (!break_pending) return 0;
    break_pending = 0;
    return 1;
}

uint32_t CheckSignal(uint32_t mask) {
    if (!(mask & SIGBREAKF_CTRL_C) || !syscalls.take_break()) return 0;
    return SIGBREAKF_CTRL_C;
}
