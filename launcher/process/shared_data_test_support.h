// Test support for the shared data: the Python client of the global pipe
// (shared_data_client.py), run as root or as a test account, and the small
// text helpers the tests share.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "launcher/core/core_test_support.h"
#include "platform/free_port_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/service_test_support.h"
#include "platform/temp_dir.h"

namespace shared_data_test {

// The system's Python, which test accounts can run (the build's may be
// private to root).
inline const std::string kPython = "/usr/bin/python3 ";
inline const std::string kClient = std::string(TEST_SOURCE_DIR) + "/launcher/process/shared_data_client.py";

// Runs a shell command and gives its standard output.
inline std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// The text as one single-quoted shell word.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The prefix that runs a command as `user`; empty for the test's own account.
inline std::string AsUser(const std::string& user) {
  return user.empty() ? std::string() : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
}

// The Python client with these arguments, as `user`.
inline std::string Client(const std::string& arguments, const std::string& user = "") {
  return Output(AsUser(user) + kPython + kClient + " " + arguments);
}

// How often `what` stands in `text`.
inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The real daemon `program` in its console mode, its data folder on a
// tmpfs of `size` (mount's size= text) in a mount namespace of its own, so
// the mount lives and dies with it; the runtime folder and everything else
// in the test's tree. Needs root (unshare, mount). The console copies the
// log down to the internal level: the daemon's own word on what it changed.
class DaemonOnSmallDisk {
 public:
  DaemonOnSmallDisk(const std::string& program, const std::string& size) {
    if (platform::MakePrivateTemporaryFolder("orvalon-small", root_)) return;
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    const std::string bin = root_ + "/bin";
    for (const std::string& folder : {bin, Data(), Runtime()}) std::filesystem::create_directories(folder);
    platform::testing::LinkOrCopyProgram(program, bin + "/Orvalon");
    core_testing::WriteFile(bin + "/data.dir", Data() + "\n");
    core_testing::WriteFile(bin + "/server.port.http", platform::testing::FreePortFileText());
    core_testing::WriteFile(bin + "/launcher.conf", "LOGLEVEL=internal\nDISPLAYLEVEL=internal\nTEST_MODE=raw\n");
    const std::map<std::string, std::string> environment{
        {"ZYLLD_RUNTIME_DIR", Runtime()}, {"NOTIFY_SOCKET", ""}, {"ZYLLD_DEBUG", ""}, {"TVX_LAUNCHER_SECU_HOLD", ""}};
    daemon_ = std::make_unique<platform::testing::StartedProgram>(
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs \"$0\" && exec \"$1\"", Data(),
                                 bin + "/Orvalon"},
        environment, root_ + "/stdout", root_ + "/stderr");
  }
  ~DaemonOnSmallDisk() {
    Stop();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  DaemonOnSmallDisk(const DaemonOnSmallDisk&) = delete;
  DaemonOnSmallDisk& operator=(const DaemonOnSmallDisk&) = delete;

  // True once it serves its pipe and publishes its block.
  bool Started() { return daemon_ && WaitForConsole("[SharedData::UpdateData] Updating with: "); }
  // Ends it with SIGTERM; its exit status (-1 when it was not running).
  int Stop() {
    if (!daemon_ || stopped_) return -1;
    stopped_ = true;
    daemon_->Signal(SIGTERM);
    return daemon_->Wait();
  }

  const std::string& Root() const { return root_; }
  std::string Data() const { return root_ + "/data"; }
  std::string Runtime() const { return root_ + "/rt"; }
  std::string Pipe() const { return Runtime() + "/zyl_launcher_pipe"; }
  // A path of its data folder as the daemon sees it (through its root).
  std::string Seen(const std::string& path) const {
    return "/proc/" + std::to_string(daemon_->Pid()) + "/root" + path;
  }
  std::string SaveFile() const { return Seen(Data() + "/Quorvane/Orvalon/InternalData/faf_manager.save"); }
  std::string Console() const { return core_testing::ReadFile(root_ + "/stdout"); }
  std::string Errors() const { return core_testing::ReadFile(root_ + "/stderr"); }

  // The console gets its lines in batches: waits until `what` stands there
  // `count` times.
  bool WaitForConsole(const std::string& what, std::size_t count = 1) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end && !daemon_->Ended();
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (shared_data_test::Count(Console(), what) >= count) return true;
    }
    return shared_data_test::Count(Console(), what) >= count;
  }

  // Takes every page left on its data folder's file system.
  void Fill() const {
    std::ofstream filler(Seen(Data() + "/filler"), std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Frees the filler's pages and makes the folder of the folder table
  // read-only (a bind mount of it; the log files elsewhere stay open for
  // writing, which a read-only remount of the whole file system would not
  // allow). True when done.
  bool FreeAndMakeTheTableReadOnly() const {
    std::error_code ignored;
    std::filesystem::remove(Seen(Data() + "/filler"), ignored);
    const std::string internal = Data() + "/Quorvane/Orvalon/InternalData";
    return std::system(("nsenter -t " + std::to_string(daemon_->Pid()) + " -m sh -c 'mount --bind \"$0\" \"$0\" && " +
                        "mount -o remount,bind,ro \"$0\"' " + internal)
                           .c_str()) == 0;
  }

 private:
  std::string root_;
  std::unique_ptr<platform::testing::StartedProgram> daemon_;
  bool stopped_ = false;
};

}  // namespace shared_data_test
