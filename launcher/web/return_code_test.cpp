/*
 * Pins the return code table and the answer text to literal values. The expected rows are a
 * second, independent copy of the table, so an accidental edit on either side makes the first test
 * fail. The middle tests compare whole JSON strings, including spaces and member order, and the
 * row rules are tried on a local table that leaves the process-wide one alone. The last test needs
 * a process in which the table has not been built, so it does its work in a child process and
 * reports through the exit code.
 */
#include "launcher/web/return_code.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Mirrors the row layout of the implementation, whose own type is out of reach in an unnamed
// namespace.
struct Row {
  std::int32_t code;
  const char* message;
};

// Every row of the table as the daemon's clients know it.
const Row kExpected[] = {
      {0, "Success"},
      {2, "{CRITICAL} Some parameters have an unexpected type!"},
      {3, "{CRITICAL} Invalid command line!"},
      {4, "{CRITICAL} The command line contains unknown arguments!"},
      {5, "Failed to run the given operation AsUser."},
      {6, "{CRITICAL} Main service thread crashed!"},
      {10, "{CRITICAL} Failed to start service object!"},
      {13, "{CRITICAL} an internal exception has been thrown!"},
      {15, "A given file or folder name contains invalid Windows character(s)."},
      {18, "No session has been registered in the launcher. Cannot launch anything user related!"},
      {25, "Registry access error"},
      {90, "The given service's name is unknown."},
      {91, "The protocol version is mandatory."},
      {92, "The targeted service requires arguments."},
      {93, "Empty URL path section. Cannot determine the service to use."},
      {95, "Service arguments parsing failed! Invalid JSON object."},
      {96, "Invalid service arguments! The JSON object does not contain the expected content."},
      {97, "Unknown operation name."},
      {100, "The launcher is busy."},
      {101, "{CRITICAL} Cygnet install object does not have a unique ID!"},
      {102, "Failed to decrypt the Service's argument string."},
      {103, "Given protocol version is unsupported."},
      {104, "Invalid protocol version."},
      {105, "Invalid HTTP verb used."},
      {106, "There is no session active or more than one is active at the same time."},
      {107, "Missing or incorrect encryption parameters."},
      {108, "{CRITICAL} The major index of the given protocol version is not mapped!"},
      {109, "Conflictual operation on an installation."},
      {110, "The rosette ID is mandatory."},
      {120, "No valid installation found."},
      {121, "Multiple valid installations found."},
      {122, "Failed to parse the QALEnv file."},
      {123, "Invalid syntax! Failed to parse the given environment string."},
      {124, "The given Native Launcher name is not supported."},
      {125, "Targeted executable name was not found."},
      {126, "QALSTART executable file was not found."},
      {127, "QALSTART execution failed."},
      {128, "Failed to create shortcut."},
      {129, "setqalenv executable file was not found."},
      {130, "QALSTART execution failed."},
      {131, "chqalenv executable file was not found."},
      {132, "chqalenv execution failed."},
      {133, "The given Executable Name does not belong to the targeted installation folder."},
      {134, "The use of the given Executable Name is denied."},
      {135, "The execution of the custom application failed."},
      {136, "Invalid content for FileArgs parameter."},
      {137, "An error has occurred while processing FileArg argument."},
      {138, "Invalid icon path."},
      {139, "Invalid base64 encoded icon."},
      {140, "Failed to decode the base64 icon."},
      {141, "The configured QALEnv file is invalid! It does not exist or it is not accessible (which might be caused by the current permissions of this file for the current user)."},
      {142, "The given Executable Name is not part of the Trusted Executables list."},
      {143, "The given execution parameters are incompatible with what has been found in the registry."},
      {150, "Nothing to install."},
      {151, "Failed to retrieve the information of the targeted media."},
      {152, "Failed to create Launcher's data folder."},
      {153, "Failed to create Launcher's internal folder."},
      {154, "Failed to download Media."},
      {156, "Failed to unzip the media's archive."},
      {157, "Installation canceled by the user."},
      {158, "Installation failed."},
      {159, "Unknown Cygnet install ID."},
      {162, "Failed to resolve environment variables into the DataStore path."},
      {164, "The given Download Platform web service is not part of the current certified web service list. It cannot be used."},
      {165, "The given Data repository folder path is unusable."},
      {166, "The downloaded media Zip archive's content is not under supported format."},
      {168, "Incompatible installation properties have been used together."},
      {169, "The downloaded media does contain an incompatible installer version."},
      {170, "The downloaded media does contain an invalid installer."},
      {171, "Failed to produce installation data to launcher installation process."},
      {172, "The downloaded media is under unsupported format."},
      {173, "Failed to merge installation data due to data mismatch."},
      {174, "Media data returned by the Download Platfrom Web Service were invalid."},
      {175, "The downloaded Media contains some crucial files which have invalid signature."},
      {200, "Failed to copy internal executable in order to start the Update process."},
      {201, "An internal error has occurred while trying to download the MSI."},
      {202, "Failed to download the MSI."},
      {203, "Invalid arguments for Update operation."},
      {204, "An error has occurred during the Update process."},
      {205, "The MSI information returned by the Web service is invalid."},
      {206, "Failed to call Web service to get the MSI information."},
      {207, "Failed to start Update process."},
      {208, "The Update process has failed."},
      {210, "An Update is already in progress."},
      {211, "The given Installer download URL does not use a certified domain."},
      {212, "The downloaded Launcher's MSI file is not rightfully signed therefore it cannot be used."},
      {220, "Incorrect argument type."},
      {221, "Failed to access the registry information."},
      {222, "Too many installations found."},
      {223, "No installation found."},
      {224, "Failed to launch the uninstall process."},
      {225, "The uninstallation process has failed."},
      {226, "The uninstall batch file does not exist."},
      {227, "The uninstallation process has been canceled."},
      {240, "No targeted script has been specified."},
      {241, "The targeted script is invalid."},
      {242, "The targeted script was not found."},
      {243, "The script repository folder was not found."},
      {244, "Failed to start the targeted script"},
      {245, "The targeted script has failed."},
      {246, "The given parameters are invalid."},
      {247, "An internal error has occurred."},
};

// Works in both directions: first each expected row must be found with its text, then a scan over
// a range of codes must find no additional ones.
TEST(ReturnCode, TableHoldsEveryRowWithItsExactText) {
  for (const Row& row : kExpected) {
    std::string message;
    // Asserting stops at the first missing code, and the streamed code names the row, which the
    // loop would otherwise hide.
    ASSERT_TRUE(ReturnCode::GetReason(row.code, message)) << row.code;
    EXPECT_EQ(message, row.message) << row.code;
  }
  // Comparing texts alone would not notice a row added to the table but not to the list above.
  // Counting the hits does.
  int known = 0;
  // The range runs from -10 to 999, so it takes in negative codes, the gaps between rows, and 259.
  // A row added at 1000 or above would escape this count.
  for (std::int32_t code = -10; code < 1000; ++code) {
    std::string message;
    if (ReturnCode::GetReason(code, message)) ++known;
  }
  // This is the number of rows in the list above. Adding or removing a return code means changing
  // it together with both lists.
  EXPECT_EQ(known, 102);
}

// The answer builder relies on this: it passes its empty commentary to GetReason, ignores the
// result, and expects the string to be still empty for an unknown code.
TEST(ReturnCode, UnknownCodeLeavesTheMessageUntouched) {
  std::string message = "before";
  // Code 1 falls in the gap between 0 and 2. The preset text would reveal a lookup that clears or
  // overwrites its output on failure.
  EXPECT_FALSE(ReturnCode::GetReason(1, message));
  EXPECT_EQ(message, "before");
  // 259 cannot be put into the table, so looking it up fails like any other unknown code.
  EXPECT_FALSE(ReturnCode::GetReason(259, message));
}

// Each case goes through the full builder and is compared as text, so a change in spacing,
// escaping or key order fails as surely as a wrong value.
TEST(ReturnCode, AnswerObjectsInCompactForm) {
  // A null value stands for an answer without content, and an empty comment asks for the table's
  // message.
  struct Case {
    std::int32_t code;
    JSON::ValuePtr value;
    std::string comment;
    std::string expected;
  };
  JSON::ObjectPtr object = JSON::MakeObject();
  // "b" is set before "a" on purpose: the expected text keeps that order, so a writer that sorts
  // its keys would fail.
  object->Set("b", JSON::MakeNumber("1"));
  // The string holds a bare quote, x"y, which has to come out escaped with a backslash.
  object->Set("a", JSON::MakeString("x\"y", false));
  JSON::ArrayPtr array = JSON::MakeArray();
  // True and null inside an array check that nested literals are written as such, and that a null
  // element is kept.
  array->Append(JSON::MakeTrue());
  array->Append(JSON::MakeNull());
  const Case cases[] = {
      {0, nullptr, "", R"({"returnCode": 0, "commentary": "Success", "content": null})"},
      {93, nullptr, "",
       R"({"returnCode": 93, "commentary": "Empty URL path section. Cannot determine the service to use.", "content": null})"},
      {100, nullptr, "", R"({"returnCode": 100, "commentary": "The launcher is busy.", "content": null})"},
      {1, nullptr, "", R"({"returnCode": 1, "commentary": null, "content": null})"},
      {1, nullptr, "my own words", R"({"returnCode": 1, "commentary": "my own words", "content": null})"},
      {105, nullptr, "Verb 'PUT' is not allowed",
       R"({"returnCode": 105, "commentary": "Verb 'PUT' is not allowed", "content": null})"},
      {127, nullptr, "", R"({"returnCode": 127, "commentary": "QALSTART execution failed.", "content": null})"},
      {130, nullptr, "", R"({"returnCode": 130, "commentary": "QALSTART execution failed.", "content": null})"},
      {-3, nullptr, "", R"({"returnCode": -3, "commentary": null, "content": null})"},
      {0, object, "", R"({"returnCode": 0, "commentary": "Success", "content": {"b": 1, "a": "x\"y"}})"},
      {13, array, "line\nbreak",
       R"({"returnCode": 13, "commentary": "line\nbreak", "content": [true, null]})"},
      {0, JSON::MakeString("", false), "", R"({"returnCode": 0, "commentary": "Success", "content": ""})"},
      {0, JSON::MakeFalse(), "", R"({"returnCode": 0, "commentary": "Success", "content": false})"},
  };
  // The cases cover a known code, an unknown one, a negative one, and a comment that replaces the
  // table's text. Codes 127 and 130 share a message but must keep their own numbers. For 13 the
  // comment contains a real line break, which the expected raw string shows as a backslash and an
  // n. The last two cases show that an empty string and false count as content and do not turn
  // into null.
  for (const Case& c : cases) {
    EXPECT_EQ(ReturnCode::BuildJSONReponseObjectFromValue(c.code, c.value, c.comment), c.expected) << c.code;
  }
}

// Covers the three inputs the document overload tells apart: a parsed document, no document, and a
// driver that has parsed nothing.
TEST(ReturnCode, DocumentAnswerCarriesACopyAndLeavesTheDocument) {
  JSON::Driver document;
  // The input has no spaces while the expected texts do, so the output must come from the writer
  // and not from the original string.
  ASSERT_TRUE(document.Parse(R"({"k":[1,2],"s":"t"})"));
  // Kept to compare identity later, not just content.
  const JSON::ValuePtr rootBefore = document.GetRoot();
  EXPECT_EQ(ReturnCode::BuildJSONReponseObject(0, &document, ""),
            R"({"returnCode": 0, "commentary": "Success", "content": {"k": [1, 2], "s": "t"}})");
  // The driver must still hold the very same root object; a builder that moved the root into the
  // answer would fail here.
  EXPECT_EQ(document.GetRoot(), rootBefore);
  // The root could be the same object and still have been altered, so its text is compared as
  // well.
  EXPECT_EQ(document.ToString(), R"({"k": [1, 2], "s": "t"})");

  EXPECT_EQ(ReturnCode::BuildJSONReponseObject(100, nullptr, ""),
            R"({"returnCode": 100, "commentary": "The launcher is busy.", "content": null})");
  // Never parsed, so it has no root. The pointer is not null, which makes this a different path
  // from the call above.
  JSON::Driver empty;
  EXPECT_EQ(ReturnCode::BuildJSONReponseObject(100, &empty, "x"),
            R"({"returnCode": 100, "commentary": "x", "content": null})");
}

// Uses a local map, so the invented code 7 never reaches the process-wide table that the other
// tests count.
TEST(ReturnCode, RowRulesRefuseStillActiveAndKeepTheFirstMessage) {
  ReturnCode::Table table;
  // The exception is caught by hand because its full text is compared, not just its type.
  try {
    ReturnCode::PutRc(table, 259, "anything");
    // Reached only if PutRc returns normally, and ends the test at that point.
    FAIL() << "259 was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "This return code [259//259] is invalid as it will be confounded with the macro <STILL_ACTIVE>.");
  }
  // The refusal must come before the insertion, so nothing is left behind.
  EXPECT_TRUE(table.empty());
  ReturnCode::PutRc(table, 7, "first");
  // A repeated code is tolerated: this call must neither throw nor replace the text.
  ReturnCode::PutRc(table, 7, "second");
  // Asserted, because at() on the next line would throw if the row were missing.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(7), "first");
}

// Runs in a fresh process (a death test re-runs the program), so the table is
// not built yet when the eight threads ask for messages together.
TEST(ReturnCodeDeathTest, EightThreadsOnAFreshProcessBuildTheTableOnce) {
  // The threadsafe style starts the program anew for the child. A plain fork could inherit a table
  // already built by an earlier test, and there would be nothing left to race for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<std::string> messages(kThreads);
        std::vector<int> found(kThreads, 0);
        {
          std::vector<std::jthread> threads;
          for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. The rest is captured by reference and outlives them, since the jthreads
            // join at the end of the inner block. Each thread writes only its own element of the
            // two vectors, so no lock is needed; found holds int because vector<bool> packs its
            // elements into shared bits.
            threads.emplace_back([&, i] {
              // Holds each thread until all eight have arrived, so that their first lookups
              // overlap as closely as possible.
              start.arrive_and_wait();
              std::string message;
              // Threads 0, 2, 4 and 6 ask for 247, the last row inserted, and the others for 0,
              // the first. A thread let through before the fill was complete would be likely to
              // miss 247.
              found[i] = ReturnCode::GetReason(i % 2 == 0 ? 247 : 0, message);
              messages[i] = message;
            });
          }
        }
        bool sound = ReturnCode::BuildCountForTests() == 1;
        for (int i = 0; i < kThreads; ++i) {
          // A single wrong or missing answer makes the verdict false, and so does a fill count
          // other than 1. The verdict leaves the child as exit code 0 or 1, which is what the
          // parent checks.
          sound = sound && found[i] &&
                  messages[i] == (i % 2 == 0 ? "An internal error has occurred." : "Success");
        }
        std::exit(sound ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
