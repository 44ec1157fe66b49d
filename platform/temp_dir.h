// The system's temporary folder and private folders made in it.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// $TMPDIR when it is set and not empty, else "/tmp". The folder need not
// exist.
std::string TemporaryFolderPath();

// Makes a new folder "<temporary folder>/<prefix>XXXXXX" with a random,
// unused suffix, readable and writable by the process's user only (mkdtemp),
// so no other user can place or swap files in it.
Error MakePrivateTemporaryFolder(const std::string& prefix, std::string& path);

// Makes a new file "<folder>/<prefix>XXXXXX" with a random, unused suffix,
// mode 0600, open for writing (mkostemp: created exclusively, so nothing
// already at that name, a planted link included, is ever opened). The
// caller removes it.
Error CreatePrivateTemporaryFile(const std::string& folder, const std::string& prefix, UniqueFd& file,
                                 std::string& path);

}  // namespace platform
