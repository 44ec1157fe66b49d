// The launcher daemon Orvalon.
#include "launcher/core/daemon_entry.h"
#include "platform/service.h"

// Runs before any constructor of the program and its libraries: a stop sent
// from the first instant on is kept for the daemon's own stop relay instead
// of ending the process by the signal.
[[gnu::used, gnu::section(".preinit_array")]] static void (*const kHoldStopSignalsFirst)() =
    &platform::HoldStopSignals;

int main() { return DaemonMain(); }
