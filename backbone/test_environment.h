// The helper's test seams in its environment, for builds with the test
// hooks only: the daemon gives its helpers a clean environment, so a test
// installation puts the HTTP client's seams ("ZYLLD_HTTP_CA_FILE",
// "ZYLLD_HTTP_CONNECT_TO") and its runtime folder ("ZYLLD_RUNTIME_DIR", where
// the helper's window sockets and pipes are) as "name=value" lines into "Tessmire.env" beside
// the program. The file counts only when it belongs to root, is writable by
// no one else, is no link and is at most 16 KiB long; empty lines and lines
// starting with "#" are skipped, other names are ignored.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace BackboneTestEnvironment {

constexpr const char* kFileName = "Tessmire.env";

// The settings of the file at `path`; false, with `refused` saying why, when
// the file exists but does not count (none when it does not exist).
bool Read(const std::string& path, std::vector<std::pair<std::string, std::string>>& settings,
          std::string& refused);

// Sets the variables of the file beside the running program; called before
// any thread starts. Answers what it refused, empty when nothing was.
std::string ApplyBesideProgram();

}  // namespace BackboneTestEnvironment
