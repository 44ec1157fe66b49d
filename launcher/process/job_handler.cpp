/*
 * Keeps one job per session id in a process-wide table and ties started programs to it. PutInJob
 * turns bad input away, gets the job through CreateJob, which finds or makes the table entry, then
 * adds the process and confirms its membership. The first job made registers Shutdown as an exit
 * handler, and Shutdown empties the table and ends the jobs it held.
 */
#include "launcher/process/job_handler.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_text.h"

namespace {

// PutInJob refuses this id before it reaches the table.
constexpr std::uint32_t kNoSession = 0xFFFFFFFFu;

// The process-wide table. It is never destroyed: it must outlive every
// thread that may still start a program while the process exits, and its
// jobs are ended by Shutdown from an exit handler.
struct JobTable {
  std::mutex mutex;  // guards jobs and shutdownRegistered
  std::map<std::uint32_t, std::unique_ptr<platform::Job>> jobs;
  bool shutdownRegistered = false;
};

JobTable& Table() {
  // The language runs this initialiser once even when several threads arrive together; only the
  // pointer is static, so no destructor runs at exit.
  static JobTable* table = new JobTable();
  return *table;
}

std::string JobName(std::uint32_t sessionId) { return "ZYLInsLauncherJob_" + std::to_string(sessionId); }

std::string HandleText(const void* handle) { return ToolBox::ToString(handle); }

std::string ProcessText(const platform::ProcessHandle& process) {
  return HandleText(reinterpret_cast<const void*>(process.PrintableValue()));
}

}  // namespace

platform::Job* JobHandler::CreateJob(std::uint32_t sessionId) {
  Logger::Internal("[JobHandler::CreateJob] Creating a Job object...");
  const std::string name = JobName(sessionId);
  JobTable& table = Table();
  // Held from lookup to insert: otherwise two threads could both miss the same id, and emplace
  // would drop the second job while its caller kept the pointer.
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto found = table.jobs.find(sessionId);
  if (found != table.jobs.end()) {
    Logger::Internal("[JobHandler::CreateJob] Job object already exists [" + name + ">" +
                     HandleText(found->second.get()) + "].");
    return found->second.get();
  }
  auto job = std::make_unique<platform::Job>();
  // Silent breakaway and kill on close are what a job is here; there are no
  // limits to set. 14336 is how the flags read where jobs carry them.
  Logger::Internal("[JobHandler::CreateJob] Job object created [" + name + ">" + HandleText(job.get()) +
                   "] with these flags [14336]");
  if (!table.shutdownRegistered) {
    // atexit returns 0 on success; after a failure the flag stays false and the next new job tries
    // again.
    table.shutdownRegistered = std::atexit(&JobHandler::Shutdown) == 0;
  }
  // Taken before the move, which leaves `job` null; the table owns the object until Shutdown takes
  // the entry out.
  platform::Job* created = job.get();
  table.jobs.emplace(sessionId, std::move(job));
  return created;
}

bool JobHandler::PutInJob(std::uint32_t sessionId, const platform::ProcessHandle& process) {
  if (!process.IsValid()) {
    Logger::Error("[JobHandler::PutInJob] Invalid process HANDLE!");
    return false;
  }
  if (sessionId == kNoSession) {
    Logger::Error("[JobHandler::PutInJob] Invalid session ID!");
    return false;
  }
  platform::Job* job = CreateJob(sessionId);
  if (job == nullptr) {
    Logger::Error("[JobHandler::PutInJob] Failed to start the Job handler for the session <" +
                  std::to_string(sessionId) + ">.");
    return false;
  }
  const std::string prefix = "[JobHandler::PutInJob]{" + std::to_string(sessionId) + "} ";
  Logger::Internal(prefix + "Putting this process [" + ProcessText(process) + "] in the Job!");
  const platform::Error error = job->Add(process);
  if (error) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr(prefix + "Failed to assign the current Process to the Job Object!");
    return false;
  }
  // Success needs both a clean Add and this check. On false the process is not ended here; that is
  // left to the caller.
  if (!job->Contains(process)) {
    Logger::Error(prefix + "The worker's process does not belong to the worker's Job.");
    return false;
  }
  Logger::Internal(prefix + "This process [" + ProcessText(process) + "] has been successfully added to the meta-job object.");
  return true;
}

void JobHandler::Shutdown() {
  JobTable& table = Table();
  std::map<std::uint32_t, std::unique_ptr<platform::Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    // With 71 and 72 in the table, both move to the local map and are ended without the lock held.
    // A second call finds nothing to do, and a later CreateJob(71) makes a new job.
    jobs.swap(table.jobs);
  }
  for (auto& [sessionId, job] : jobs) {
    const platform::Error error = job->Terminate();
    if (error) {
      platform::SetLastError(error);
      Logger::ErrorWithWinErr("[JobHandler::Shutdown] Failed to terminate process in the Job <" +
                              std::to_string(sessionId) + ">!");
    }
    // Reached after a failed Terminate too, so one failure does not keep the remaining jobs from
    // being ended.
    job.reset();
  }
}
