// The message box facility with stand-ins of the prompt program (small
// shell and Python scripts): what the program is given, and each way it can
// end. The real program under a real X server is tested by
// backbone/trust_prompt_gui_test.py.
#include "platform/message_box.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives each test a temporary folder of its own, where it writes shell scripts that play the
// prompt program. The scripts leave what they saw in files of that folder, which the test reads
// after ShowMessageBox returns.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "msgboxXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw when the cleanup fails.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A stand-in program with this shell body.
  std::string Program(const std::string& body) {
    // Counted up for each script, so a test that makes several (prompt1, prompt2) never overwrites
    // an earlier one.
    const std::string path = folder_ + "/prompt" + std::to_string(++count_);
    // The unnamed stream closes at the end of this statement. A script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  static platform::MessageBoxRequest Request() {
    platform::MessageBoxRequest request;
    request.caption = "Vantorix Launcher";
    request.text = "A \"quoted\" line\n\tand a tab \\ and \x01 a control";
    request.buttons = {{"_Only once", 42}, {"_Always", 43}, {"_No", 40}};
    request.defaultAnswer = 40;
    request.cancelAnswer = 40;
    request.icon = 101;
    return request;
  }

  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder_;
  int count_ = 0;
};

TEST_F(MessageBoxTest, TheProgramGetsTheRequestAndItsAnswerComesBack) {
  const std::string got = folder_ + "/request.json";
  // cat ends only at end of file, so this script also shows that the asker closes its end of the
  // request pipe. The answer is printed last, when both files are written.
  const std::string program = Program("cat > " + got + "\necho \"$PROMPT_MARK\" > " + got + ".env\necho 43");
  int answer = 0;
  const platform::Error error = platform::ShowMessageBox(Request(), program, {"PROMPT_MARK=given"},
                                                         Clock::now() + std::chrono::seconds(30), answer);
  ASSERT_FALSE(error) << error.code;
  EXPECT_EQ(answer, 43);
  EXPECT_EQ(ReadFile(got + ".env"), "given\n");
  // Python reads the request back as the same values.
  const std::string check =
      "import json,sys; r=json.load(open(sys.argv[1])); "
      "assert r['caption']=='Vantorix Launcher', r; "
      "assert r['text']=='A \"quoted\" line\\n\\tand a tab \\\\ and \\x01 a control', r; "
      "assert r['buttons']==[{'label':'_Only once','answer':42},{'label':'_Always','answer':43},"
      "{'label':'_No','answer':40}], r; "
      "assert (r['defaultAnswer'], r['cancelAnswer'], r['icon'])==(40,40,101), r";
  // Kept in a file so that the quotes and backslashes of the check need no shell quoting.
  std::ofstream(folder_ + "/check.py") << check << "\n";
  EXPECT_EQ(std::system(("/usr/bin/python3 " + folder_ + "/check.py " + got).c_str()), 0) << ReadFile(got);
}

TEST_F(MessageBoxTest, EveryOtherEndIsAFailure) {
  // The endless answer passes the 64-byte limit and is turned from kMoreData into kInvalidData.
  // The last case succeeds: if the script ends before the request is written, the write fails
  // without SIGPIPE reaching the test, and the answer 40 is still read.
  const struct Case {
    const char* what;
    std::string body;
    std::uint32_t code;
  } cases[] = {
      {"no display: nothing printed, exit 2", "cat > /dev/null\nexit 2", platform::kInvalidData},
      {"an answer and a failing exit", "cat > /dev/null\necho 42\nexit 1", platform::kInvalidData},
      {"a word instead of a number", "cat > /dev/null\necho yes", platform::kInvalidData},
      {"no line end", "cat > /dev/null\nprintf 42", platform::kInvalidData},
      {"an endless answer", "cat > /dev/null\nyes 4", platform::kInvalidData},
      {"a crash", "kill -SEGV $$", platform::kInvalidData},
      {"a request not read", "echo 40", platform::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int answer = -1;
    const platform::Error error = platform::ShowMessageBox(Request(), Program(c.body), {},
                                                           Clock::now() + std::chrono::seconds(30), answer);
    EXPECT_EQ(error.code, c.code);
  }
  int answer = -1;
  // Starting the missing file fails with ENOENT, which is reported as kFileNotFound.
  EXPECT_EQ(platform::ShowMessageBox(Request(), folder_ + "/missing", {}, Clock::now() + std::chrono::seconds(5),
                                     answer)
                .code,
            platform::kFileNotFound);
  platform::MessageBoxRequest none = Request();
  // The button count is checked before anything is started, so the script's answer never matters.
  none.buttons.clear();
  EXPECT_EQ(platform::ShowMessageBox(none, Program("echo 1"), {}, Clock::now() + std::chrono::seconds(5), answer).code,
            platform::kInvalidParameter);
  platform::MessageBoxRequest four = Request();
  // One more than kMaxMessageBoxButtons allows.
  four.buttons.push_back({"_More", 1});
  EXPECT_EQ(platform::ShowMessageBox(four, Program("echo 1"), {}, Clock::now() + std::chrono::seconds(5), answer).code,
            platform::kInvalidParameter);
}

// The asker's error output, pointed at a file for one call, and restored.
class ErrorOutputInto {
 public:
  // A negative descriptor closes the error output instead of redirecting it. The duplicate is made
  // first, as the original could not be restored otherwise.
  explicit ErrorOutputInto(int fd) : saved_(::dup(2)) {
    if (fd >= 0) {
      ::dup2(fd, 2);
    } else {
      ::close(2);
    }
  }
  ~ErrorOutputInto() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  // A duplicate of the original error output. It is inherited across exec, but the prompt program
  // does not see it, since ShowMessageBox closes every descriptor from 3 up in the child.
  int saved_;
};

TEST_F(MessageBoxTest, WhyTheProgramFailedGoesToTheAskersErrorOutput) {
  const std::string log = folder_ + "/stderr";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int answer = -1;
  platform::Error error;
  {
    // The inner scope puts the error output back before the results are checked.
    ErrorOutputInto into(fd);
    error = platform::ShowMessageBox(Request(), Program("cat > /dev/null\necho 'prompt: no display' >&2\nexit 2"), {},
                                     Clock::now() + std::chrono::seconds(30), answer);
  }
  ::close(fd);
  EXPECT_EQ(error.code, platform::kInvalidData);
  EXPECT_EQ(ReadFile(log), "prompt: no display\n");
  // An asker without an error output: the program's writes go nowhere, and
  // nothing else it opens takes that place.
  {
    // With descriptor 2 free, a pipe made by ShowMessageBox can get that number. The child copies
    // the pipe ends to 0 and 1 before it opens /dev/null on 2, so the answer 43 still arrives.
    ErrorOutputInto none(-1);
    error = platform::ShowMessageBox(Request(), Program("cat > /dev/null\necho x >&2\necho 43"), {},
                                     Clock::now() + std::chrono::seconds(30), answer);
  }
  ASSERT_FALSE(error) << error.code;
  EXPECT_EQ(answer, 43);
}

TEST_F(MessageBoxTest, AQuestionNotAnsweredInTimeEndsItsProgram) {
  const std::string pidFile = folder_ + "/pid";
  // exec keeps the shell's process id, so the id in the file is that of the sleeping process, the
  // one that gets killed. The script never answers, so the wait for its output runs into the
  // deadline.
  const std::string program = Program("echo $$ > " + pidFile + "\nexec sleep 60");
  int answer = -1;
  const auto start = Clock::now();
  const platform::Error error =
      platform::ShowMessageBox(Request(), program, {}, Clock::now() + std::chrono::milliseconds(1500), answer);
  EXPECT_EQ(error.code, platform::kWaitTimeout);
  // Well below the 60 seconds of the sleep, so waiting for the script to end by itself would fail
  // here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  const std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: no process of that id is left, not even a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

TEST(PromptEnvironment, AProcessWithADisplayPassesItsOwnEnvironment) {
  const char* saved = ::getenv("DISPLAY");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  ::setenv("DISPLAY", ":42", 1);
  // A non-empty DISPLAY is enough for the process's own environment to be returned whole, without
  // looking up the user's session.
  const auto environment = platform::PromptEnvironment();
  ASSERT_TRUE(environment.has_value());
  EXPECT_NE(std::find(environment->begin(), environment->end(), "DISPLAY=:42"), environment->end());
  if (saved) {
    ::setenv("DISPLAY", previous.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
