// The running program and the machine it runs on.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// Full path of the running executable (/proc/self/exe), whatever its length.
Error ExecutablePath(std::string& path);

// The machine's hardware name as uname reports it ("x86_64", "aarch64", ...).
std::string MachineName();

// The kernel's release text as uname reports it.
std::string KernelRelease();

}  // namespace platform
