// Files as C streams (FILE*), for the framework code that reads and writes
// through the run-time library's streams.
//
// Modes are the C-runtime modes the callers were written with: "r", "w" or
// "a", then any of "+", "b", "t", "x" and the Windows-only letters "c", "n",
// "N", "S", "R", "T", "D" and a ",ccs=..." suffix. Text and binary are the
// same on Linux and the Windows-only letters are dropped, except "D": the
// file is removed from its folder as soon as it is open, so it vanishes when
// the stream closes (and when the process dies). Every stream is opened
// close-on-exec.
#pragma once

#include <cstdio>
#include <string>

#include "platform/error.h"

namespace platform {

// Opens the path for reading and closes it again at once: success when the
// process may read it (links are followed; the open never blocks on a FIFO).
Error CheckOpensForReading(const std::string& path);

// The stream mode glibc takes for such a mode, and whether it asked for
// delete-on-close ("D"). False for a mode that does not begin with r, w or a.
bool TranslateStreamMode(const std::string& mode, std::string& translated, bool& deleteOnClose);

// Opens the file at `path` with the mode; a "D" in the mode removes the name
// once the file is open.
Error OpenFileStream(const std::string& path, const std::string& mode, std::FILE*& stream);

// A stream on a duplicate of the process's standard output (1) or standard
// error (2): the first of the modes "a+", "w+", "w" that the descriptor
// allows, so closing the stream never closes the process's own descriptor.
Error OpenStandardStreamCopy(int standardDescriptor, std::FILE*& stream);

// A new, empty file for reading and writing in `folder`, named
// "<prefix>XXXXXX" by mkstemp and removed at once: nobody else can open it,
// and it vanishes with the stream.
Error OpenAnonymousTemporaryStream(const std::string& folder, const std::string& prefix, std::FILE*& stream);

}  // namespace platform
