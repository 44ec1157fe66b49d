// A stand-in for the per-user helper, for the tests of the daemon's side.
//
//   fake_helper run <pipe>          serves <pipe> until it reads "STOP"
//   fake_helper postStatus <json>   does nothing and ends with 0
//
// It takes the runtime folder from the file "runtime_dir" beside its own
// program, when there is one (it is started with a clean environment). Each
// connection carries one message; the answer is an Object with "rc" 0 and a
// "content" that names the account and process serving it and echoes the
// message, with the number of messages read so far. A message holding "crash" ends the program without an answer;
// one holding "silent" is never answered: the connection stays open until the daemon gives up on it.
// The action "CallWS" really calls the service when FAKE_HELPER_CA_FILE is
// set (fake_helper_call_ws.h).
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/process/fake_helper_call_ws.h"
#include "platform/module.h"
#include "platform/pipe.h"
#include "platform/user.h"

namespace {

void TakeRuntimeFolder() {
  std::string self;
  if (platform::ExecutablePath(self)) return;
  std::vector<std::string> lines;
  const std::string file = ToolBox::File::GetParentPath(self) + "/runtime_dir";
  if (ToolBox::File::IsFile(file) && ToolBox::File::ReadLines(file, lines) && !lines.empty()) {
    ToolBox::SetEnv("ZYLLD_RUNTIME_DIR", lines.front());
  }
}

int Serve(const std::string& pipe) {
  const std::uint32_t uid = platform::CurrentUserId();
  platform::PipePeerPolicy policy{false, {0, uid}};
  platform::Error error;
  const auto listener = platform::PipeListener::Listen(platform::PipePath(pipe), policy, error);
  if (!listener) return 2;
  std::uint32_t count = 0;
  for (;;) {
    platform::PipeConnection connection;
    std::uint32_t refused = 0;
    if (listener->Accept(connection, nullptr, -1, refused)) continue;
    std::string message;
    if (connection.Read(message)) continue;
    ++count;
    if (message == "STOP") return 0;
    if (message.find("crash") != std::string::npos) return 3;
    if (message.find("silent") != std::string::npos) {
      std::string more;
      connection.Read(more);  // returns when the daemon closes its end
      continue;
    }
    if (const auto reply = fake_helper::CallWebServiceReply(message)) {
      connection.Write(reply->ToString());
      connection.Flush();
      continue;
    }
    auto content = JSON::MakeObject();
    content->Set("uid", JSON::MakeString(std::to_string(uid), false));
    content->Set("pid", JSON::MakeString(std::to_string(platform::CurrentProcessId()), false));
    content->Set("count", JSON::MakeString(std::to_string(count), false));
    content->Set("echo", JSON::MakeString(message, false));
    auto reply = JSON::MakeObject();
    reply->Set("rc", JSON::MakeNumber("0"));
    reply->Set("content", content);
    connection.Write(reply->ToString());
    connection.Flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  TakeRuntimeFolder();
  if (args.size() == 3 && args[1] == "run") return Serve(args[2]);
  if (args.size() == 3 && args[1] == "postStatus") return 0;
  return 1;
}
