#pragma once

namespace platform {

// Whether this build holds the programs' test seams: it was configured with
// ORVALON_TEST_HOOKS, which every library and program of one build shares.
// A test that drives a seam skips, saying why, where this is false.
bool TestSeamsCompiled();

}  // namespace platform
