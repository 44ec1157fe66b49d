/*
 * Checks the logged text of exceptions through the captured output, and the round trip of a
 * variable through the real environment.
 */
#include "launcher/foundation/toolbox_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

namespace {

// Joins both output streams, so the tests need not know to which one the logger writes.
std::string Shown(const std::function<void()>& work) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  work();
  return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

TEST(ToolBoxEnv, LogsExceptionsWithTheirContext) {
  EXPECT_NE(Shown([] { ToolBox::LogException(std::runtime_error("boom"), "[Ctx::Run] Exception thrown: ", false); })
                .find("!EXP![Ctx::Run] Exception thrown: boom"),
            std::string::npos);
  const std::string captured = Shown([] {
    ToolBox::LogExceptionPtr(std::make_exception_ptr(std::logic_error("bad")), "[Ctx] ", false);
  });
  EXPECT_NE(captured.find("!EXP![Ctx] bad"), std::string::npos);
  // Neither a null capture nor one that is not a standard exception escapes.
  EXPECT_NO_THROW(ToolBox::LogExceptionPtr(nullptr, "[Ctx] ", false));
  // An int has no what(), so this takes the branch for exceptions that are not standard ones.
  EXPECT_NO_THROW(Shown([] { ToolBox::LogExceptionPtr(std::make_exception_ptr(42), "[Ctx] ", false); }));
}

TEST(ToolBoxEnv, VariablesAndModuleDirectory) {
  ToolBox::SetEnv("TOOLBOX_ENV_TEST", "v");
  EXPECT_EQ(ToolBox::GetEnv("TOOLBOX_ENV_TEST"), "v");
  // Removes the variable, which also leaves the environment clean for later tests.
  ToolBox::SetEnv("TOOLBOX_ENV_TEST", "");
  EXPECT_EQ(ToolBox::GetEnv("TOOLBOX_ENV_TEST"), "");
  // The link is resolved first, because it would otherwise give /proc/self as the folder.
  EXPECT_EQ(ToolBox::GetModuleDirectory(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

}  // namespace
