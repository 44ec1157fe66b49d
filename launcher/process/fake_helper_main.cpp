// A stand-in for the per-user helper, for the tests of the daemon's side.
//
//   fake_helper run <pipe>          serves <pipe> until it reads "STOP"
//   fake_helper postStatus <json>   posts the window message the object
//                                   {"wnd", "label", "lparam", "wparam"}
//                                   names; 0 when posted or when the text
//                                   is no such object, 4 when not posted
//   fake_helper window <class> <file>
//                                   receives the window messages of <class>
//                                   and appends each to <file> as one line
//                                   "message wParam lParam"; ends after
//                                   WM_CLOSE (16), or with 5 after a minute
//                                   without a message
//   fake_helper update <args...>    the update program: holds the update
//                                   marker, writes its arguments (one per
//                                   line) to "update.args" in the runtime
//                                   folder and ends once "update.release"
//                                   appears there (or after a minute)
//
// It takes the runtime folder from the file "runtime_dir" beside its own
// program, when there is one (it is started with a clean environment). Each
// connection carries one message; the answer is an Object with "rc" 0 and a
// "content" that names the account and process serving it and echoes the
// message, with the number of messages read so far. A message holding "crash" ends the program without an answer;
// one holding "silent" is never answered: the connection stays open until the daemon gives up on it.
// The action "CallWS" really calls the service when FAKE_HELPER_CA_FILE is
// set (fake_helper_call_ws.h); "Execute", "mkshortcut" and "checkFile" are
// really done, and messages recorded, as fake_helper_actions.h says;
// "DownloadMedia" really downloads and "mkdir"
// makes the folder (fake_helper_download.h). Lines NAME=VALUE of the file
// "fake_helper.env" beside the program are set in its environment first.
// The operation "postStatus" posts its window message instead: "rc" 0 and
// "content" true when it was posted, "rc" 1400 when there is no such window.
// The operation "url" (the question whether a server may be trusted) is
// answered, when FAKE_HELPER_URL_ANSWERS names a file, with that file's first
// line (a Number when it is one, else a String); the server asked about is
// appended as a line to the file of that name + ".asked". With
// FAKE_HELPER_EXECUTE_PID set, a reported "Execute" is answered with that pid
// (and FAKE_HELPER_EXECUTE_RC as its "rc") in place of the started program's.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/process/fake_helper_actions.h"
#include "launcher/process/fake_helper_call_ws.h"
#include "launcher/process/fake_helper_download.h"
#include "platform/module.h"
#include "platform/named_lock.h"
#include "platform/pipe.h"
#include "platform/user.h"
#include "platform/window_message.h"

namespace {

// The folder of the program's own file; empty when unknown.
std::string OwnFolder() {
  std::string self;
  if (platform::ExecutablePath(self)) return "";
  return ToolBox::File::GetParentPath(self);
}

void TakeRuntimeFolder() {
  const std::string folder = OwnFolder();
  if (folder.empty()) return;
  std::vector<std::string> lines;
  const std::string file = folder + "/runtime_dir";
  if (ToolBox::File::IsFile(file) && ToolBox::File::ReadLines(file, lines) && !lines.empty()) {
    ToolBox::SetEnv("ZYLLD_RUNTIME_DIR", lines.front());
  }
}

void TakeEnvironmentFile() {
  std::string self;
  if (platform::ExecutablePath(self)) return;
  std::ifstream in(ToolBox::File::GetParentPath(self) + "/fake_helper.env");
  for (std::string line; std::getline(in, line);) {
    const std::size_t equal = line.find('=');
    if (equal != std::string::npos) ToolBox::SetEnv(line.substr(0, equal), line.substr(equal + 1));
  }
}

int Update(const std::vector<std::string>& args) {
  platform::Error error;
  const auto marker = platform::NamedObjectHolder::Acquire("Orvalon_UPDATE_MUTEX", error);
  if (!marker) return 6;
  const std::string folder = platform::RuntimeDirectory();
  {
    std::ofstream out(folder + "/update.args.tmp");
    for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << '\n';
  }
  std::filesystem::rename(folder + "/update.args.tmp", folder + "/update.args");
  for (int i = 0; i < 1200 && !std::filesystem::exists(folder + "/update.release"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

std::string MemberText(const JSON::ValuePtr& object, const char* name) {
  const auto member = object ? object->GetMember(name) : nullptr;
  return member && member->IsString() ? member->GetString() : std::string();
}

// Posts the message that a "postStatus" object names; kInvalidParameter for
// anything else.
platform::Error PostStatus(const JSON::ValuePtr& object) {
  if (!object || !object->IsObject()) return {platform::kInvalidParameter, 0};
  try {
    const platform::WindowMessage message{static_cast<std::uint32_t>(std::stoul(MemberText(object, "label"))),
                                          std::stoull(MemberText(object, "wparam")),
                                          std::stoll(MemberText(object, "lparam"))};
    return platform::PostWindowMessage(platform::WindowSocketPath(MemberText(object, "wnd")), message);
  } catch (const std::exception&) {
    return {platform::kInvalidParameter, 0};
  }
}

JSON::ValuePtr Parsed(const std::string& text) {
  JSON::Driver driver;
  return driver.Parse(text) ? driver.GetRoot() : nullptr;
}

// The reply to a "postStatus" operation, or none for other operations.
JSON::ValuePtr PostStatusReply(const std::string& message) {
  const auto operation = Parsed(message);
  const auto op = operation ? operation->GetMember("op") : nullptr;
  if (!op || !op->IsString() || op->GetString() != "postStatus") return nullptr;
  const auto args = operation->GetMember("args");
  const auto argument = args && args->IsArray() && args->Size() == 1 ? args->GetElement(0) : nullptr;
  const platform::Error error = PostStatus(argument);
  auto reply = JSON::MakeObject();
  reply->Set("rc", JSON::MakeNumber(std::to_string(error.code)));
  reply->Set("content", error ? JSON::MakeNull() : JSON::MakeTrue());
  return reply;
}

// The reply to a "url" operation, or none for other operations or when no
// answer file is set.
JSON::ValuePtr UrlQuestionReply(const std::string& message) {
  const char* answers = std::getenv("FAKE_HELPER_URL_ANSWERS");
  const auto operation = Parsed(message);
  const auto op = operation ? operation->GetMember("op") : nullptr;
  if (answers == nullptr || !op || !op->IsString() || op->GetString() != "url") return nullptr;
  const auto args = operation->GetMember("args");
  const auto server = args && args->IsArray() && args->Size() == 1 ? args->GetElement(0) : nullptr;
  std::ofstream(std::string(answers) + ".asked", std::ios::app)
      << (server && server->IsString() ? server->GetString() : "null") << '\n';
  std::string answer;
  std::getline(std::ifstream(answers), answer);
  const bool number = !answer.empty() && answer.find_first_not_of("-0123456789") == std::string::npos;
  auto reply = JSON::MakeObject();
  reply->Set("rc", JSON::MakeNumber("0"));
  reply->Set("content", number ? JSON::ValuePtr(JSON::MakeNumber(answer)) : JSON::MakeString(answer, false));
  return reply;
}

int ReceiveWindowMessages(const std::string& windowClass, const std::string& file) {
  platform::Error error;
  const auto receiver = platform::WindowMessageReceiver::Listen(platform::WindowSocketPath(windowClass), error);
  if (!receiver) return 2;
  for (;;) {
    platform::WindowMessage message;
    if (receiver->Receive(message, nullptr, 60000)) return 5;
    std::ofstream out(file, std::ios::app);
    out << message.message << ' ' << message.wParam << ' ' << message.lParam << '\n';
    if (message.message == 16) return 0;
  }
}

// With FAKE_HELPER_EXECUTE_PID set, the answer to a reported "Execute" names
// that pid instead of the started program's (with "rc" too when
// FAKE_HELPER_EXECUTE_RC is set), as a hostile helper could; the pid the
// end report names.
std::uint32_t NamedInsteadOf(const platform::StartedProcess& started, const JSON::ValuePtr& reply) {
  const char* pid = std::getenv("FAKE_HELPER_EXECUTE_PID");
  const auto content = reply->GetMember("content");
  if (pid == nullptr || *pid == '\0' || !content || !content->IsObject()) return started.handle.Pid();
  auto* object = static_cast<JSON::Object*>(content.get());
  object->Set("pid", JSON::MakeString(pid, false));
  if (const char* rc = std::getenv("FAKE_HELPER_EXECUTE_RC"); rc != nullptr && *rc != '\0') {
    object->Set("rc", JSON::MakeString(rc, false));
  }
  return static_cast<std::uint32_t>(std::strtoul(pid, nullptr, 10));
}

int Serve(const std::string& pipe) {
  const std::uint32_t uid = platform::CurrentUserId();
  platform::PipePeerPolicy policy{false, {0, uid}};
  platform::Error error;
  const auto listener = platform::PipeListener::Listen(platform::PipePath(pipe), policy, error);
  if (!listener) return 2;
  std::uint32_t count = 0;
  const std::string folder = OwnFolder();
  for (;;) {
    platform::PipeConnection connection;
    std::uint32_t refused = 0;
    if (listener->Accept(connection, nullptr, -1, refused)) continue;
    std::string message;
    if (connection.Read(message)) continue;
    ++count;
    fake_helper::RecordMessage(folder, message);
    if (message == "STOP") return 0;
    if (message.find("crash") != std::string::npos) return 3;
    if (message.find("silent") != std::string::npos) {
      std::string more;
      connection.Read(more);  // returns when the daemon closes its end
      continue;
    }
    if (const auto action = fake_helper::ReportedExecute(message)) {
      platform::StartedProcess started;
      const auto reply = fake_helper::Start(action, started);
      // A hostile helper's answer: another process named as the one started.
      const std::uint32_t named = NamedInsteadOf(started, reply);
      connection.Write(reply->ToString());
      connection.Flush();
      if (started.handle.IsValid()) {
        std::thread([connection = std::move(connection), handle = std::move(started.handle), named]() mutable {
          std::optional<std::uint32_t> code;
          handle.Wait(code);
          connection.Write(ProcessEndReport::Message(named, code.value_or(255)));
          connection.Flush();
        }).detach();
      }
      continue;
    }
    if (const auto reply = fake_helper::ActionReply(folder, message)) {
      connection.Write(reply->ToString());
      connection.Flush();
      continue;
    }
    if (const auto reply = fake_helper::CallWebServiceReply(message)) {
      connection.Write(reply->ToString());
      connection.Flush();
      continue;
    }
    if (const auto reply = UrlQuestionReply(message)) {
      connection.Write(reply->ToString());
      connection.Flush();
      continue;
    }
    if (const auto reply = fake_helper::FileActionReply(message)) {
      connection.Write(reply->ToString());
      connection.Flush();
      continue;
    }
    if (const auto reply = PostStatusReply(message)) {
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
  TakeEnvironmentFile();
  if (args.size() == 3 && args[1] == "run") return Serve(args[2]);
  if (args.size() == 3 && args[1] == "postStatus") {
    const auto object = Parsed(args[2]);
    if (!object) return 0;
    return PostStatus(object) ? 4 : 0;
  }
  if (args.size() == 4 && args[1] == "window") return ReceiveWindowMessages(args[2], args[3]);
  if (args.size() >= 2 && args[1] == "update") return Update(args);
  return 1;
}
