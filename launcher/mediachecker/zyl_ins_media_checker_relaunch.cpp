// The relaunch from a temporary copy: a console checker that runs from a
// physical medium hands its check to a copy of itself outside the medium.
//
// The copy goes into a fresh private folder (never a fixed name in the shared
// temporary folder, where another user could have put a program of that name
// first). The first process waits for the copy and takes its exit code as the
// run's, so a hand-over is reported as the check's real outcome and never as
// a passed check; the private folder is removed once the copy has ended.
#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_msg.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace {

// The console checker's program file (Linux programs carry no suffix).
const char kCheckerProgram[] = "ZYLInsMediaCheck";

}  // namespace

bool ZYLInsMediaChecker::IsRunningAsConsoleChecker() {
  return ZYLInsPath(ZYLInsFile::GetModulePath()).GetFileName() == kCheckerProgram;
}

bool ZYLInsMediaChecker::RemoveTempExecutable(const std::string& path) {
  // Without a path: this run's own copy, with its private folder.
  const std::string target = path.empty() ? m_tempCopyFolder : path;
  if (target.empty()) return true;
  try {
    ZYLInsFile::Delete(target);
  } catch (const std::exception& e) {
    SetErrorMessage("{ZYLInsMediaChecker::RemoveTempExecutable}: Impossible to remove the file at: " + target + " " +
                    e.what());
    return false;
  }
  if (ZYLInsFile::Exists(target)) {
    SetErrorMessage("{ZYLInsMediaChecker::RemoveTempExecutable}: Impossible to remove the file at: " + target);
    return false;
  }
  if (path.empty()) m_tempCopyFolder.clear();
  return true;
}

bool ZYLInsMediaChecker::RestartFromExecutable(const std::vector<std::string>& arguments, const std::string& path) {
  std::string target = path;
  if (target.empty()) {
    if (platform::MakePrivateTemporaryFolder("ZYLInsMediaCheck_", m_tempCopyFolder)) {
      SetErrorMessage("{ZYLInsMediaChecker::RestartFromExecutable}: Cannot get the OS temp directory.");
      return false;
    }
    target = (ZYLInsPath(m_tempCopyFolder) / kCheckerProgram).text;
  }
  try {
    if (ZYLInsFile::Exists(target)) throw std::runtime_error("The file exists: " + target);
    ZYLInsFile::CopyFile(ZYLInsFile::GetModulePath(), target);
  } catch (const std::exception& e) {
    SetErrorMessage(std::string("{ZYLInsMediaChecker::RestartFromExecutable}: Failed to copy the executable: ") +
                    e.what());
    return false;
  }
  if (platform::CheckAccess(target, true, false, true)) {
    SetErrorMessage("{ZYLInsMediaChecker::RestartFromExecutable}: Impossible to set a full access to the new executable.");
    return false;
  }

  // The arguments go to the copy as a list, so no quoting can change them.
  platform::StartRequest request;
  request.argv.push_back(target);
  if (!arguments.empty()) request.argv.insert(request.argv.end(), arguments.begin() + 1, arguments.end());
  request.argv.insert(request.argv.end(), {"-dup", "-1", GetCDInfo(1).m_path});
  // The copy carries on the console dialogue (its missing-volume prompt, its
  // final wait), so it reads this process's standard input.
  request.inheritStandardInput = true;
  platform::StartedProcess started;
  if (platform::StartProcess(request, started)) {
    ZYLInsMsg::TracePrint("{ZYLInsMediaChecker::RestartFromExecutable} CreateProcessW failed !");
    SetErrorMessage("{ZYLInsMediaChecker::RestartFromExecutable}: Failed to create the process at: " + target);
    return false;
  }
  std::optional<std::uint32_t> exitCode;
  if (!started.handle.Wait(exitCode) && exitCode && *exitCode <= 2) m_handOverReturnVal = static_cast<int>(*exitCode);
  if (path.empty()) RemoveTempExecutable("");
  return true;
}
