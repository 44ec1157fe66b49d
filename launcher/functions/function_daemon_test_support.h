// Test support for launcher functions run by the real daemon: the daemon in
// its console test mode with NO_NEED_SEC (the function argument travels
// unencrypted), the fake helper program beside it as the user's helper, a
// registry store of the test's own, and calls through the route "function"
// made by curl, whose JSON answers Python reads.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/web/http_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/registry_test_support.h"
#include "platform/window_message.h"

namespace function_test {

namespace fs = std::filesystem;
using core_testing::ReadFile;
using core_testing::ReadLines;
using core_testing::WriteFile;

// A file with exactly these permission bits.
inline void WriteMode(const std::string& path, const std::string& content, fs::perms mode) {
  WriteFile(path, content);
  fs::permissions(path, mode);
}

// The answer of a function call: its return code and commentary.
struct Answer {
  int code = -1;
  std::string commentary;
  std::string raw;
};

class FunctionDaemonTest : public http_test::DaemonTest {
 protected:
  void SetUp() override {
    http_test::DaemonTest::SetUp();
    WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=debug\nTEST_MODE=raw\nNO_NEED_SEC\n");
    platform::testing::LinkOrCopyProgram(FAKE_HELPER_BINARY, bin_ + "/Tessmire");
    WriteFile(bin_ + "/runtime_dir", root_ + "/rt\n");
    // Programs run as the session's user write their records here.
    fs::create_directories(Records());
    fs::permissions(Records(), fs::perms(01777));
  }

  std::string Records() const { return root_ + "/records"; }

  // Writes the form body of a call of `function` with the params object
  // `params` (JSON text) at protocol version `version`, as a page sends it;
  // the file's path without its ".form" ending (the call's own prefix).
  std::string WriteCallForm(const std::string& function, const std::string& params,
                            const std::string& version = "3.1") {
    const std::string argument = "{\"functionName\": \"" + function + "\", \"params\": " + params + "}";
    const std::string call = root_ + "/call" + std::to_string(++calls_);
    const std::string body = call + ".argument";
    WriteFile(body, argument);
    // Percent-encoded by Python: the daemon reads "+" as itself, as the
    // platform's pages send it.
    const std::string encode = "/usr/bin/python3 -c \"import sys, urllib.parse; q = lambda t: urllib.parse.quote(t, safe=''); "
                               "sys.stdout.write('version=' + q(sys.argv[1]) + '&rosetteId=' + q(sys.argv[2]) + "
                               "'&cryptws=' + q('https://crypt.example/ws') + '&arg=' + q(open(sys.argv[3], 'rb').read()))\" " +
                               version + " " + kRosetteId + " " + body + " > " + call + ".form";
    if (std::system(encode.c_str()) != 0) return "";
    return call;
  }

  // Calls `function` with the params object `params` (JSON text) at
  // protocol version `version`.
  Answer Call(const std::string& function, const std::string& params, const std::string& version = "3.1") {
    const std::string call = WriteCallForm(function, params, version);
    const std::string reader =
        "import json,sys\n"
        "a=json.load(sys.stdin)\n"
        "print(a['returnCode'])\n"
        "print(json.dumps(a.get('commentary')))\n";
    WriteFile(root_ + "/read_answer.py", reader);
    Answer answer;
    if (call.empty()) return answer;
    const std::string command = "curl -s -S --max-time 120 -X POST --data-binary @" + call + ".form " +
                                Url("function") + " > " + call + ".json 2>&1";
    if (std::system(command.c_str()) != 0) return answer;
    answer.raw = ReadFile(call + ".json");
    const std::string parsed = http_test::Output("/usr/bin/python3 " + root_ + "/read_answer.py < " + call + ".json");
    const auto newline = parsed.find('\n');
    if (newline == std::string::npos) return answer;
    answer.code = std::stoi(parsed.substr(0, newline));
    std::string commentary = parsed.substr(newline + 1);
    if (!commentary.empty() && commentary.back() == '\n') commentary.pop_back();
    answer.commentary = commentary;  // as JSON text: "null" or a quoted string
    return answer;
  }

  // The target paths of the installations "discoverAllInstall" lists, as
  // Python reads its answer: "<returnCode> [<path>, ...]".
  std::string Listed() {
    const Answer answer = Call("discoverAllInstall", "{}");
    const std::string file = root_ + "/discovered.json";
    WriteFile(file, answer.raw);
    return http_test::Output("/usr/bin/python3 -c \"import json, sys; a = json.load(open(sys.argv[1])); "
                             "print(a['returnCode'], [o['targetPath'] for o in a['content']])\" " +
                             http_test::Quote(file));
  }

  std::atomic<int> calls_{0};
  static constexpr const char* kRosetteId = "5f0c1d2e-3a4b-4c5d-8e6f-70819a2b3c4d";
};

// Receives the tray's window messages in the runtime folder `runtime` with
// the fake helper program, one line "message wParam lParam" each in `file`.
class TrayReceiver {
 public:
  TrayReceiver(const std::string& runtime, const std::string& file)
      : program_({FAKE_HELPER_BINARY, "window", "VqLauncherTray", file}, {{"ZYLLD_RUNTIME_DIR", runtime}},
                 file + ".out", file + ".err") {
    setenv("ZYLLD_RUNTIME_DIR", runtime.c_str(), 1);
    socket_ = platform::WindowSocketPath("VqLauncherTray");
    unsetenv("ZYLLD_RUNTIME_DIR");
  }
  ~TrayReceiver() {
    program_.Signal(SIGKILL);
    program_.Wait();
  }
  bool Ready() {
    return http_test::WaitUntil([&] { return fs::exists(socket_) || program_.Ended(); }) && fs::exists(socket_);
  }

 private:
  platform::testing::StartedProgram program_;
  std::string socket_;
};

}  // namespace function_test
