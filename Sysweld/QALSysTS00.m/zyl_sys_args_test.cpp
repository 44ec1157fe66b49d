/*
 * Exercises parsing, run-time changes, mirroring and masking through the public functions. The
 * tests that touch the dictionary share the single process-wide one, so entries left by one test
 * can still be there in the next; a test that needs known content calls ZYLSysParseCmdLine first,
 * which discards what is there. Strings to be filled are often preset to a marker, so that a value
 * left alone can be told from one written as empty. Mirrored targets are collected in a global
 * list, and the mirror is uninstalled again before that list is checked.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// No value means the caller's string must stay untouched, which is not the same as an empty value.
// Count 1 with no value is the "-maintenance" case.
struct Expected {
  int count;
  std::optional<std::string> value;
};
using Dictionary = std::map<std::string, Expected>;

// Parses `arguments` (program first) into the dictionary and reads every
// expected name back, and checks that no other name was made.
void ExpectParse(const std::vector<std::string>& arguments, const Dictionary& expected) {
  std::vector<const char*> argv;
  // The pointers borrow from the caller's strings, which outlive argv. No null terminator is
  // added, so the parser has to stop by the count alone.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  const std::string label = ::testing::PrintToString(arguments);
  ZYLSysParseCmdLine(static_cast<int>(argv.size()), argv.data());

  // The map folds repeated names into one, since the raw entry list still has both of "-Url first
  // -Url second" while the dictionary keeps the first. Equal sizes plus finding every expected
  // name below means the two name sets are the same.
  std::map<std::string, int> made;
  for (const ZYLSysArgEntry& entry : ZYLSysParseCmdLineEntries(static_cast<int>(argv.size()), argv.data())) {
    made[entry.name] = 1;
    EXPECT_EQ(entry.runtime, 0) << label;
  }
  EXPECT_EQ(made.size(), expected.size()) << label;
  for (const auto& [name, want] : expected) {
    int count = -1;
    int runtime = -1;
    std::string value = "<untouched>";
    ASSERT_EQ(ZYLSysTSGetArgEx(name, &count, &runtime, &value), S_OK) << label << " " << name;
    EXPECT_EQ(count, want.count) << label << " " << name;
    EXPECT_EQ(runtime, 0) << label << " " << name;
    EXPECT_EQ(value, want.value.value_or("<untouched>")) << label << " " << name;
  }
}

// The three "-maintenance" cases fix its position rule: count 1 needs index 2 and argc 3, so it is
// 0 alone (argc 2) and before "y" (argc 4). In "-e one /regserver \stop -y" the joined value ends
// before the backslash, "/regserver" is parsed again as a flag, and "\stop" makes no entry.
TEST(ZYLSysArgs, CommandLineTableMakesTheExpectedDictionary) {
  const std::optional<std::string> none;
  struct Case {
    std::vector<std::string> arguments;
    Dictionary expected;
  } cases[] = {
      {{"hub", "-help", "-admin", "-batch", "/regserver", "/unregserver"},
       {{"help", {0, none}}, {"admin", {0, none}}, {"batch", {0, none}}, {"regserver", {0, none}},
        {"unregserver", {0, none}}}},
      {{"hub", "-Url", "x"}, {{"Url", {1, "x"}}}},
      {{"hub", "-Url"}, {{"Url", {0, none}}}},
      {{"hub", "-Url=x"}, {{"Url", {1, "x"}}}},
      {{"hub", "-environment", "v"}, {{"env", {1, "v"}}}},
      {{"hub", "-env"}, {{"env", {0, none}}}},
      {{"hub", "-direnvX", "d", "-workbenchY", "w"}, {{"direnv", {1, "d"}}, {"workbench", {1, "w"}}}},
      {{"hub", "-object", "o", "-serviceId", "s", "-objectType", "t", "-file", "f"},
       {{"object", {1, "o"}}, {"serviceId", {1, "s"}}, {"objectType", {1, "t"}}, {"file", {1, "f"}}}},
      {{"hub", "-Sli", "-Cas", "-Ctx", "c"}, {{"Sli", {1, "-Cas"}}, {"Ctx", {1, "c"}}}},
      {{"hub", "--name=value", "-a=b=c", "-=e"}, {{"name", {1, "value"}}, {"a", {1, "b=c"}}, {"", {1, "e"}}}},
      {{"hub", "--long", "-short", "plain", "/other"}, {{"long", {0, none}}, {"short", {0, none}}}},
      {{"hub", "-Url", "first", "-Url", "second"}, {{"Url", {1, "first"}}}},
      {{"hub", "-Url=first", "-Url", "second"}, {{"Url", {1, "first"}}}},
      {{"hub", "-e", "one", "two", "-x"}, {{"e", {1, "one two"}}, {"x", {0, none}}}},
      {{"hub", "-e", "one", "/regserver", "\\stop", "-y"},
       {{"e", {1, "one /regserver"}}, {"regserver", {0, none}}, {"y", {0, none}}}},
      {{"hub", "-e", "-v", "w"}, {{"e", {1, "-v w"}}}},
      {{"hub", "-e"}, {{"e", {0, none}}}},
      {{"hub", "-render=", "-render=gl"}, {{"render", {1, ""}}}},
      {{"hub", "x", "-maintenance"}, {{"maintenance", {1, none}}}},
      {{"hub", "-maintenance"}, {{"maintenance", {0, none}}}},
      {{"hub", "x", "-maintenance", "y"}, {{"maintenance", {0, none}}}},
      {{"hub", "-", "--"}, {{"", {0, none}}}},
      {{"hub"}, {}},
  };
  for (const Case& c : cases) {
    ExpectParse(c.arguments, c.expected);
  }
}

TEST(ZYLSysArgs, NameHashIsDjb2OverSignedBytes) {
  // Values worked out independently (Python, bytes above 0x7F as negatives).
  const struct {
    const char* name;
    std::uint32_t hash;
  } cases[] = {{"", 5381u}, {"a", 177670u}, {"Url", 193473432u}, {"\xff", 177572u}, {"LoginWithUI", 4005209176u}};
  // 5381 * 33 is 177573; the byte 0xFF counts as -1 and gives 177572, where an unsigned byte would
  // give 177828.
  for (const auto& c : cases) EXPECT_EQ(ZYLSysArgHash(c.name), c.hash) << c.name;
}

TEST(ZYLSysArgs, RunTimeArgumentsAreAddedReplacedAndRemoved) {
  const char* argv[] = {"hub", "-Url", "http://a", "-batch"};
  ZYLSysParseCmdLine(4, argv);

  int count = -1;
  int runtime = -1;
  std::string value;
  // A run-time argument replaces a command-line one of the same name.
  ASSERT_EQ(ZYLSysTSAddArg("Url", std::string_view("http://b")), S_OK);
  ASSERT_EQ(ZYLSysTSGetArgEx("Url", &count, &runtime, &value), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(runtime, 1);
  EXPECT_EQ(value, "http://b");

  // An empty value is a value; no value is none.
  ASSERT_EQ(ZYLSysTSAddArg("LoginWithUI", std::string_view("")), S_OK);
  value = "kept";
  ASSERT_EQ(ZYLSysTSGetArg("LoginWithUI", &count, &value), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(value, "");
  // nullptr selects the pointer overload, because reaching the string_view one would need a
  // user-defined conversion.
  ASSERT_EQ(ZYLSysTSAddArg("offline", nullptr), S_OK);
  // A literal nullptr would fit both string types, so the header's nullptr_t overloads take it.
  EXPECT_EQ(ZYLSysTSGetArg("offline", &count, nullptr), S_OK);
  EXPECT_EQ(ZYLSysTSGetArgEx("offline", &count, &runtime, nullptr), S_OK);
  value = "kept";
  ASSERT_EQ(ZYLSysTSGetArg("offline", &count, &value), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(value, "kept");

  // The framework's strings: UTF-16 in, stored as UTF-8, UTF-16 or UTF-8 out;
  // a null string is no value.
  const QALUnicodeString wide = QALUnicodeString::FromUTF16(u"caf\u00e9 \U0001F600");
  ASSERT_EQ(ZYLSysTSAddArg("Prfctx", &wide), S_OK);
  ASSERT_EQ(ZYLSysTSGetArg("Prfctx", &count, &value), S_OK);
  // U+00E9 becomes two UTF-8 bytes, and U+1F600, a surrogate pair in UTF-16, becomes one sequence
  // of four.
  EXPECT_EQ(value, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  QALUnicodeString read("old");
  ASSERT_EQ(ZYLSysTSGetArgEx("Prfctx", &count, &runtime, &read), S_OK);
  EXPECT_TRUE(read == wide);
  const QALUnicodeString null(QALUnicodeString::NullTag::Null);
  ASSERT_EQ(ZYLSysTSAddArg("Prfctx", &null), S_OK);
  read = "kept";
  ASSERT_EQ(ZYLSysTSGetArgOrDefault("Prfctx", &count, &runtime, &read), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(read == "kept");

  // Names are case-sensitive; absent names give the "file not found" code
  // and leave the caller's value alone.
  value = "default";
  EXPECT_EQ(ZYLSysTSGetArgOrDefault("url", &count, &runtime, &value), static_cast<ZYLSysResult>(0x80070002u));
  EXPECT_EQ(value, "default");

  EXPECT_EQ(ZYLSysTSRemoveArg("batch"), S_OK);
  EXPECT_EQ(ZYLSysTSRemoveArg("batch"), E_FAIL);
  EXPECT_EQ(ZYLSysTSGetArg("batch", &count, &value), static_cast<ZYLSysResult>(0x80070002u));

  // A later parse discards every run-time argument.
  ZYLSysParseCmdLine(4, argv);
  EXPECT_EQ(ZYLSysTSGetArg("offline", &count, &value), static_cast<ZYLSysResult>(0x80070002u));
  ASSERT_EQ(ZYLSysTSGetArgEx("Url", &count, &runtime, &value), S_OK);
  EXPECT_EQ(runtime, 0);
  EXPECT_EQ(value, "http://a");
}

// ---- Mirroring ----------------------------------------------------------------

std::mutex gMirroredMutex;
std::vector<std::string> gMirrored;

// Mirrors "into the same process": reads and writes the dictionary from this
// thread and from another one, which would block for ever if the adding
// thread still held the dictionary's lock.
void MirrorIntoThisProcess(const std::string& target) {
  {
    std::lock_guard<std::mutex> lock(gMirroredMutex);
    gMirrored.push_back(target);
  }
  int count = 0;
  std::string value;
  // The async policy guarantees a real second thread instead of a deferred call on this one.
  auto reader = std::async(std::launch::async, [&] { return ZYLSysTSGetArg("Password", &count, &value); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "reader blocked";
  EXPECT_EQ(reader.get(), S_OK);
  // Takes the lock exclusively on the adding thread. The name is normally absent and the result
  // does not matter; a removal is not mirrored, so this does not recurse.
  ZYLSysTSRemoveArg("MirrorSeen");
}

std::string DecodeQueryWithPython(const std::string& target) {
  // Python's own URL parser decodes the query: name and value come back as
  // they were given.
  const std::string command =
      "python3 -c 'import sys, urllib.parse as u; q = u.urlsplit(sys.argv[1]).query; "
      "print(repr(u.parse_qs(q, keep_blank_values=True)), end=\"\")' '" +
      target + "'";
  // The target can stand between single quotes in the shell command because percent-encoding
  // leaves no quote in name or value. If popen fails, the loop is skipped and the empty result
  // fails the comparison.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

TEST(ZYLSysArgs, RunTimeArgumentsAreMirroredEncodedAndWithoutTheLock) {
  {
    std::lock_guard<std::mutex> lock(gMirroredMutex);
    gMirrored.clear();
  }
  ZYLSysTSSetArgMirror(&MirrorIntoThisProcess);
  // Must be the first add, since the mirror looks "Password" up on every call, this one included;
  // the entry is stored before the mirror runs.
  ASSERT_EQ(ZYLSysTSAddArg("Password", std::string_view("p&w=d %/?\xC3\xA9")), S_OK);
  ASSERT_EQ(ZYLSysTSAddArg("LoginWithUI", std::string_view("")), S_OK);
  ASSERT_EQ(ZYLSysTSAddArg("a b", nullptr), S_OK);
  EXPECT_EQ(ZYLSysTSRemoveArg("a b"), S_OK);  // removing mirrors nothing
  ZYLSysTSSetArgMirror(nullptr);
  ASSERT_EQ(ZYLSysTSAddArg("NotMirrored", std::string_view("x")), S_OK);

  std::lock_guard<std::mutex> lock(gMirroredMutex);
  ASSERT_EQ(gMirrored.size(), 3u);
  // '&' and '=' inside the value become %26 and %3D; left as they are, they would split it into
  // another query parameter.
  EXPECT_EQ(gMirrored[0], "/VqHub/ZYLSysTSAddArg?ArgName=Password&ArgValue=p%26w%3Dd%20%25%2F%3F%C3%A9");
  EXPECT_EQ(gMirrored[1], "/VqHub/ZYLSysTSAddArg?ArgName=LoginWithUI");
  EXPECT_EQ(gMirrored[2], "/VqHub/ZYLSysTSAddArg?ArgName=a%20b");
  EXPECT_EQ(DecodeQueryWithPython(gMirrored[0]), "{'ArgName': ['Password'], 'ArgValue': ['p&w=d %/?\xC3\xA9']}");
}

TEST(ZYLSysArgs, SecretArgumentsAreMaskedForTraces) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {{"Password", true},       {"User", true},       {"Cas", true},     {"SecurityToken", true},
               {"TransientTicket", true}, {"ticket", true},     {"LoginTICKET2", true},
               {"password", true},       {"Url", false},       {"LoginWithUI", false}, {"Tick", false}};
  // "Tick" is a near miss: a name must hold the whole word "ticket", in any case, while
  // "LoginTICKET2" has it in the middle.
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLSysArgIsSecret(c.name), c.secret) << c.name;
    EXPECT_EQ(ZYLSysArgValueForTrace(c.name, "s3cret"), c.secret ? "***" : "s3cret") << c.name;
  }
}

TEST(ZYLSysArgs, InitParsesOnlyOnce) {
  const char* argv[] = {"hub", "-Url", "one"};
  // The once flag is per process and direct parses do not set it, so earlier tests do not use it
  // up. Both calls return S_OK, which is why the marker is needed to tell whether a parse took
  // place.
  EXPECT_EQ(ZYLSysTSInitArgs(3, argv), S_OK);
  int count = 0;
  std::string value;
  ASSERT_EQ(ZYLSysTSAddArg("Marker", std::string_view("set")), S_OK);
  // A second call does not parse again: a parse would drop "Marker".
  EXPECT_EQ(ZYLSysTSInitArgs(3, argv), S_OK);
  EXPECT_EQ(ZYLSysTSGetArg("Marker", &count, &value), S_OK);
  EXPECT_EQ(value, "set");
}

}  // namespace
