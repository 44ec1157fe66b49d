/*
 * Makes the compile-time ORVALON_TEST_HOOKS setting available as a run-time answer.
 */
#include "platform/test_seams.h"

namespace platform {

bool TestSeamsCompiled() {
#ifdef ORVALON_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace platform
