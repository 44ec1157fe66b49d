// The customer scripts: the arguments that the page's "params" become, and
// runs through the real daemon and the fake helper program, whose scripts
// write down what they were given.
#include "launcher/functions/script_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "launcher/foundation/json_driver.h"
#include "launcher/functions/function_daemon_test_support.h"

namespace {

using function_test::Answer;
using function_test::ReadFile;
using function_test::ReadLines;
using function_test::WriteFile;
using function_test::WriteMode;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Wraps the text in an object because the value under test may be a bare scalar: "5" is parsed as
// {"v": 5} and the member "v" is handed back. A parse error is recorded but does not stop the
// helper.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse("{\"v\": " + text + "}")) << text;
  return driver.GetRoot()->GetMember("v");
}

TEST(ScriptArguments, FromTheParamsOfThePage) {
  struct Case {
    std::string json;  // empty: absent
    bool accepted;
    Lines arguments;
  };
  // Worked through: the array drops null and the empty text and cuts 3.7 to 3, so six items leave
  // four arguments. The object gives name then value in sorted name order, and a null value leaves
  // the name alone: b, a, c become a, b, 2, c, 7. 4294967296 is 2^32, one past what 32 bits hold.
  const Case cases[] = {
      {"", true, {}},
      {"null", true, {}},
      // One text is a command line: its words.
      {"\"-a 1\"", true, {"-a", "1"}},
      {"\"x \\\"two words\\\"\"", true, {"x", "two words"}},
      // Each value is one argument as it is.
      {"[1, \"two words\", null, \"\", 3.7, -2]", true, {"1", "two words", "3", "-2"}},
      {"{\"b\": \"2\", \"a\": null, \"c\": 7}", true, {"a", "b", "2", "c", "7"}},
      {"{\"q\": \"say \\\"hi\\\"\"}", true, {"q", "say \"hi\""}},
      {"[]", true, {}},
      {"[true]", false, {}},
      {"[1, {}, \"x\", [2]]", false, {}},
      {"5", false, {}},
      {"true", false, {}},
      {"{\"a b\": \"1\"}", false, {}},
      {"{\"k\": [1]}", false, {}},
      {"[4294967296]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Lines arguments;
    // An absent "params" is a null pointer, which is a different input from the parsed JSON null
    // of the second case.
    EXPECT_EQ(FunctionalCore::ScriptArguments("[test] ", c.json.empty() ? nullptr : Parse(c.json), arguments),
              c.accepted);
    // After a refusal only the return value is checked; what the list then holds is left open.
    if (c.accepted) {
      EXPECT_EQ(arguments, c.arguments);
    }
  }
}

TEST(ScriptArguments, OneValueAsOneArgument) {
  struct Case {
    std::string json;
    bool accepted;
    std::string argument;
  };
  const Case cases[] = {
      {"null", true, ""}, {"12", true, "12"}, {"-3.9", true, "-3"}, {"\"a\"", true, "a"}, {"\"a b\"", true, "a b"},
      {"true", false, "kept"}, {"false", false, "kept"}, {"{}", false, "kept"}, {"[1]", false, "kept"},
      {"99999999999", false, "kept"},
  };
  for (const Case& c : cases) {
    // The starting text shows whether the function wrote at all: a refusal must leave "kept",
    // while null must replace it with an empty text.
    std::string argument = "kept";
    EXPECT_EQ(FunctionalCore::JsonValueToArgument(Parse(c.json), argument), c.accepted) << c.json;
    EXPECT_EQ(argument, c.argument) << c.json;
  }
  std::string argument = "kept";
  EXPECT_TRUE(FunctionalCore::JsonValueToArgument(nullptr, argument));
  EXPECT_EQ(argument, "");
}

// Installs one script that writes its arguments, its user id and its message file's path to a
// record, then acts on its first argument. Run() calls it through the daemon and takes that record
// apart.
class ScriptDaemonTest : public function_test::FunctionDaemonTest {
 protected:
  void SetUp() override {
    function_test::FunctionDaemonTest::SetUp();
    secret_ = root_ + "/secret";
    // The target of the "link" case: readable by its owner alone, so its text in an answer or in
    // the log would show that the daemon followed the script's link.
    WriteMode(secret_, "root's secret", fs::perms(0600));
    fs::create_directories(bin_ + "/CustomerScripts");
    // The first argument chooses what the script does with its message file.
    WriteMode(bin_ + "/CustomerScripts/script.sh",
              "#!/bin/sh\n"
              "{ for a in \"$@\"; do echo \"arg[$a]\"; done; echo \"uid $(id -u)\"\n"
              "  echo \"msg[$ZYLLauncherScriptOutputMessageFile]\"; } > '" + Record() + "'\n"
              "case \"$1\" in\n"
              "  fail) printf 'it failed\\r\\nreally' > \"$ZYLLauncherScriptOutputMessageFile\"; exit 3;;\n"
              "  quiet) exit 3;;\n"
              "  ok) echo unread > \"$ZYLLauncherScriptOutputMessageFile\"; exit 0;;\n"
              "  link) ln -s '" + secret_ + "' \"$ZYLLauncherScriptOutputMessageFile\"; exit 3;;\n"
              "esac\nexit 0\n",
              fs::perms(0755));
  }

  std::string Record() const { return Records() + "/script"; }

  // The record's lines, and the message file's path out of its last line.
  Lines Run(const std::string& params, Answer& answer, std::string& messageFile) {
    // Without this, a run that never started the script would be judged by the record of the run
    // before it.
    fs::remove(Record());
    // Empty `params` leaves the member out of the call altogether; the text "null" sends it as
    // JSON null.
    answer = Call("runScript", "{\"name\": \"script.sh\"" + (params.empty() ? "" : ", \"params\": " + params) + "}");
    Lines lines = ReadLines(Record());
    messageFile.clear();
    // The script writes arguments, then uid, then msg, so the lines are taken off from the back in
    // the reverse order.
    if (!lines.empty() && lines.back().rfind("msg[", 0) == 0) {
      // Five characters are not path: the four of "msg[" and the closing bracket. "msg[/a]" has 7,
      // so 2 are taken from position 4.
      messageFile = lines.back().substr(4, lines.back().size() - 5);
      lines.pop_back();
    }
    if (!lines.empty() && lines.back().rfind("uid ", 0) == 0) {
      EXPECT_EQ(lines.back(), "uid " + std::to_string(geteuid()));  // the session's user
      lines.pop_back();
    }
    return lines;
  }

  std::string secret_;
};

TEST_F(ScriptDaemonTest, ArgumentsTheScriptReceivesAndWhatItLeaves) {
  Start();
  struct Case {
    std::string params;
    int code;
    Lines arguments;  // what the script printed, one line per argument
    std::string commentary;
  };
  const std::string success = "\"Success\"";
  const std::string failed = "\"The targeted script has failed.\"";
  // The codes and texts follow the script's exit: 0 gives success even when a message was written,
  // 3 gives 245 with the message if one could be read, otherwise the general text. The "\r\n" that
  // "fail" writes comes back as a single "\n". The expected commentaries carry their JSON quotes.
  const Case cases[] = {
      {"", 0, {}, success},
      {"null", 0, {}, success},
      {"\"-a 1\"", 0, {"arg[-a]", "arg[1]"}, success},
      {"[1, \"two words\", null, \"\", 3.7]", 0, {"arg[1]", "arg[two words]", "arg[3]"}, success},
      {"{\"b\": \"2\", \"a\": null}", 0, {"arg[a]", "arg[b]", "arg[2]"}, success},
      {"[\"ok\", \"x\"]", 0, {"arg[ok]", "arg[x]"}, success},
      {"\"fail\"", 245, {"arg[fail]"}, "\"it failed\\nreally\""},
      {"\"quiet\"", 245, {"arg[quiet]"}, failed},
      {"\"link\"", 245, {"arg[link]"}, failed},
  };
  // The folder ends in six random characters and the dot of script.sh becomes an underscore; the
  // milliseconds at the end may be missing.
  const std::regex messageFile(".*/script_[A-Za-z0-9]{6}/msgfile_script_sh\\.[0-9]{8}Z[0-9]{6}(\\.[0-9]{3})?");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Answer answer;
    std::string message;
    EXPECT_EQ(Run(c.params, answer, message), c.arguments);
    EXPECT_EQ(answer.code, c.code) << answer.raw;
    EXPECT_EQ(answer.commentary, c.commentary) << answer.raw;
    EXPECT_TRUE(std::regex_match(message, messageFile)) << message;
    // The run's folder is gone with whatever the script left in it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(message).parent_path())));
  }
  // Covers the "link" case from both sides: the target was neither changed nor copied into the
  // log.
  EXPECT_EQ(ReadFile(secret_), "root's secret");
  EXPECT_FALSE(Logged("root's secret"));
  EXPECT_FALSE(Logged("unread"));  // a successful run's message is never read
  EXPECT_TRUE(Logged(" content: [it failed\nreally]"));
}

TEST_F(ScriptDaemonTest, RefusalsRunNothing) {
  Start();
  // Would leave a record if it ever ran, so a missing record proves that each refusal came before
  // the start.
  WriteFile(bin_ + "/CustomerScripts/not_run.sh", "#!/bin/sh\necho ran > '" + Record() + "'\n");
  struct Case {
    std::string params;
    int code;
  };
  // 240 is a name that is missing, empty or not a text; 241 a name with a path separator or a
  // trailing blank; 242 a script that does not exist; 246 params that cannot become arguments.
  const Case cases[] = {
      {"{}", 240},
      {"{\"name\": \"\"}", 240},
      {"{\"name\": 5}", 240},
      {"{\"name\": \"..\\\\not_run.sh\"}", 241},
      {"{\"name\": \"CustomerScripts/not_run.sh\"}", 241},
      {"{\"name\": \"not_run.sh \"}", 241},
      {"{\"name\": \"missing.sh\"}", 242},
      {"{\"name\": \"not_run.sh\", \"params\": [true]}", 246},
      {"{\"name\": \"not_run.sh\", \"params\": 5}", 246},
      {"{\"name\": \"not_run.sh\", \"params\": {\"a b\": \"1\"}}", 246},
      {"{\"name\": \"not_run.sh\", \"params\": [4294967296]}", 246},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Call("runScript", c.params).code, c.code);
  }
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_TRUE(Logged("Unsupported JSON value [true] type! Supported types: [String/Number/Null]"));
  EXPECT_TRUE(Logged("Unsupported parameter type: <5>"));
  // The script of a name that passes runs.
  EXPECT_EQ(Call("runScript", "{\"name\": \"not_run.sh\"}").code, 0);
  // Shows that the missing record above was due to the refusals and not to a script unable to
  // write it.
  EXPECT_EQ(ReadFile(Record()), "ran\n");
}

TEST_F(ScriptDaemonTest, TheTraySeesTheRunInOrder) {
  const std::string received = root_ + "/tray";
  function_test::TrayReceiver tray(root_ + "/rt", received);
  ASSERT_TRUE(tray.Ready());
  Start();
  Answer answer;
  std::string message;
  Run("\"fail\"", answer, message);
  EXPECT_EQ(answer.code, 245);
  // The messages may arrive after the answer does, so the test waits for the fourth line before it
  // compares the order.
  ASSERT_TRUE(http_test::WaitUntil([&] { return ReadLines(received).size() >= 4; }));
  EXPECT_EQ(ReadLines(received), (Lines{"1041 0 0", "1038 0 0", "1042 0 0", "1040 0 0"}));
}

}  // namespace
