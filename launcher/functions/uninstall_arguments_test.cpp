/*
 * Checks the pure builders of the uninstall arguments; no script or server is started. JSON text
 * goes through the real parser into the variable list, so escapes are decoded before the
 * acceptance rule sees them. The pipe name is checked for form and for repeats, and the commands
 * are compared element by element.
 */
#include "launcher/functions/uninstall_arguments.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "launcher/foundation/json_driver.h"

namespace {

using FunctionalCore::AppendUninstallVariables;

// A parse error fails the test but does not stop it; the root is still returned.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

TEST(UninstallArguments, VariablesFromThePage) {
  struct Case {
    std::string json;
    bool accepted;
    std::string list;  // appended to "start"
    std::string refused;
  };
  // Accepted cases show that members of other kinds are skipped without a refusal. In refused ones
  // the expected list is empty even when an earlier member was good, as with A before "A B".
  const Case cases[] = {
      {"{\"A\": \"1\", \"B\": 2, \"Z\": \"x y\"}", true, " --var A=1 --var \"Z=x y\"", ""},
      {"{}", true, "", ""},
      {"[\"A=1\"]", true, "", ""},  // not an Object: nothing
      {"{\"_a9\": \"0\", \"Q\": \"say \\\"hi\\\"\"}", true, " --var _a9=0 --var \"Q=say \\\"hi\\\"\"", ""},
      {"{\"tab\": \"a\\tb\"}", true, " --var \"tab=a\tb\"", ""},
      {"{\"A\": true, \"B\": null, \"C\": {}}", true, "", ""},
      {"{\"A\": \"1\", \"A B\": \"2\"}", false, "", "A B"},
      {"{\"9A\": \"1\"}", false, "", "9A"},
      {"{\"\": \"1\"}", false, "", ""},
      {"{\"A=B\": \"1\"}", false, "", "A=B"},
      {"{\"A\": \"1\\n-env X=1\"}", false, "", "A"},
      {"{\"A\": \"\\u0000\"}", false, "", "A"},
      {"{\"A\": \"\\u007f\"}", false, "", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Both start with content, so the loop shows that new items are appended after "start" and
    // that `refused` is written only on a refusal.
    std::string list = "start";
    std::string refused = "untouched";
    EXPECT_EQ(AppendUninstallVariables(Parse(c.json), list, refused), c.accepted);
    EXPECT_EQ(list, "start" + c.list);
    EXPECT_EQ(refused, c.accepted ? "untouched" : c.refused);
  }
  // A null value stands for a request without variables: accepted, with nothing added.
  std::string list;
  std::string refused;
  EXPECT_TRUE(AppendUninstallVariables(nullptr, list, refused));
  EXPECT_EQ(list, "");
}

TEST(UninstallArguments, PipeNamesCannotBeForeseen) {
  const std::regex form("VqInstallerAdminPipe_[0-9a-f]{32}");
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    const std::string name = FunctionalCore::NewInstallerPipeName();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(FunctionalCore::InstallerPipeSettings("P"),
            " -env ZYLInstallerPipeName=P -env ZYLAdmInstAllowNotAdminUser=1");
}

TEST(UninstallArguments, CommandLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(FunctionalCore::UninstallScriptPath("/opt/p"), "/opt/p/Uninstall.sh");
  EXPECT_EQ(FunctionalCore::InstallerPipeServerPath("/opt/p"), "/opt/p/InstallData/installer/Kestrun");
  EXPECT_EQ(FunctionalCore::UninstallCommand("/opt/p/Uninstall.sh", "-quiet"), (V{"/bin/sh", "/opt/p/Uninstall.sh", "-quiet"}));
  // The blank in the path stays inside its one element, without quotes.
  EXPECT_EQ(FunctionalCore::UninstallCommand("/opt/my p/Uninstall.sh", "CLEANUP"),
            (V{"/bin/sh", "/opt/my p/Uninstall.sh", "CLEANUP"}));
  EXPECT_EQ(FunctionalCore::PipeServerCommand("/opt/my p/Kestrun", "N"),
            (V{"/opt/my p/Kestrun", "--pipeserver", "-env", "ZYLInstallerPipeName=N"}));
}

}  // namespace
