/*
 * Compares result-code names, error texts, machine texts, the access rules read from descriptor
 * texts and the argument list with expected values. The access cases fill a SecurityAttributes
 * through BuildSecurityAttributes, then ask that object for its mode bits and peer answers. The
 * error test depends on call order, because the last error it reads is left by the failed call
 * just before it.
 */
#include "launcher/foundation/toolbox_system.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/zyl_ins_file.h"

namespace {

TEST(ToolBoxSystem, ResultCodeNames) {
  struct Case {
    std::uint32_t code;
    std::string name;
  };
  // A code without a name is shown as signed decimal: 0x80040154 is 2147746132 unsigned, and less
  // 2^32 that is -2147221164.
  const Case cases[] = {
      {0x80070057u, "E_INVALIDARG"}, {0u, "S_OK"},          {1u, "S_FALSE"},
      {0x80004005u, "E_FAIL"},       {0x8000FFFFu, "E_UNEXPECTED"}, {0x80070005u, "E_ACCESSDENIED"},
      {0x80040154u, "HRESULT [-2147221164]"}, {42u, "HRESULT [42]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolBox::GetHResultName(static_cast<std::int32_t>(c.code)), c.name);
  }
}

TEST(ToolBoxSystem, ErrorTexts) {
  EXPECT_EQ(ToolBox::GetWinErrorMsg(platform::kFileNotFound), "No such file or directory");
  // The errno decides the text, not the Windows-style number beside it: EROFS wins over
  // kAccessDenied.
  EXPECT_EQ(ToolBox::GetWinErrorMsg(platform::Error{platform::kAccessDenied, EROFS}), "Read-only file system");
  EXPECT_EQ(ToolBox::GetWinErrorMsg(31337),
            "[ToolBox::GetWinErrorMsg] FormatMessageW failed with error code [31337] with this error: ([317]: The "
            "system cannot find message text for this message number)");
  // The last error of a failed layer call is the one the text shows.
  EXPECT_THROW(ZYLInsFile::GetType("/no/such/file/here"), ZYLInsException);
  EXPECT_EQ(ToolBox::GetLastErrorText(), "(winerr [2]: No such file or directory)");
}

TEST(ToolBoxSystem, MachineTexts) {
  EXPECT_EQ(ToolBox::GetOsCode(), "linux_x64");
  const std::string architecture = ToolBox::GetOsArchitectureCached();
  EXPECT_EQ(architecture, ToolBox::File::GetOsArchitecture());
  EXPECT_FALSE(architecture.empty());
#if defined(__x86_64__)
  EXPECT_EQ(architecture, "x64");
  EXPECT_TRUE(ZYLInsFile::Is64BitOs());
#endif
  const std::string distribution = ToolBox::GetOsDistributionCached();
  EXPECT_FALSE(distribution.empty());
  EXPECT_NE(distribution, "LINUX ERROR");
}

TEST(ToolBoxSystem, SecurityAttributesFromDescriptorTexts) {
  using ToolBox::Security::SecurityAttributes;
  SecurityAttributes shared;
  ToolBox::Security::BuildSecurityAttributes("D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GR;;;IU)", shared);
  EXPECT_TRUE(shared.valid);
  EXPECT_FALSE(shared.inheritHandle);
  // The users' read right (4) gives 0644 on a file. A folder adds execute to it, so 4 becomes 5
  // and the mode 0755.
  EXPECT_EQ(shared.Mode(false), 0644u);
  EXPECT_EQ(shared.Mode(true), 0755u);
  EXPECT_TRUE(shared.AllowsPeer(1000, 0, 4));
  EXPECT_FALSE(shared.AllowsPeer(1000, 0, 2));
  EXPECT_TRUE(shared.AllowsPeer(0, 1000, 6));

  SecurityAttributes pipe;
  ToolBox::Security::BuildSecurityAttributes(
      "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)(D;OICI;GA;;;AN)(D;OICI;GA;;;NS)(D;OICI;GA;;;NU)", pipe);
  EXPECT_TRUE(pipe.valid);
  EXPECT_EQ(pipe.Mode(false), 0666u);
  EXPECT_TRUE(pipe.AllowsPeer(1000, 0, 6));

  // All users get 7 from the allow entry and lose write (2) to the deny entry, so reading passes
  // and writing fails.
  SecurityAttributes denied;
  ToolBox::Security::BuildSecurityAttributes("D:(A;;GA;;;WD)(D;;GW;;;WD)", denied);
  EXPECT_TRUE(denied.valid);
  EXPECT_TRUE(denied.AllowsPeer(1000, 0, 4));
  EXPECT_FALSE(denied.AllowsPeer(1000, 0, 2));

  // Texts that cannot be read grant nothing beyond the owner.
  for (const std::string text : {"", "garbage", "D:P(A;OICI;GA;;;S-1-5-21-1)", "D:P(A;OICI;0x1f01ff;;;IU)",
                                 "D:P(A;OICI;GA;;;IU)trailing", "O:SYD:(A;;GA;;;IU)"}) {
    SecurityAttributes bad;
    // Rights set beforehand must not survive a failed read: despite the 7, the mode stays 0600 and
    // even a root peer is refused, while the owner keeps access.
    bad.userRights = 7;
    ToolBox::Security::BuildSecurityAttributes(text, bad);
    EXPECT_FALSE(bad.valid) << text;
    EXPECT_EQ(bad.Mode(false), 0600u) << text;
    EXPECT_FALSE(bad.AllowsPeer(0, 1000, 4)) << text;
    EXPECT_FALSE(bad.AllowsPeer(1001, 1000, 4)) << text;
    EXPECT_TRUE(bad.AllowsPeer(1000, 1000, 6)) << text;
  }
}

}  // namespace

namespace {

TEST(ToolBoxSystem, CommandLineArgsAreTheProgramsArgv) {
  // The test runner keeps the argv it was started with.
  const std::vector<std::string> expected = testing::internal::GetArgvs();
  EXPECT_EQ(ToolBox::GetCommandLineArgs(), expected);
  EXPECT_EQ(ToolBox::GetCommandLineArgs(), expected);  // the same list again
}

}  // namespace
