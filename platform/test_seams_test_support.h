#pragma once

#include <gtest/gtest.h>

#include "platform/test_seams.h"

// Skips the running test, with the reason, in a build without the test seams
// (one configured without ORVALON_TEST_HOOKS, as a shipped build is).
#define SKIP_WITHOUT_TEST_SEAMS()                                                               \
  do {                                                                                          \
    if (!::platform::TestSeamsCompiled())                                                       \
      GTEST_SKIP() << "needs the test seams: this build was configured without ORVALON_TEST_HOOKS"; \
  } while (0)
