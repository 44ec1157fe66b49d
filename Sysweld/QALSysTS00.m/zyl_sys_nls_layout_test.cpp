// The supported-language table as an installed program finds it: the report
// program is copied into a folder laid out as the package installs the
// programs (the table in reffiles/NLS beside them) and run with a clean
// environment, as a user's session would start it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process_test_support.h"
#include "platform/temp_dir.h"

#ifdef NLS_REPORT_BINARY

namespace {

namespace fs = std::filesystem;

struct ReportOutput {
  std::string standardOutput;
  std::string standardError;
};

// Runs the program with only PATH and `lang` (when not empty) set.
ReportOutput RunReport(const fs::path& program, const std::string& lang, const fs::path& work) {
  const fs::path errors = work / "stderr";
  const std::string command = "env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 " +
                              (lang.empty() ? std::string() : "LANG=" + lang + " ") + program.string() +
                              " Ia 2>" + errors.string();
  ReportOutput run;
  run.standardOutput = platform::testing::CommandOutput(command);
  run.standardError = platform::testing::CommandOutput("cat " + errors.string());
  return run;
}

TEST(ZYLSysNLSInstalledLayout, TheTableBesideTheProgramGivesTheLanguagesCaseRules) {
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zyl-nls-layout-", folder));
  const fs::path programs = fs::path(folder) / "usr" / "lib" / "orvalon";
  fs::create_directories(programs / "reffiles" / "NLS");
  const fs::path built = NLS_REPORT_BINARY;
  const fs::path table = programs / "reffiles" / "NLS" / "SUPPLANG_Cygnet";
  fs::copy_file(built.parent_path() / "reffiles" / "NLS" / "SUPPLANG_Cygnet", table);
  const fs::path program = programs / "zyl_sys_nls_report";
  fs::copy_file(built, program);

  const struct {
    const char* lang;
    const char* output;  // lower case of "Ia", language, locale of case mapping
  } cases[] = {
      {"tr_TR.UTF-8", "\xC4\xB1" "a\nTurkish\ntr_TR.UTF-8\n"},
      {"de_DE.UTF-8", "ia\nGerman\nde_DE.UTF-8\n"},
      {"en_US.UTF-8", "ia\nEnglish\nen_US.UTF-8\n"},
      // A language the table does not list: English, without a word.
      {"xx_YY.UTF-8", "ia\nEnglish\nen_US.UTF-8\n"},
      {"", "ia\nEnglish\nen_US.UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const ReportOutput run = RunReport(program, c.lang, folder);
    EXPECT_EQ(run.standardOutput, c.output);
    EXPECT_EQ(run.standardError, "");
  }

  // Without the table the program still runs, in English, and says why.
  fs::remove(table);
  const ReportOutput run = RunReport(program, "tr_TR.UTF-8", folder);
  EXPECT_EQ(run.standardOutput, "ia\nEnglish\nen_US.UTF-8\n");
  EXPECT_NE(run.standardError.find("Missing or invalid 'SUPPLANG_Cygnet' file"), std::string::npos)
      << run.standardError;
  fs::remove_all(folder);
}

}  // namespace

#endif
