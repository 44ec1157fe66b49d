// The registry of initialisation callbacks that static initialisers fill:
// each record holds a 16-bit key and three functions (init, term and a third)
// taking one integer. Keys above 0x9FFF are kept in one ordered list, the
// others in another, ordered the opposite way; a key is entered once.
//
// Nothing starts the registry in this system, so registering only records:
// the functions are not called.
#pragma once

#include <cstdint>
#include <vector>

using ZYLSysInitFunction = void (*)(int argument);

// Records the functions under the key: 0 when a record was entered, -1
// otherwise (the key is already there, or the record could not be made).
int ZYLSysRegisterInitCallback(std::uint16_t key, ZYLSysInitFunction init, ZYLSysInitFunction term,
                               ZYLSysInitFunction third);

// The registered keys in list order: the high keys (descending), then the
// others (ascending). For diagnostics and tests.
std::vector<std::uint16_t> ZYLSysInitCallbackKeys();
