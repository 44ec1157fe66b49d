/*
 * Holds duplicated process handles under a mutex, so that a set of processes can be killed
 * together. Add and Terminate change the set, while Contains and RunningMembers judge members by
 * their current state. Ended members linger in the list until the next Add or Terminate.
 */
#include "platform/job.h"

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

bool HasEnded(const ProcessHandle& process) { return process.Status().state == ProcessState::kEnded; }

}  // namespace

Job::~Job() { Terminate(); }

Error Job::Add(const ProcessHandle& process) {
  Error error;
  ProcessHandle member = process.Duplicate(error);
  if (error) return error;
  std::lock_guard<std::mutex> lock(mutex_);
  members_.erase(std::remove_if(members_.begin(), members_.end(), HasEnded), members_.end());
  members_.push_back(std::move(member));
  return {};
}

bool Job::Contains(const ProcessHandle& process) const {
  if (!process.IsValid() || HasEnded(process)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(members_.begin(), members_.end(), [&](const ProcessHandle& member) {
    // A pid can be reused once its process is gone, so a match counts only while the member still
    // runs.
    return member.Pid() == process.Pid() && !HasEnded(member);
  });
}

Error Job::Terminate() {
  std::vector<ProcessHandle> members;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the list out under the lock lets the signals go out without holding it.
    members.swap(members_);
  }
  Error first;
  for (const auto& member : members) {
    const Error error = member.Kill();
    if (error && error.errnoValue != ESRCH && !first) first = error;
  }
  return first;
}

std::size_t Job::RunningMembers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(members_.begin(), members_.end(), [](const ProcessHandle& m) { return !HasEnded(m); }));
}

}  // namespace platform
