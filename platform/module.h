// The running program and the machine it runs on.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Full path of the running executable (/proc/self/exe), whatever its length.
Error ExecutablePath(std::string& path);

// The machine's hardware name as uname reports it ("x86_64", "aarch64", ...).
std::string MachineName();

// The kernel's release text as uname reports it.
std::string KernelRelease();

// The arguments the running program was started with (argv, program first),
// as the kernel keeps them (/proc/self/cmdline); empty when they cannot be read.
std::vector<std::string> ProgramArguments();

// Path of the loaded file (shared library or the executable) that holds
// `address`; empty when no loaded file holds it.
std::string ModulePathOf(const void* address);

}  // namespace platform
