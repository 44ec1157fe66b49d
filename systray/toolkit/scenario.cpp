/*
 * Turns the bytes of a scenario into name and value pairs and feeds them to the targets of a
 * replay. ReplayState keeps the line read last, so a step that has to wait leaves it there and a
 * later step takes it up again.
 */
#include "systray/toolkit/scenario.h"

namespace toolkit {

bool ReadScenarioLine(std::istream& in, std::string& name, std::string& value) {
  if (!in.good()) {
    return false;
  }
  std::string line;
  std::istream::int_type c = 0;
  while ((c = in.get()) != std::istream::traits_type::eof() && c != '\n') {
    // Tested before the byte is added: a line of exactly 65536 bytes passes, one more byte sets
    // failbit, and later calls then stop at the good() check.
    if (line.size() == kLongestScenarioLine) {
      in.setstate(std::ios::failbit);
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
  // A last line without a line feed still counts; only an end of input with no bytes before it
  // gives nothing.
  if (c == std::istream::traits_type::eof() && line.empty()) {
    return false;
  }
  const std::size_t hash = line.find('#');
  if (hash == std::string::npos) {
    name = line;
    value = line;
  } else {
    name = line.substr(0, hash);
    value = line.substr(hash + 1);
  }
  return true;
}

bool ScenarioFile::Open(std::ios::openmode mode) {
  // The mode matters only until an open succeeds; after that the same stream serves each call.
  if (stream_.is_open()) {
    return true;
  }
  stream_.open(path_, mode | std::ios::binary);
  announce_ << "Opening " << path_ << std::endl;
  return stream_.is_open();
}

void ScenarioFile::Write(const std::string& name, const std::string& value) {
  if (!Open(std::ios::out | std::ios::trunc) || !stream_.good()) {
    return;
  }
  stream_ << name << '#' << value << '\n';
  stream_.flush();
}

bool ScenarioFile::Read(std::string& name, std::string& value) {
  if (!Open(std::ios::in)) {
    return false;
  }
  return ReadScenarioLine(stream_, name, value);
}

void ReplayState::Register(const std::string& name, std::shared_ptr<ReplayTarget> target) {
  table.emplace(name, std::move(target));
}

void ReplayState::Unregister(const std::string& name) { table.erase(name); }

ReplayOutcome DriveReplaySteps(ReplayState& state, const std::function<bool(std::string&, std::string&)>& readLine,
                               std::mutex& lock) {
  std::unique_lock<std::mutex> guard(lock);
  if (state.finished) {
    return ReplayOutcome::kFinished;
  }
  // The step under way goes on with the next lines once its action returns.
  if (state.applying) {
    return ReplayOutcome::kWaiting;
  }
  if (state.pendingName.empty() && !readLine(state.pendingName, state.pendingValue)) {
    return ReplayOutcome::kNoLine;
  }
  for (;;) {
    const auto found = state.table.find(state.pendingName);
    if (found == state.table.end()) {
      return ReplayOutcome::kWaiting;
    }
    if (const std::shared_ptr<ReplayTarget> target = found->second) {
      // Value and target are copies, because the lock is released for the call and the action may
      // change the table; the shared pointer keeps the target alive even if it unregisters itself.
      const std::string value = state.pendingValue;
      state.applying = true;
      guard.unlock();
      const bool used = target->ApplyRecordedValue(value);
      guard.lock();
      state.applying = false;
      if (!used) {
        // The pending line is left as it is, so the next step offers it to the same name again.
        return ReplayOutcome::kWaiting;
      }
    }
    if (!readLine(state.pendingName, state.pendingValue)) {
      state.finished = true;
      return ReplayOutcome::kFinished;
    }
  }
}

}  // namespace toolkit
