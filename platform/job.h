// Jobs: sets of processes that end together. A process is a member only when
// it is added explicitly; the programs a member starts are not members
// (children break away silently). Terminating or destroying the job kills
// every member that still runs.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace platform {

class Job {
 public:
  Job() = default;
  // Kills the members that still run.
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Makes the process a member. The job keeps a handle of its own; the
  // caller's handle stays the caller's. Members that have ended are dropped.
  Error Add(const ProcessHandle& process);

  // True when that process is a member that has not ended.
  bool Contains(const ProcessHandle& process) const;

  // Sends SIGKILL to every member that still runs and forgets them all.
  // Members that have ended are no failure; the first other failure is
  // returned after every member has been tried.
  Error Terminate();

  // Members that have not ended.
  std::size_t RunningMembers() const;

 private:
  mutable std::mutex mutex_;  // guards members_
  std::vector<ProcessHandle> members_;
};

}  // namespace platform
