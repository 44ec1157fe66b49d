/*
 * Checks errno conversion against fixed codes, and that the sign alone separates failure from
 * success.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(ZYLSysResult, ErrnoTravelsAsWin32NumberInTheWindowsFacility) {
  struct Case {
    int errnoValue;
    std::uint32_t expected;
  } cases[] = {
      {0, 0},
      {ENOENT, 0x80070002u},
      {EACCES, 0x80070005u},
      {EEXIST, 0x800700B7u},
      {ENOMEM, 0x80070008u},
  };
  for (const auto& c : cases) {
    // The cast lets negative codes compare equal to their unsigned hexadecimal form.
    EXPECT_EQ(static_cast<std::uint32_t>(ZYLSysResultFromErrno(c.errnoValue)), c.expected) << c.errnoValue;
  }
  EXPECT_TRUE(ZYLSysFailed(E_INVALIDARG));
  EXPECT_TRUE(ZYLSysSucceeded(S_FALSE));
  EXPECT_EQ(static_cast<std::uint32_t>(E_INVALIDARG), 0x80070057u);
}
