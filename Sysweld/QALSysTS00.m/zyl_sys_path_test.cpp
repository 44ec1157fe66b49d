/*
 * Checks the path class and the free functions around it, mostly with tables whose rows give an
 * input, the expected result code and the expected text. Many tests need nothing but text; those
 * on the fixture get a private folder, build files, links and pipes in it and compare the answers
 * with the file system or with shell tools. Two tests do their work in a child process: a fixture
 * test starts this same program with a filter and an extra environment variable, and they skip
 * themselves where that variable is missing. A fake real-path resolver is registered during static
 * initialisation, so marker paths can be resolved for one known text.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_dir_iterator.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path_impl.h"
#include "platform/environment.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace {

namespace fs = std::filesystem;

// A stand-in for the platform's real-path resolver, offered to this program
// under the group library's names: it knows the marker text that names /tmp
// and no other.
ZYLSysResult FakeGetRealPath(const char16_t* path, char16_t** realPath, int, int, int) {
  // The whole text is compared, so a longer path below the known one is refused too. On refusal
  // the output pointer is left untouched.
  if (std::u16string_view(path) != u"\x01\x02\\tmp") return E_NOTIMPL;
  const std::u16string resolved = u"/tmp";
  *realPath = new char16_t[resolved.size() + 1];
  // The copy takes size() + 1 units so that the terminating zero goes along: five units for
  // "/tmp". The array comes from new[] and is not released here, so it belongs to the caller from
  // now on.
  std::copy(resolved.c_str(), resolved.c_str() + resolved.size() + 1, *realPath);
  return S_OK;
}

// Runs before main, so the resolver is in place when the first test asks for a real path. The cast
// to void* drops the signature: the compiler will not notice if the fake and its callers stop
// agreeing on the parameters. The marker path test checks that this value is 0.
const int kFakeResolverRegistered =
    ZYLSysRegisterLoadableFunction("KX0GROUP", "ZYLGetRealPath", reinterpret_cast<void*>(&FakeGetRealPath));

// Lets a failed comparison show a result code in its usual hexadecimal form instead of a negative
// decimal number. The text needs 11 bytes with its terminator: "0x", eight digits and the zero.
std::string Hex(ZYLSysResult result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// A private folder for one test, removed with everything in it.
class ZYLSysPathFiles : public ::testing::Test {
 protected:
  // A true return value means failure here. The fatal assertion then keeps the test body from
  // running without a folder.
  void SetUp() override { ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zylpath", root_)); }
  // The owner's rights are put back first, because a test may have changed the mode of the folder.
  // Both calls use the error_code overloads, so a failed clean-up neither throws nor fails the
  // test.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  // Joins the texts as they are, without canonicalising them, so a test can pass doubled slashes
  // or bytes that are not UTF-8.
  std::string At(const std::string& relative) const { return root_ + "/" + relative; }
  // Replaces a file that exists already and does not create missing folders. The stream is a
  // temporary that closes at the end of the statement, so the content can be read by the next
  // step.
  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // After a failed build the path is returned all the same and the test goes on.
  static ZYLSysPath Path(const std::string& text) {
    ZYLSysPath path;
    EXPECT_EQ(path.BuildFromUTF8(text), S_OK) << text;
    return path;
  }
  // What an independent program says.
  static std::string Run(const std::string& command) {
    // Stays empty when the pipe cannot be opened. Lines longer than the buffer arrive in pieces
    // and are joined again here.
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    // The trailing newlines are gone by now, so the output of a command can be compared directly
    // with the bare expected text.
    return output;
  }

  // Runs one test of this program in a child (as the account, when given)
  // with the extra environment; the test must pass there. Gives its output.
  std::string RunOneTestInAChild(const std::string& test, std::vector<std::string> environment,
                                 const std::optional<platform::UserAccount>& account) {
    std::string self;
    EXPECT_FALSE(platform::ExecutablePath(self));
    platform::StartRequest request;
    // The filter names a single test, so the child does not run the whole program again, including
    // the test that started it.
    request.argv = {self, "--gtest_filter=" + test};
    // The list was taken by value, so this entry can be added without changing the caller's list
    // before it is moved into the request.
    environment.push_back("PATH=/usr/bin:/bin");
    request.environment = std::move(environment);
    request.user = account;
    request.outputFile = At("child.log");
    platform::StartedProcess started;
    std::optional<std::uint32_t> code;
    EXPECT_FALSE(platform::StartProcess(request, started));
    // The log is read after the child has ended; reading it earlier could miss the end of the
    // output.
    EXPECT_FALSE(started.handle.Wait(code));
    std::ifstream log(At("child.log"));
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function.
    const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // An absent exit code becomes 99 and so counts as a failure.
    EXPECT_EQ(code.value_or(99), 0u) << output;
    // The exit code alone is not enough: a child whose test was skipped, or whose filter matched
    // nothing, also ends with 0. The summary line proves that one test really ran and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return output;
  }

  // Filled by SetUp and without a trailing slash of its own; At puts the separator in.
  std::string root_;
};

TEST(ZYLSysPath, TextsAreClassifiedAndStoredInTheirCanonicalForm) {
  // Sits exactly on the limit and must be accepted; the row with one more character must fail,
  // which pins the limit as inclusive.
  const std::string longName(kZYLSysPathMaxUnits, 'a');
  std::string longEmoji;  // 16384 characters of two UTF-16 units each
  // One round adds four UTF-8 bytes that make a surrogate pair in UTF-16, so the text ends at
  // 65536 bytes and 16384 * 2 = 32768 units.
  for (int i = 0; i < 16384; ++i) longEmoji += "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    ZYLSysResult result;
    // What GetKind gives after the build. The rows that fail expect 1, the value of a path that
    // holds no text.
    int kind;
    std::string stored;
  } cases[] = {
      {"/", S_OK, 0x02, "/"},
      {"/a/b/../c/", S_OK, 0x02, "/a/c"},
      {"//a//./b//", S_OK, 0x02, "/a/b"},
      {"/../..", S_OK, 0x02, "/"},
      {"/a/b/..", S_OK, 0x02, "/a"},
      {"a/b/", S_OK, 0x04, "a/b"},
      {"a/../b", S_OK, 0x04, "a/../b"},
      {"a//", S_OK, 0x04, "a/"},
      // Windows-form texts are names, never rewritten.
      {"C:\\a\\b", S_OK, 0x04, "C:\\a\\b"},
      {"C:", S_OK, 0x04, "C:"},
      {"x\\y", S_OK, 0x04, "x\\y"},
      {"\\\\srv\\share\\x", S_OK, 0x04, "\\\\srv\\share\\x"},
      {"\\\\?\\C:\\x", S_OK, 0x04, "\\\\?\\C:\\x"},
      {"a:b<c>|\"*?", S_OK, 0x04, "a:b<c>|\"*?"},
      {"\x01\x05name", S_OK, 0x04, "\x01\x05name"},
      {"http://host/a/", S_OK, 0x20, "http://host/a"},
      {"https://host", S_OK, 0x40, "https://host"},
      {"https://host/a b/../c", S_OK, 0x40, "https://host/a b/../c"},
      {"http://", E_FAIL, 1, ""},
      {"https://", E_FAIL, 1, ""},
      {"http://host/\xC3\xA4", E_FAIL, 1, ""},
      {"http://host/\t", E_FAIL, 1, ""},
      {"HTTP://host", S_OK, 0x04, "HTTP://host"},
      {std::string("\x01\x02\\folder/x", 11), S_OK, 0x80, std::string("\x01\x02\\folder/x", 11)},
      {std::string("\x01\x02\\", 3), E_FAIL, 1, ""},
      {"", E_INVALIDARG, 1, ""},
      {"\xFF/a", E_INVALIDARG, 1, ""},
      {"/a\xC3", E_INVALIDARG, 1, ""},
      {std::string("/a\0b", 4), E_FAIL, 1, ""},
      {longName, S_OK, 0x04, longName},
      {longName + "b", E_FAIL, 1, ""},
      {longEmoji, E_FAIL, 1, ""},
  };
  for (const auto& c : cases) {
    ZYLSysPath path;
    // Passing a view keeps the length, so a zero byte inside the text reaches the call. As a plain
    // pointer, "/a\0b" would end after "/a" and be accepted. The messages are cut to 40 bytes
    // because some rows are very long.
    EXPECT_EQ(Hex(path.BuildFromUTF8(std::string_view(c.text))), Hex(c.result)) << c.text.substr(0, 40);
    EXPECT_EQ(path.GetKind(), c.kind) << c.text.substr(0, 40);
    int error = 0;
    EXPECT_EQ(path.ToUTF8(&error), c.stored) << c.text.substr(0, 40);
    // ToUTF8 reports that the path is unset, not why the build failed. A text that is not UTF-8
    // gives E_INVALIDARG when built but E_FAIL when read back.
    EXPECT_EQ(Hex(error), Hex(c.result == S_OK ? S_OK : E_FAIL)) << c.text.substr(0, 40);
  }
}

TEST(ZYLSysPath, Utf16TextsBuildTheSamePaths) {
  struct Case {
    std::u16string text;
    ZYLSysResult result;
    std::string stored;
    std::u16string stored16;
  } cases[] = {
      {u"/tmp/\u00e4\U0001F600/../x", S_OK, "/tmp/x", u"/tmp/x"},
      {u"/tmp/\u00e4\U0001F600", S_OK, "/tmp/\xC3\xA4\xF0\x9F\x98\x80", u"/tmp/\u00e4\U0001F600"},
      {u"", E_FAIL, "", u""},
      {std::u16string(1, char16_t(0xD800)) + u"/a", E_INVALIDARG, "", u""},
      {u"/a" + std::u16string(1, char16_t(0xDC00)), E_INVALIDARG, "", u""},
  };
  for (const auto& c : cases) {
    ZYLSysPath path;
    EXPECT_EQ(Hex(path.BuildFromUTF16(std::u16string_view(c.text))), Hex(c.result));
    EXPECT_EQ(path.ToUTF8(), c.stored);
    EXPECT_TRUE(path.ToUTF16() == c.stored16);
  }
  ZYLSysPath path;
  // The casts select the pointer overloads. A null pointer is reported as E_FAIL in both
  // encodings.
  EXPECT_EQ(path.BuildFromUTF16(static_cast<const char16_t*>(nullptr)), E_FAIL);
  EXPECT_EQ(path.BuildFromUTF8(static_cast<const char*>(nullptr)), E_FAIL);
  // A negative code already in *error makes the call do nothing.
  ASSERT_EQ(path.BuildFromUTF8("/a"), S_OK);
  // The path holds "/a" at this point, so the empty answer below comes from the code passed in and
  // not from a missing text.
  int error = E_INVALIDARG;
  EXPECT_EQ(path.ToUTF8(&error), "");
  EXPECT_EQ(error, E_INVALIDARG);
}

TEST(ZYLSysPath, ComponentsAreAppendedAndCanonicalisedAgain) {
  struct Case {
    std::string base;
    std::string component;
    ZYLSysResult result;
    std::string stored;
  } cases[] = {
      {"/a", ".", S_OK, "/a"},
      {"/a", "/sub/", S_OK, "/a/sub"},
      {"/a", "", S_OK, "/a"},
      {"/a", "b/../c", S_OK, "/a/c"},
      {"/a", "../../..", S_OK, "/"},
      {"/a", "x:y", S_OK, "/a/x:y"},
      {"/a", "x\\y", S_OK, "/a/x\\y"},
      {"/", "b", S_OK, "/b"},
      {"rel", "b", S_OK, "rel/b"},
      {"rel", "../b", S_OK, "rel/../b"},
      {"C:\\a", "b", S_OK, "C:\\a/b"},
      {"http://h/a", "b", S_OK, "http://h/a/b"},
      {"http://h", "", S_OK, "http://h/"},
      {"/a", std::string("b\0c", 3), E_FAIL, "/a"},
      {"/a", "\xFF", E_INVALIDARG, "/a"},
      {"/a", std::string(kZYLSysPathMaxUnits, 'n'), E_FAIL, "/a"},
  };
  for (const auto& c : cases) {
    ZYLSysPath path;
    ASSERT_EQ(path.BuildFromUTF8(std::string_view(c.base)), S_OK) << c.base;
    EXPECT_EQ(Hex(path.AppendUTF8(std::string_view(c.component))), Hex(c.result))
        << c.base << " + " << c.component.substr(0, 20);
    // The failing rows expect the base text here, so a refused component must leave the path as it
    // was.
    EXPECT_EQ(path.ToUTF8(), c.stored) << c.base << " + " << c.component.substr(0, 20);
  }
  ZYLSysPath unset;
  EXPECT_EQ(unset.AppendUTF8("b"), E_FAIL);
  // The path is still unset, yet the code is not E_FAIL: a null argument outranks the missing
  // text.
  EXPECT_EQ(unset.AppendUTF8(static_cast<const char*>(nullptr)), E_INVALIDARG);
  ZYLSysPath wide;
  ASSERT_EQ(wide.BuildFromUTF8("/a"), S_OK);
  EXPECT_EQ(wide.AppendUTF16(u"\u00e4"), S_OK);
  EXPECT_EQ(wide.ToUTF8(), "/a/\xC3\xA4");
}

// AppendName is stricter than AppendUTF8, which takes slashes, ".." and backslashes. Here the name
// has to be one component: separators of both kinds, ".", "..", the empty name, a zero byte and
// invalid UTF-8 are refused. Names that merely look odd, such as "..." or "a:b", pass.
TEST(ZYLSysPath, AnOutsideNameIsAppendedOnlyWhenItStaysInTheFolder) {
  struct Case {
    std::string name;
    ZYLSysResult result;
  } cases[] = {
      {"card.txt", S_OK},   {"...", S_OK},          {"a:b", S_OK},           {"a b", S_OK},
      {"..", E_INVALIDARG}, {".", E_INVALIDARG},    {"", E_INVALIDARG},      {"a/b", E_INVALIDARG},
      {"/a", E_INVALIDARG}, {"a/", E_INVALIDARG},   {"..\\x", E_INVALIDARG}, {"a\\b", E_INVALIDARG},
      {std::string("a\0b", 3), E_INVALIDARG},       {"\xC0\xAF", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    ZYLSysPath path;
    ASSERT_EQ(path.BuildFromUTF8("/data/cards"), S_OK);
    EXPECT_EQ(Hex(path.AppendName(std::string_view(c.name))), Hex(c.result)) << c.name;
    // After a refusal the folder must be unchanged, so a caller cannot end up with half a name
    // appended.
    EXPECT_EQ(path.ToUTF8(), c.result == S_OK ? "/data/cards/" + c.name : "/data/cards") << c.name;
  }
  ZYLSysPath path;
  ASSERT_EQ(path.BuildFromUTF8("/data"), S_OK);
  EXPECT_EQ(path.AppendName(std::u16string_view(u"..")), E_INVALIDARG);
  EXPECT_EQ(path.AppendName(std::u16string_view(u"\u00e4")), S_OK);
  EXPECT_EQ(path.ToUTF8(), "/data/\xC3\xA4");
}

TEST(ZYLSysPath, ParentAndFileNameSplitAtTheLastSeparator) {
  const std::string marker("\x01\x02\\", 3);
  struct Case {
    std::string text;
    ZYLSysResult result;
    std::string parent;
    int parentKind;
    std::string name;
    int nameKind;
  } cases[] = {
      {"/a/b", S_OK, "/a", 0x02, "b", 0x04},
      {"/a", S_OK, "/", 0x02, "a", 0x04},
      {"/", S_FALSE, "", 1, "/", 0x02},
      {"a/b/c", S_OK, "a/b", 0x04, "c", 0x04},
      {"a//b", S_OK, "a", 0x04, "b", 0x04},
      {"a", S_FALSE, "", 1, "a", 0x04},
      {"C:\\x\\y", S_FALSE, "", 1, "C:\\x\\y", 0x04},
      {"http://h/a/b/", S_OK, "http://h/a", 0x20, "b", 0x04},
      {"https://h/a", S_OK, "https://h", 0x40, "a", 0x04},
      {"http://h", S_FALSE, "", 1, "http://h", 0x20},
      {marker + "a/b", S_OK, marker + "a", 0x80, "b", 0x04},
      {marker + "a", S_FALSE, "", 1, marker + "a", 0x80},
  };
  for (const auto& c : cases) {
    ZYLSysPath path;
    ASSERT_EQ(path.BuildFromUTF8(std::string_view(c.text)), S_OK) << c.text;
    int error = 0;
    const ZYLSysPath parent = path.GetParent(&error);
    EXPECT_EQ(Hex(error), Hex(c.result)) << c.text;
    EXPECT_EQ(parent.ToUTF8(), c.parent) << c.text;
    EXPECT_EQ(parent.GetKind(), c.parentKind) << c.text;
    // Cleared so that the code checked next is the one from GetFileName and not what GetParent
    // left behind.
    error = 0;
    const ZYLSysPath name = path.GetFileName(&error);
    EXPECT_EQ(Hex(error), Hex(c.result)) << c.text;
    EXPECT_EQ(name.ToUTF8(), c.name) << c.text;
    EXPECT_EQ(name.GetKind(), c.nameKind) << c.text;
  }
  ZYLSysPath unset;
  int error = 0;
  // An unset path differs from one without a parent: the first gives E_FAIL, the second S_FALSE,
  // though the returned parent is unset in both cases.
  EXPECT_EQ(unset.GetParent(&error).GetKind(), 1);
  EXPECT_EQ(error, E_FAIL);
}

TEST(ZYLSysPath, KindNumbersOfTexts) {
  struct Case {
    std::u16string text;
    int kind;
    ZYLSysResult result;
  } cases[] = {
      {u"\x01\x02\\a", 5, S_OK},      {u"http://h", 2, S_OK},        {u"https://h", 10, S_OK},
      {u"https://", 16, S_OK},        {u"/", 4, S_OK},               {u"/a/b", 4, S_OK},
      {u"QALDLN://x/y", 9, S_OK},     {u"ftp://x", 16, S_OK},        {u"C:\\x", 6, S_OK},
      {u"\\\\srv\\share", 6, S_OK},   {u"ab", 6, S_OK},              {u"a", -1, E_FAIL},
  };
  for (const auto& c : cases) {
    // Starts at 0 so that the -1 of the failing row shows that the output is written on failure as
    // well.
    int kind = 0;
    EXPECT_EQ(ZYLSysGetPathKind(c.text.c_str(), &kind), c.result);
    EXPECT_EQ(kind, c.kind);
  }
  int kind = 0;
  EXPECT_EQ(Hex(ZYLSysGetPathKind(nullptr, &kind)), "0x80070006");
  EXPECT_EQ(Hex(ZYLSysGetPathKind(u"/a", nullptr)), "0x80070006");
  // With a length, only that many units count.
  EXPECT_EQ(ZYLSysGetPathKind(u"http://host", &kind, 7), S_OK);
  EXPECT_EQ(kind, 16);
}

// The value is built from the failure bit, the facility shifted left by 16 and the code: 5 in
// facility 7 gives 0x80000000 + 0x70000 + 5 = 0x80070005. Code 0 gets the failure bit too, so the
// function must not be handed a success code in the hope of getting S_OK.
TEST(ZYLSysPath, ResultCodesInAFacility) {
  struct Case {
    std::uint32_t code;
    std::uint32_t facility;
    std::uint32_t expected;
  } cases[] = {
      {5, 7, 0x80070005u}, {0, 7, 0x80070000u}, {0x12, 7, 0x80070012u}, {1, 4, 0x80040001u}, {0x45A, 7, 0x8007045Au},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(ZYLSysMakeHResult(c.code, c.facility)), c.expected);
  }
}

TEST(ZYLSysPath, TheTemporaryFolderIsTmpdirWithoutTrailingSlashes) {
  std::string expected;
  // An empty variable counts as unset. The loop after this keeps at least one character, so a
  // setting of "/" does not shrink to an empty text.
  if (!platform::GetEnvironmentVariable("TMPDIR", expected) || expected.empty()) expected = "/tmp";
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  ZYLSysPath folder;
  ASSERT_EQ(folder.BuildFromTempDirectory(), S_OK);
  EXPECT_EQ(folder.ToUTF8(), ZYLSysPath(folder).ToUTF8());
  ZYLSysPath expectedPath;
  ASSERT_EQ(expectedPath.BuildFromUTF8(expected), S_OK);
  // The expected text goes through a path of its own, so doubled slashes or dots in TMPDIR are
  // canonicalised on both sides before they are compared.
  EXPECT_EQ(folder.ToUTF8(), expectedPath.ToUTF8());
  EXPECT_TRUE(folder.IsDirectory());
}

// A file time counts steps of 100 nanoseconds from 1601; the first row is the start of 1970 in
// that count. One day more is 864000000000 steps, or 86400 seconds. Parts of a second are cut off,
// so 9999999 further steps still give 0. In the last row the difference is 16555264000000000
// steps, which is 1655526400 seconds.
TEST(ZYLSysPath, FileTimesConvertToSecondsSince1970) {
  std::string setting;
  // The rows expect times without a daylight offset, so they cannot be relied on while the setting
  // is present, whatever its value.
  if (platform::GetEnvironmentVariable("QALDSTSETTING", setting)) GTEST_SKIP() << "QALDSTSETTING is set";
  struct Case {
    std::uint64_t fileTime;
    std::int64_t seconds;
  } cases[] = {
      {116444736000000000ull, 0},
      {116444736000000000ull + 864000000000ull, 86400},
      {116444736000000000ull + 9999999ull, 0},
      {133000000000000000ull, 1655526400},
  };
  for (const auto& c : cases) {
    // Starts at a value no row expects, so a call that writes nothing is noticed.
    std::int64_t seconds = -1;
    ZYLSysFileTimeToTime(c.fileTime, &seconds);
    EXPECT_EQ(seconds, c.seconds) << c.fileTime;
  }
}

TEST(ZYLSysPath, TheDaylightSettingAddsItsOffsetToTimesInSummerTime) {
  std::string savedZone;
  // Remembered apart from the value, because a variable that was unset must be removed again at
  // the end and not left behind as an empty one.
  const bool hadZone = platform::GetEnvironmentVariable("TZ", savedZone);
  {
    // The environment belongs to the whole process, so it is changed under the lock, which is
    // released at the end of this block. The rule is spelled out in full, with summer time from
    // the last Sunday of March to the last Sunday of October, so the test does not depend on an
    // installed zone database.
    auto lock = platform::LockEnvironment();
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // Passed by address, because a null pointer is how the function is told that there is no
  // setting.
  const int hour = 3600;
  struct Case {
    std::int64_t time;
    const int* offset;
    std::int64_t expected;
  } cases[] = {
      {1593604800, &hour, 1593604800 + 3600},  // 2020-07-01 12:00 UTC: summer time
      {1577880000, &hour, 1577880000},         // 2020-01-01 12:00 UTC: winter time
      {1593604800, nullptr, 1593604800},       // no setting
  };
  for (const auto& c : cases) EXPECT_EQ(ZYLSysApplyDstOffset(c.time, c.offset), c.expected) << c.time;
  {
    auto lock = platform::LockEnvironment();
    // The C library keeps the zone it last read, so tzset has to follow the change or later tests
    // would still see the zone of this one.
    if (hadZone) {
      ::setenv("TZ", savedZone.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
}

// Links are followed: the link to a file answers like the file, and the one whose target is
// missing answers like a missing path. A pipe exists and is accessible, but is neither a folder
// nor a regular file.
TEST_F(ZYLSysPathFiles, QuestionsAboutFilesFoldersAndMissingPaths) {
  WriteFile(At("file"), "hello");
  fs::create_directory(At("folder"));
  fs::create_symlink(At("file"), At("link"));
  fs::create_symlink(At("nowhere"), At("dangling"));
  // The standard library cannot create a pipe in the file system, so a shell command does it, and
  // the test stops if that fails.
  ASSERT_EQ(std::system(("mkfifo " + At("fifo")).c_str()), 0);
  struct Case {
    std::string name;
    bool exists, directory, file, accessible;
  } cases[] = {
      {"file", true, false, true, true},     {"folder", true, true, false, true},
      {"link", true, false, true, true},     {"dangling", false, false, false, false},
      {"missing", false, false, false, false}, {"fifo", true, false, false, true},
  };
  for (const auto& c : cases) {
    ZYLSysPath path = Path(At(c.name));
    EXPECT_EQ(path.Exists(), c.exists) << c.name;
    EXPECT_EQ(path.IsDirectory(), c.directory) << c.name;
    EXPECT_EQ(path.IsFile(), c.file) << c.name;
    EXPECT_EQ(path.IsAccessible(), c.accessible) << c.name;
  }
  ZYLSysPath missing = Path(At("missing"));
  ZYLSysStat record;
  EXPECT_EQ(Hex(missing.GetStat(&record)), "0x80070002");
  // URLs and marker paths have no attribute service in this program.
  ZYLSysPath url = Path("https://example.invalid/x");
  EXPECT_EQ(Hex(url.GetStat(&record)), "0x8007045A");
  EXPECT_FALSE(url.Exists());
  EXPECT_FALSE(url.IsAccessible());
  ZYLSysPath marker = Path(std::string("\x01\x02\\x", 4));
  // The fake resolver knows one marker text and this is not it, so there is no real path to ask
  // about. The code differs from the one given for a URL above.
  EXPECT_EQ(marker.GetStat(&record), E_NOTIMPL);
  EXPECT_FALSE(marker.IsAccessible());
}

// The expected values come from the stat tool, so a mistake in reading the record cannot hide in
// the comparison as it could if both sides used the same code.
TEST_F(ZYLSysPathFiles, TheStatusRecordAgreesWithStat) {
  WriteFile(At("file"), std::string(1234, 'x'));
  fs::permissions(At("file"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directory(At("folder"));
  // Sets the access time as well as the modification time, to a fixed moment in the past, so a
  // record that simply held the current time would be caught.
  ASSERT_EQ(std::system(("touch -d '2021-03-04 05:06:07 UTC' " + At("file")).c_str()), 0);
  struct Case {
    std::string name;
    std::uint16_t type;
  } cases[] = {{"file", ZYLSysStatRegular}, {"folder", ZYLSysStatDirectory}};
  for (const auto& c : cases) {
    ZYLSysPath path = Path(At(c.name));
    ZYLSysStat record;
    ASSERT_EQ(path.GetStat(&record), S_OK);
    // The fields are size, octal permissions, modification time and access time, and they are read
    // back below in that order.
    std::istringstream expected(Run("stat -c '%s %a %Y %X' " + At(c.name)));
    std::int64_t size = 0, modified = 0, accessed = 0;
    std::string permissions;
    expected >> size >> permissions >> modified >> accessed;
    EXPECT_EQ(record.mode & 0xF000, c.type) << c.name;
    // The tool prints the permissions in octal, hence the base 8: "640" is compared as 416. The
    // mask 0777 drops the type bits, which were compared separately.
    EXPECT_EQ(record.mode & 0777, std::stoi(permissions, nullptr, 8)) << c.name;
    // The size is compared for the regular file alone; no particular size is expected of a folder.
    if (c.type == ZYLSysStatRegular) {
      EXPECT_EQ(record.size, size);
    }
    EXPECT_EQ(record.modificationTime, modified) << c.name;
    std::int64_t modification = 0, access = 0;
    ASSERT_EQ(path.GetFileTimes(&modification, &access), S_OK);
    EXPECT_EQ(modification, modified);
    EXPECT_EQ(access, accessed);
  }
  ZYLSysPath file = Path(At("file"));
  ZYLSysStat record;
  EXPECT_EQ(file.GetStat(nullptr), E_POINTER);
  ASSERT_EQ(file.GetStat(&record), S_OK);
  // This is the moment given to touch above, 2021-03-04 05:06:07 UTC, in seconds since 1970. It
  // checks the record against a fixed number, without the stat tool.
  EXPECT_EQ(record.modificationTime, 1614834367);
}

TEST_F(ZYLSysPathFiles, CopiesShareTheAttributeCacheAndRefreshSeesChanges) {
  ZYLSysPath path = Path(At("late"));
  // Asks while the file is still missing, so the question after its creation has to get past an
  // earlier negative answer.
  EXPECT_FALSE(path.Exists(true));
  WriteFile(At("late"), "now");
  ZYLSysPath copy(path);
  // The copy does the refresh, but the record goes into the cache that both paths share. That is
  // why the original can answer from it further down without asking the file system.
  EXPECT_TRUE(copy.Exists(true));
  fs::remove(At("late"));
  // The copy's record is shared and kept until a refresh.
  EXPECT_TRUE(path.IsFile(false));
  EXPECT_TRUE(copy.Exists(false));
  EXPECT_FALSE(path.Exists(true));
  // The refresh that failed dropped the shared record: the copy asks again.
  EXPECT_FALSE(copy.IsFile(false));
  // A new text drops the shared record; the original keeps its own.
  WriteFile(At("late"), "again");
  // Fills the shared cache again, so that the two paths have a common record when the copy gets
  // its new text.
  EXPECT_TRUE(path.Exists(true));
  ASSERT_EQ(copy.BuildFromUTF8(At("other")), S_OK);
  EXPECT_FALSE(copy.Exists(false));
  // Giving the copy a new text must replace its cache cell and not empty the shared one. Otherwise
  // the record of the original would be lost here.
  EXPECT_TRUE(path.Exists(false));
  fs::remove(At("late"));
  // The file is gone, but without a refresh the stored record still answers. Callers that need the
  // current state have to pass true.
  EXPECT_TRUE(path.Exists(false));
}

// The order of the rows matters: the second asks for a folder that the first has made as a parent,
// and creating it again counts as success. A file at the path itself and a file in place of a
// parent give different codes.
TEST_F(ZYLSysPathFiles, FoldersAreCreatedWithTheirMissingParents) {
  WriteFile(At("file"), "x");
  struct Case {
    std::string name;
    std::string result;
    bool folder;
  } cases[] = {
      {"a/b/c/d", "0x00000000", true},
      {"a/b", "0x00000000", true},    // exists already
      {"file", "0x800700B7", false},  // a file is in the way
      {"file/sub", "0x80070003", false},
  };
  for (const auto& c : cases) {
    ZYLSysPath path = Path(At(c.name));
    EXPECT_EQ(Hex(path.CreateDirectory()), c.result) << c.name;
    EXPECT_EQ(fs::is_directory(At(c.name)), c.folder) << c.name;
    // Asked without a refresh on the same object, so a record cached before or during the creation
    // must not contradict what is now on the disk.
    EXPECT_EQ(path.IsDirectory(false), c.folder) << c.name;
  }
  // A relative path is made relative to the current folder.
  const fs::path saved = fs::current_path();
  // The current folder belongs to the whole process, so it is put back right after the call,
  // before the result is checked on the disk.
  fs::current_path(root_);
  ZYLSysPath relative = Path("r1/r2");
  EXPECT_EQ(relative.CreateDirectory(), S_OK);
  fs::current_path(saved);
  EXPECT_TRUE(fs::is_directory(At("r1/r2")));
  ZYLSysPath url = Path("http://h/x");
  EXPECT_EQ(Hex(url.CreateDirectory()), "0x8007007B");
}

// Removing without recursion still deletes the files directly inside, which is why "flat" can go.
// The rows depend on their order: "tree" first fails because of its sub-folder and is then removed
// recursively. A link is deleted as an entry of its own, both inside the tree and when the path
// itself names one.
TEST_F(ZYLSysPathFiles, RemovingFilesAndFoldersNeverFollowsLinks) {
  // Outside the tree: what links in it point at must survive.
  fs::create_directories(At("outside/keep"));
  WriteFile(At("outside/keep/precious"), "p");
  fs::create_directories(At("tree/sub/deeper"));
  WriteFile(At("tree/one"), "1");
  WriteFile(At("tree/sub/two"), "2");
  WriteFile(At("tree/sub/deeper/three"), "3");
  fs::create_directory_symlink(At("outside/keep"), At("tree/sub/link-to-folder"));
  fs::create_symlink(At("outside/keep/precious"), At("tree/link-to-file"));
  ASSERT_EQ(std::system(("mkfifo " + At("tree/sub/fifo")).c_str()), 0);
  fs::create_directories(At("flat"));
  WriteFile(At("flat/a"), "a");
  WriteFile(At("flat/b"), "b");
  fs::create_directories(At("empty"));
  fs::create_directory_symlink(At("outside/keep"), At("top-link"));

  struct Case {
    std::string name;
    bool recursive;
    std::string result;
    bool gone;
  } cases[] = {
      {"missing", true, "0x80004005", true},
      {"empty", false, "0x00000000", true},
      {"flat", false, "0x00000000", true},
      {"tree", false, "0x80070091", false},  // a sub-folder stays, so the folder cannot go
      {"tree", true, "0x00000000", true},
      {"top-link", true, "0x00000000", true},
  };
  for (const auto& c : cases) {
    ZYLSysPath path = Path(At(c.name));
    EXPECT_EQ(Hex(path.Remove(c.recursive)), c.result) << c.name;
    // symlink_status looks at the entry itself. With the plain exists call, a link left behind
    // with a missing target would be taken for removed.
    EXPECT_EQ(!fs::exists(fs::symlink_status(At(c.name))), c.gone) << c.name;
  }
  EXPECT_TRUE(fs::exists(At("outside/keep/precious")));
  WriteFile(At("single"), "s");
  ZYLSysPath single = Path(At("single"));
  EXPECT_EQ(single.Remove(false), S_OK);
  EXPECT_FALSE(fs::exists(At("single")));
  // Asked without a refresh, so the removal must not leave a record that still says the file is
  // there.
  EXPECT_FALSE(single.Exists(false));
}

// Names are bytes: a name that is not UTF-8 is removed like any other, and
// the removal never stops half-way on it.
TEST_F(ZYLSysPathFiles, RemovingTakesNamesThatAreNotUTF8) {
  fs::create_directories(At("tree/d\xfe"));
  WriteFile(At("tree/a\xff"), "a");
  WriteFile(At("tree/d\xfe/x\x80y"), "x");
  WriteFile(At("tree/plain"), "p");
  fs::create_directories(At("flat"));
  WriteFile(At("flat/b\xff"), "b");
  WriteFile(At("flat/c"), "c");
  // The path itself is valid UTF-8, as a build from the other kind would fail with E_INVALIDARG.
  // The removal meets the odd names while it reads the folder and has to pass them on as raw
  // bytes.
  ZYLSysPath tree = Path(At("tree"));
  EXPECT_EQ(tree.Remove(true), S_OK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree"))));
  ZYLSysPath flat = Path(At("flat"));
  // The same check without recursion, where the files directly inside the folder are deleted
  // before the folder itself.
  EXPECT_EQ(flat.Remove(false), S_OK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("flat"))));
}

// A folder of the tree swapped for a link while the removal walks it: what
// the link leads to is never touched. Each trial swaps at another moment.
TEST_F(ZYLSysPathFiles, AFolderSwappedForALinkDuringRemovalLeadsNowhere) {
  constexpr int kFiles = 150;
  fs::create_directories(At("outside"));
  // The files in the outside folder have the same names, f0 to f149, as those in the sub-folder. A
  // removal that went by path through the swapped link would therefore hit them.
  for (int i = 0; i < kFiles; ++i) WriteFile(At("outside/f" + std::to_string(i)), "keep");
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    fs::create_directories(At("tree/sub"));
    for (int i = 0; i < kFiles; ++i) {
      WriteFile(At("tree/sub/f" + std::to_string(i)), "x");
      WriteFile(At("tree/g" + std::to_string(i)), "x");
    }
    // Holds the thread back until the main thread is ready to remove, so the delay is measured
    // from the start of the removal and not from the start of the thread.
    std::atomic<bool> go{false};
    std::thread swapper([&, trial] {
      while (!go.load()) std::this_thread::yield();
      // Trial 0 swaps at once and trial 39 after 3900 microseconds, which spreads the swaps over
      // different stages of the walk.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100 * trial);
      // Waits by spinning, since a sleep of so short a time could last much longer than asked.
      while (std::chrono::steady_clock::now() < until) {
      }
      std::error_code ignored;
      // The real folder moves aside under a name that is unique to the trial, and the link takes
      // its place. Either step may fail when the removal has already got that far, so errors are
      // ignored.
      fs::rename(At("tree/sub"), At("parked" + std::to_string(trial)), ignored);
      fs::create_directory_symlink(At("outside"), At("tree/sub"), ignored);
    });
    ZYLSysPath tree = Path(At("tree"));
    go = true;
    tree.Remove(true);  // may fail once the folder is a link: only the outside matters
    // Has to come before the assertion below: a fatal failure returns from the test, and
    // destroying a thread that has not been joined ends the whole program.
    swapper.join();
    std::size_t left = 0;
    for (int i = 0; i < kFiles; ++i) left += fs::exists(At("outside/f" + std::to_string(i))) ? 1 : 0;
    ASSERT_EQ(left, static_cast<std::size_t>(kFiles));
    std::error_code ignored;
    // Clears what the removal left, so the next trial can build its tree afresh. The call deletes
    // a link without following it, so the outside folder stays.
    fs::remove_all(At("tree"), ignored);
  }
}

TEST_F(ZYLSysPathFiles, StreamsOpenFilesStandardOutputAndTemporaryFiles) {
  std::FILE* stream = nullptr;
  ZYLSysPath path = Path(At("out.bin"));
  ASSERT_EQ(path.FOpen("wb", &stream, false), S_OK);
  std::size_t written = 0;
  EXPECT_EQ(ZYLSysFWrite(&stream, "abc", 3, &written), S_OK);
  EXPECT_EQ(written, 3u);
  // Writing nothing is not an error, but S_FALSE tells it apart from a real write.
  EXPECT_EQ(ZYLSysFWrite(&stream, "abc", 0, &written), S_FALSE);
  EXPECT_EQ(ZYLSysFClose(&stream), S_OK);
  EXPECT_EQ(stream, nullptr);
  // The first close set the pointer to null, so closing twice is harmless and reported as S_FALSE.
  // Writing through the null pointer, further down, is an error.
  EXPECT_EQ(ZYLSysFClose(&stream), S_FALSE);
  EXPECT_EQ(Run("cat " + At("out.bin")), "abc");
  EXPECT_EQ(Hex(ZYLSysFWrite(&stream, "abc", 3, &written)), "0x80070006");

  // Temporary with a name: the file is gone from its folder once open.
  ASSERT_EQ(ZYLSysFOpen(At("vanishing"), "r", &stream, true), S_OK);
  EXPECT_FALSE(fs::exists(At("vanishing")));
  ASSERT_EQ(ZYLSysFWrite(&stream, "data", 4), S_OK);
  // C requires a change of position between writing and reading on the same stream. It also goes
  // back to the start, where the data is. Both directions work although the mode given was "r".
  std::rewind(stream);
  // One byte more than is read and filled with zeros, so the four bytes form a terminated string.
  char back[5] = {};
  EXPECT_EQ(std::fread(back, 1, 4, stream), 4u);
  EXPECT_STREQ(back, "data");
  EXPECT_EQ(ZYLSysFClose(&stream), S_OK);
  // Temporary without a name: an anonymous file.
  ASSERT_EQ(ZYLSysFOpen("", "r", &stream, true), S_OK);
  EXPECT_EQ(ZYLSysFWrite(&stream, "x", 1), S_OK);
  EXPECT_EQ(ZYLSysFClose(&stream), S_OK);

  // The standard streams are copies: closing one leaves the process's own.
  for (const char* name : {"QALSysSTDOUT", "QALSysSTDERR"}) {
    ASSERT_EQ(ZYLSysFOpen(name, "w", &stream, false), S_OK) << name;
    EXPECT_EQ(ZYLSysFClose(&stream), S_OK);
  }
  // These entries list the open descriptors of this process on Linux, so they would be missing if
  // a close above had taken the original stream along.
  EXPECT_TRUE(fs::exists("/proc/self/fd/1"));
  EXPECT_TRUE(fs::exists("/proc/self/fd/2"));

  // URLs are refused with one code for reading and another for writing or appending, and asking
  // for a temporary file makes no difference. The last row shows that an unknown mode is refused
  // even though the file exists.
  struct Case {
    std::string text;
    const char* mode;
    bool temporary;
    std::string result;
  } refusals[] = {
      {"", "r", false, "0x80070006"},
      {"http://example.invalid/x", "r", false, "0x80004001"},  // URLs are never fetched here
      {"https://example.invalid/x", "rb", true, "0x80004001"},
      {"http://example.invalid/x", "w", false, "0x80070005"},
      {"https://example.invalid/x", "a+", false, "0x80070005"},
      {At("missing/x"), "r", false, "0x80070002"},
      {At("out.bin"), "q", false, "0x80070057"},
  };
  for (const auto& c : refusals) {
    std::FILE* refused = nullptr;
    EXPECT_EQ(Hex(ZYLSysFOpen(c.text, c.mode, &refused, c.temporary)), c.result) << c.text << " " << c.mode;
    // A refused open must leave the pointer null, so a caller can tell from the stream alone that
    // there is nothing to close.
    EXPECT_EQ(refused, nullptr);
  }
  // A URL is recognised only at the beginning of the text.
  fs::create_directories(At("http:"));
  ASSERT_EQ(ZYLSysFOpen(At("http://x"), "w", &stream, false), S_OK);
  EXPECT_EQ(ZYLSysFClose(&stream), S_OK);
  EXPECT_TRUE(fs::exists(At("http:/x")));
  ZYLSysPath url = Path("http://example.invalid/y");
  EXPECT_EQ(url.FOpen("r", &stream, false), E_NOTIMPL);
}

// A null string and an empty one give the same E_FAIL when a path is built. In Append the null
// string is an invalid argument instead.
TEST(ZYLSysPath, TheFrameworkStringBuildsAppendsAndReadsPaths) {
  struct Case {
    QALUnicodeString text;
    ZYLSysResult result;
    std::string stored;
  } cases[] = {
      {QALUnicodeString("/a/b/../c"), S_OK, "/a/c"},
      {QALUnicodeString::FromUTF16(u"/tmp/\u00e4/x/"), S_OK, "/tmp/\xC3\xA4/x"},
      {QALUnicodeString(), E_FAIL, ""},
      {QALUnicodeString(QALUnicodeString::NullTag::Null), E_FAIL, ""},
      {QALUnicodeString("http://"), E_FAIL, ""},
  };
  for (const auto& c : cases) {
    ZYLSysPath path;
    EXPECT_EQ(Hex(path.BuildFromString(c.text)), Hex(c.result)) << c.stored;
    int error = 0;
    EXPECT_EQ(path.ToString(&error).ToStdString(), c.stored);
    EXPECT_EQ(error, c.result == S_OK ? S_OK : E_FAIL);
    QALUnicodeString text;
    EXPECT_EQ(path.GetText(text), c.result == S_OK ? S_OK : E_FAIL);
    EXPECT_EQ(text.ToStdString(), c.stored);
  }
  ZYLSysPath path;
  ASSERT_EQ(path.BuildFromString(QALUnicodeString("/data")), S_OK);
  EXPECT_EQ(path.Append(QALUnicodeString::FromUTF16(u"sub/")), S_OK);
  EXPECT_EQ(path.AppendName(QALUnicodeString("..")), E_INVALIDARG);
  EXPECT_EQ(path.AppendName(QALUnicodeString::FromUTF16(u"a/b")), E_INVALIDARG);
  EXPECT_EQ(path.AppendName(QALUnicodeString("card")), S_OK);
  EXPECT_EQ(path.Append(QALUnicodeString(QALUnicodeString::NullTag::Null)), E_INVALIDARG);
  // The two refused names left no trace: "/data" became "/data/sub" and then took "card".
  EXPECT_EQ(path.ToUTF8(), "/data/sub/card");
  std::FILE* stream = nullptr;
  EXPECT_EQ(ZYLSysFOpen(QALUnicodeString("https://example.invalid/x"), "r", &stream, false), E_NOTIMPL);
}

TEST_F(ZYLSysPathFiles, AMarkerPathIsUsedThroughItsRealPath) {
  // Without the resolver the known marker would fail like the unknown one, so the test stops here
  // if the registration did not succeed.
  ASSERT_EQ(kFakeResolverRegistered, 0);
  ZYLSysPath known = Path(std::string("\x01\x02\\tmp", 6));
  EXPECT_EQ(known.GetKind(), 0x80);
  EXPECT_TRUE(known.Exists());
  EXPECT_TRUE(known.IsDirectory());
  EXPECT_TRUE(known.IsAccessible());
  ZYLSysPath copy(known);  // the copy shares the resolved text
  EXPECT_TRUE(copy.IsDirectory(false));
  ZYLSysPathImpl folder;
  // The folder walker hands out the resolved text, so its result is an ordinary path and no longer
  // a marker.
  EXPECT_EQ(ZYLSysNtDirEnum::EntryToPath(std::string("\x01\x02\\tmp", 6), folder), S_OK);
  EXPECT_EQ(folder.Text(), "/tmp");
  ZYLSysPath unknown = Path(std::string("\x01\x02\\elsewhere", 12));
  EXPECT_FALSE(unknown.Exists());
  ZYLSysStat record;
  EXPECT_EQ(unknown.GetStat(&record), E_NOTIMPL);
  // A marker text is never opened, created or removed as a file of that name.
  std::FILE* stream = nullptr;
  // Refused even though this marker has a real path: questions about attributes go through the
  // resolver, but opening a file does not.
  EXPECT_EQ(Hex(known.FOpen("w", &stream, false)), "0x8007007B");
  EXPECT_EQ(known.CreateDirectory(), S_OK);  // it exists already
  EXPECT_EQ(Hex(unknown.CreateDirectory()), "0x8007007B");
  // The real path here is /tmp itself, so a recursive removal that followed the resolver would
  // empty the machine's temporary folder. It has to be refused before that.
  EXPECT_EQ(known.Remove(true), E_FAIL);
}

// Runs in a child that traces paths to its standard error (test below).
TEST(ZYLSysPathTraced, AFailedBuildIsTraced) {
  // The value is not used; its presence shows that the parent test has started this process with
  // tracing turned on.
  std::string configuration;
  if (!platform::GetEnvironmentVariable("ZYLSysTrace", configuration)) GTEST_SKIP() << "run by the test below";
  ZYLSysPath path;
  EXPECT_EQ(path.BuildFromUTF8("http://"), E_FAIL);
  // The invalid byte stands at the very end, so the build fails on a text much longer than the
  // trace shows. The parent looks for the part that was cut.
  EXPECT_EQ(path.BuildFromUTF8(std::string_view("/" + std::string(1000, 'x') + "\xFF")), E_INVALIDARG);
}

TEST_F(ZYLSysPathFiles, AFailedUtf8BuildIsWrittenToTheTracerZYLSysPath) {
  const std::string output = RunOneTestInAChild(
      "ZYLSysPathTraced.AFailedBuildIsTraced", {"ZYLSysTrace=-e ZYLSysPath", "QALTraceDir=" + root_}, std::nullopt);
  EXPECT_NE(output.find("BuildFromUTF8 Failed : Path is http://"), std::string::npos) << output;
  // Long texts are cut: the trace shows at most 256 bytes of them.
  const std::size_t at = output.find("BuildFromUTF8 Failed : Path is /x");
  ASSERT_NE(at, std::string::npos) << output;
  const std::size_t end = output.find('\n', at);
  // The limit applies to the path and not to the words before it: one slash and 255 times x make
  // 256 bytes. Comparing up to the end of the line shows that nothing follows them.
  EXPECT_EQ(output.substr(at, end - at), "BuildFromUTF8 Failed : Path is /" + std::string(255, 'x'));
}

// Runs in a child started as an ordinary account by the test below.
TEST(ZYLSysPathAsUser, AModeZeroFileIsNotAccessible) {
  std::string folder;
  if (!platform::GetEnvironmentVariable("ZYLSYSPATH_TEST_FOLDER", folder)) GTEST_SKIP() << "run by the test below";
  ZYLSysPath closed;
  ZYLSysPath open;
  ASSERT_EQ(closed.BuildFromUTF8(folder + "/closed"), S_OK);
  ASSERT_EQ(open.BuildFromUTF8(folder + "/open"), S_OK);
  EXPECT_TRUE(closed.Exists());
  EXPECT_TRUE(closed.IsFile());
  // Existence and type can be learned without the right to read the file, so the questions above
  // say yes. This one depends on the rights of the account that asks.
  EXPECT_FALSE(closed.IsAccessible());
  EXPECT_TRUE(open.IsAccessible());
}

TEST_F(ZYLSysPathFiles, AModeZeroFileIsNotAccessibleToAnOrdinaryUser) {
  platform::testing::ScopedTestUser user;
  // Making an account needs root, so on an ordinary run the test is skipped and not failed.
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account.has_value());
  // The execute bits let the other account pass through the folder to the two files by name.
  // Without them, its questions about existence would fail as well, and for the wrong reason.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  WriteFile(At("closed"), "secret");
  WriteFile(At("open"), "public");
  fs::permissions(At("closed"), fs::perms::none);
  fs::permissions(At("open"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root reads anything: the same question asked here says yes.
  EXPECT_TRUE(Path(At("closed")).IsAccessible());

  RunOneTestInAChild("ZYLSysPathAsUser.AModeZeroFileIsNotAccessible", {"ZYLSYSPATH_TEST_FOLDER=" + root_}, *account);
}

}  // namespace
