// The scenario of a recorded session, without any window: its lines
// ("name#value", one line feed each, raw bytes), the file stream that
// writes or reads them, and the stepping of a replay through a window's
// table of named targets.
//
// A window's replay table maps record names to the controls that take the
// recorded values (ReplayTarget), or to nothing for a synchronisation point
// the program has passed. A replay step takes the pending line, gives it to
// the target of its name and reads the next, until a name is not in the
// table yet, a target is not ready, or the scenario is used up.
#pragma once

#include <cstddef>
#include <fstream>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace toolkit {

class ReplayTarget {
 public:
  virtual ~ReplayTarget() = default;
  // True when the value has been used (also when it was unusable), false
  // when the control is not ready yet and the line must wait.
  virtual bool ApplyRecordedValue(const std::string& value) = 0;
};

// Reads one line up to its line feed (consumed, not kept) and splits it at
// the first "#": the name before, the value after (a carriage return stays
// in the value). A line without "#" is both name and value. False when
// nothing could be read, and from a line longer than kLongestScenarioLine
// on (the reading ends there).
inline constexpr std::size_t kLongestScenarioLine = 65536;
bool ReadScenarioLine(std::istream& in, std::string& name, std::string& value);

// The one stream of a process, opened at its first use for writing (an
// existing file is emptied) or for reading. Each open attempt announces the
// path ("Opening <path>") on `announce`.
class ScenarioFile {
 public:
  ScenarioFile(std::string path, std::ostream& announce) : path_(std::move(path)), announce_(announce) {}
  // Appends "name#value\n" and flushes it, so that the lines written so far
  // survive a process that is killed. Nothing when the file cannot be made.
  void Write(const std::string& name, const std::string& value);
  // The next line; false when the file is missing or used up.
  bool Read(std::string& name, std::string& value);
  const std::string& Path() const { return path_; }

 private:
  bool Open(std::ios::openmode mode);

  std::string path_;
  std::ostream& announce_;
  std::fstream stream_;
};

// The replay state of one window.
struct ReplayState {
  // Inserts the entry; a name already there keeps its first target. An
  // empty target is a synchronisation point.
  void Register(const std::string& name, std::shared_ptr<ReplayTarget> target);
  void Unregister(const std::string& name);

  std::map<std::string, std::shared_ptr<ReplayTarget>> table;
  std::string pendingName;
  std::string pendingValue;
  bool finished = false;
  // A line's target is being applied: an action that turns the loop while
  // it waits (Save awaiting the daemon) must not have the same line applied
  // again by a step that the loop runs meanwhile.
  bool applying = false;
};

enum class ReplayOutcome {
  kWaiting,   // a line waits for its name or its target
  kFinished,  // the scenario is used up (now or before)
  kNoLine,    // a line was needed and none is left: the window closes with 111
};

inline constexpr int kReplayNoLineResult = 111;

// One replay step on `state`. `readLine` gives the next line of the
// scenario. `lock` guards the table and the reads against a synchronisation
// point marked from another thread; it is not held while a target takes its
// value (the target may add controls or mark points itself).
ReplayOutcome DriveReplaySteps(ReplayState& state, const std::function<bool(std::string&, std::string&)>& readLine,
                               std::mutex& lock);

}  // namespace toolkit
