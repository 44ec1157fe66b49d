// The operating system's identification (os-release(5)): /etc/os-release,
// else /usr/lib/os-release, lines of the form KEY=value where the value may be
// quoted as in the shell ("…" with \" \\ \$ \` escapes, or '…').
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value of `key` in an os-release text; empty when the key is missing.
// The last assignment of a key wins, as when the shell sources the file.
std::string OsReleaseValue(std::string_view content, std::string_view key);

// The system's os-release text (at most 64 KiB); empty when neither file can
// be read.
std::string ReadOsRelease();

}  // namespace platform
