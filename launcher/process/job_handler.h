// The daemon's job of each user session: programs started with secure
// execution are put into their session's job, and every job kills its
// programs when the daemon exits. Children those programs start are not in
// the job and live on.
#pragma once

#include <cstdint>

#include "platform/job.h"
#include "platform/process.h"

class JobHandler {
 public:
  // The session's job, created on first use; the table keeps it until the
  // process exits. Null on failure.
  static platform::Job* CreateJob(std::uint32_t sessionId);

  // Puts the process into the session's job; the caller keeps its handle.
  static bool PutInJob(std::uint32_t sessionId, const platform::ProcessHandle& process);

  // Kills the programs of every job, in ascending session id, and closes the
  // jobs. Runs by itself at process exit once a job exists.
  static void Shutdown();
};
