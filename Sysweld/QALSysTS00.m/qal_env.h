// The framework's environment look-up. Every setting the framework reads from
// the environment goes through QALGetEnvU, which answers in a fixed order:
//  1. the process environment (a variable set to the empty text is absent);
//  2. the override store of the calling thread's context, then of the main
//     context;
//  3. for the one name "QALInstallPath", the folder the framework was
//     installed to (ZYLSysGetInstallPath), even when that is empty.
// Reads take the process environment's one lock (platform/environment.h),
// the lock every writer of the environment takes too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class QALUnicodeString;

// True when `name` has a value from one of the three sources; the value is
// stored into *out when out is given and left alone otherwise.
bool QALGetEnvU(std::string_view name, std::string* out);
bool QALGetEnvU(std::string_view name, QALUnicodeString* out);
// Presence test.
bool QALGetEnvU(std::string_view name);
inline bool QALGetEnvU(std::string_view name, std::nullptr_t) { return QALGetEnvU(name); }

// The process-environment step alone: false for an unset or empty variable,
// an empty name or one holding '='.
bool ZYLSysGetProcessEnv(std::string_view name, std::string* out);

// The install folder: the folder of the file that holds the framework, less a
// final "code/bin" pair, when that file is the framework's shared library
// "libQALSysTS.so"; empty when the framework is linked into the program.
// Computed once.
const std::string& ZYLSysGetInstallPath();

// The install-path rule applied to one file path.
std::string ZYLSysInstallPathFromModule(std::string_view modulePath);
