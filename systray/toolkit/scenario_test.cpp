/*
 * Checks the scenario code from the bottom up: splitting lines from memory, writing and opening
 * real files in a temporary folder, then stepping a replay. The replay tests need no window:
 * Replay bundles a string stream, a state and a mutex, and fake targets record the values they are
 * given. Each Step stands for one turn of the window's replay, and its outcome shows why the
 * stepping stopped.
 */
#include "systray/toolkit/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/temp_dir.h"

namespace toolkit {
namespace {

// A private folder, gone at the end of the test.
struct TempDir {
  TempDir() { EXPECT_FALSE(platform::MakePrivateTemporaryFolder("scenario-test-", path)); }
  ~TempDir() {
    // The overload with an error code does not throw, which matters inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  const std::string& Path() const { return path; }
  std::string path;
};

// Input bytes and the name and value pairs expected from them, in order.
struct LineCase {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> lines;
};

TEST(ScenarioLine, SplitsAtTheFirstHashAndKeepsCarriageReturns) {
  // The last case gives its length, 6, because the bytes contain a NUL at which a plain literal
  // would be cut off.
  const std::vector<LineCase> cases = {
      {"T#0\nT#1\n", {{"T", "0"}, {"T", "1"}}},
      {"E#x#y\n", {{"E", "x#y"}}},
      {"B#\n", {{"B", ""}}},
      {"nohash\n", {{"nohash", "nohash"}}},
      {"B#1\r\n", {{"B", "1\r"}}},
      {"\n", {{"", ""}}},
      {"last#no feed", {{"last", "no feed"}}},
      {"", {}},
      {std::string("N#a\0b\n", 6), {{"N", std::string("a\0b", 3)}}},
  };
  for (const LineCase& c : cases) {
    std::istringstream in(c.bytes);
    std::vector<std::pair<std::string, std::string>> lines;
    std::string name;
    std::string value;
    while (ReadScenarioLine(in, name, value)) {
      lines.emplace_back(name, value);
    }
    EXPECT_EQ(lines, c.lines) << c.bytes;
  }
}

// A scenario line is at most kLongestScenarioLine bytes: a longer one ends
// the reading there (nothing after it is read), without holding it whole.
TEST(ScenarioLine, ALineBeyondTheCapEndsTheReading) {
  // "V#" and 65534 letters make exactly 65536 bytes, the longest line accepted. The "W#" line
  // after it has 65538.
  const std::string longest = "V#" + std::string(toolkit::kLongestScenarioLine - 2, 'v');
  std::istringstream in(longest + "\n" + "W#" + std::string(toolkit::kLongestScenarioLine, 'w') + "\nX#1\n");
  std::string name;
  std::string value;
  ASSERT_TRUE(ReadScenarioLine(in, name, value));
  EXPECT_EQ(name, "V");
  EXPECT_EQ(value.size(), toolkit::kLongestScenarioLine - 2);
  EXPECT_FALSE(ReadScenarioLine(in, name, value));
  // The short "X#1" line is still in the stream, but the failbit set by the overlong line stays,
  // so it is not reached.
  EXPECT_FALSE(ReadScenarioLine(in, name, value));
}

// Reads through a stream of its own, so it sees only what the writer has already flushed.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ScenarioFileTest, WritesEachLineAtOnceIntoAnEmptiedFile) {
  TempDir folder;
  const std::string path = folder.Path() + "/scenario.rec";
  { std::ofstream(path) << "old content\n"; }
  std::ostringstream announce;
  ScenarioFile file(path, announce);
  file.Write("T", "0");
  EXPECT_EQ(FileBytes(path), "T#0\n");  // flushed, not waiting for the end
  file.Write("E", "x#y");
  EXPECT_EQ(FileBytes(path), "T#0\nE#x#y\n");
  // Two writes, one announcement: the second finds the stream open, and so does not empty the file
  // again either.
  EXPECT_EQ(announce.str(), "Opening " + path + "\n");
}

TEST(ScenarioFileTest, AFileThatCannotBeMadeIsAnnouncedAtEveryAttempt) {
  TempDir folder;
  // The folder "missing" does not exist, and opening a file stream does not create folders.
  const std::string path = folder.Path() + "/missing/scenario.rec";
  std::ostringstream announce;
  ScenarioFile file(path, announce);
  file.Write("A", "0");
  file.Write("B", "0");
  // A failed open leaves the stream closed, so the second write tries, and announces, once more.
  EXPECT_EQ(announce.str(), "Opening " + path + "\nOpening " + path + "\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  std::string name;
  std::string value;
  ScenarioFile reader(path, announce);
  EXPECT_FALSE(reader.Read(name, value));
}

// A control that takes values only when enabled.
struct FakeTarget : ReplayTarget {
  bool ApplyRecordedValue(const std::string& value) override {
    if (!enabled) {
      return false;
    }
    values.push_back(value);
    return true;
  }
  bool enabled = true;
  std::vector<std::string> values;
};

struct Replay {
  explicit Replay(const std::string& bytes) : in(bytes) {}
  ReplayOutcome Step() {
    // The step reads through this callback, so the tests run the real line splitting on the bytes
    // given to the constructor.
    return DriveReplaySteps(
        state, [this](std::string& name, std::string& value) { return ReadScenarioLine(in, name, value); }, lock);
  }
  std::istringstream in;
  ReplayState state;
  std::mutex lock;
};

TEST(DriveReplay, LinesWaitForTheirTargetsAndPointsThenFinish) {
  // The first step stops at "B#0" with B disabled. The second applies 0 and stops at SYNC_REPLAY0,
  // which is not in the table yet. The third passes the point, applies "B#1" and "E#x#y", and runs
  // out of lines.
  Replay replay("B#0\nSYNC_REPLAY0#\nB#1\nE#x#y\n");
  auto button = std::make_shared<FakeTarget>();
  auto editor = std::make_shared<FakeTarget>();
  button->enabled = false;
  replay.state.Register("B", button);
  EXPECT_EQ(replay.Step(), ReplayOutcome::kWaiting);  // B disabled
  EXPECT_TRUE(button->values.empty());
  button->enabled = true;
  EXPECT_EQ(replay.Step(), ReplayOutcome::kWaiting);  // the point not passed
  EXPECT_EQ(button->values, std::vector<std::string>{"0"});
  // A null target takes no value; its presence in the table is enough to let the line pass.
  replay.state.Register("SYNC_REPLAY0", nullptr);
  replay.state.Register("E", editor);
  EXPECT_EQ(replay.Step(), ReplayOutcome::kFinished);
  EXPECT_EQ(button->values, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(editor->values, std::vector<std::string>{"x#y"});
  EXPECT_EQ(replay.Step(), ReplayOutcome::kFinished);  // later steps do nothing
  EXPECT_EQ(button->values.size(), 2u);
}

TEST(DriveReplay, ANameKeepsItsFirstTargetUntilUnregistered) {
  Replay replay("B#0\nB#1\n");
  auto first = std::make_shared<FakeTarget>();
  auto second = std::make_shared<FakeTarget>();
  replay.state.Register("B", first);
  // The table's emplace leaves an existing entry alone, so the second target gets nothing.
  replay.state.Register("B", second);
  // A name that is not in the table is ignored, and B stays registered.
  replay.state.Unregister("C");
  EXPECT_EQ(replay.Step(), ReplayOutcome::kFinished);
  EXPECT_EQ(first->values.size(), 2u);
  EXPECT_TRUE(second->values.empty());
  replay.state.Unregister("B");
  EXPECT_TRUE(replay.state.table.empty());
}

// A button whose action turns the loop while it waits (Save awaiting the
// daemon): a step the loop runs meanwhile applies nothing, and the line is
// applied once; the outer step then goes on with the next lines.
TEST(DriveReplay, AStepDuringAnActionThatTurnsTheLoopAppliesNothing) {
  Replay replay("B#0\nE#x\n");
  struct Nested : ReplayTarget {
    bool ApplyRecordedValue(const std::string& value) override {
      values.push_back(value);
      // Steps again from inside the outer step, on the same thread. This would lock the mutex
      // twice if DriveReplaySteps still held it while a target takes its value.
      inner.push_back(replay->Step());
      return true;
    }
    Replay* replay = nullptr;
    std::vector<std::string> values;
    std::vector<ReplayOutcome> inner;
  };
  auto button = std::make_shared<Nested>();
  button->replay = &replay;
  auto editor = std::make_shared<FakeTarget>();
  replay.state.Register("B", button);
  replay.state.Register("E", editor);
  EXPECT_EQ(replay.Step(), ReplayOutcome::kFinished);
  EXPECT_EQ(button->values, std::vector<std::string>{"0"});
  // The inner step sees the applying flag and returns before it reads, so "E#x" is left for the
  // outer step.
  EXPECT_EQ(button->inner, std::vector<ReplayOutcome>{ReplayOutcome::kWaiting});
  EXPECT_EQ(editor->values, std::vector<std::string>{"x"});
}

TEST(DriveReplay, NoLineWhenOneIsNeededClosesTheWindow) {
  struct Case {
    std::string bytes;
    std::vector<ReplayOutcome> steps;
  };
  // An empty line has an empty name, which is in no table, so the first step waits; the next takes
  // the empty pending name as no line held and reads on, finding none. "Unknown#1" stays pending,
  // so both steps wait.
  const std::vector<Case> cases = {
      {"", {ReplayOutcome::kNoLine}},
      {"\n", {ReplayOutcome::kWaiting, ReplayOutcome::kNoLine}},
      {"Unknown#1\n", {ReplayOutcome::kWaiting, ReplayOutcome::kWaiting}},
  };
  for (const Case& c : cases) {
    Replay replay(c.bytes);
    std::vector<ReplayOutcome> steps;
    // The number of expected outcomes decides how often the replay is stepped.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      steps.push_back(replay.Step());
    }
    EXPECT_EQ(steps, c.steps) << c.bytes;
  }
}

}  // namespace
}  // namespace toolkit
