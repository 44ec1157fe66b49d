/*
 * Pins the exact what() texts of both exceptions, and that a handler for ZYLInsException lets the
 * errno form pass.
 */
#include "launcher/foundation/zyl_ins_exception.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(ZYLInsException, TextsOfEachForm) {
  EXPECT_STREQ(ZYLInsException("Copy - empty source path").what(), "Copy - empty source path\n");
  EXPECT_STREQ(ZYLInsException("GetType - /x", platform::Error{platform::kFileNotFound, ENOENT}).what(),
               "GetType - /x - No such file or directory\n");
  // Here the errno is left at 0, so the text has to come from the error code alone, and it must
  // match the one for ENOENT above.
  EXPECT_STREQ(ZYLInsException("OpenKey - k", std::uint32_t{platform::kFileNotFound}).what(),
               "OpenKey - k - No such file or directory\n");
  // Code 0 has no system text: the message ends in " - " and the line feed.
  EXPECT_STREQ(ZYLInsException("x", std::uint32_t{0}).what(), "x - \n");
  EXPECT_STREQ(ZYLInsExceptionErrno("Cannot read a", ENOENT).what(), "Cannot read a - No such file or directory\n");
}

TEST(ZYLInsException, ErrnoFormIsNotCaughtAsTheOther) {
  bool caughtAsInstaller = false;
  bool caughtAsRuntime = false;
  try {
    // The inner handler would swallow the exception if the two types were related, and the outer
    // one would then never run.
    try {
      throw ZYLInsExceptionErrno("m", EACCES);
    } catch (const ZYLInsException&) {
      caughtAsInstaller = true;
    }
  } catch (const std::runtime_error&) {
    caughtAsRuntime = true;
  }
  EXPECT_FALSE(caughtAsInstaller);
  EXPECT_TRUE(caughtAsRuntime);
}

}  // namespace
