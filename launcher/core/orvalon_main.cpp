// The launcher daemon Orvalon.
#include "launcher/core/daemon_entry.h"

int main() { return DaemonMain(); }
