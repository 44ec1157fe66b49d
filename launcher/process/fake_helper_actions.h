// The fake helper's own work for the actions of a "run" operation that the
// launch tests need done for real, as the helper's user:
//   "Execute"     starts the argument vector "cmd" (waits for it with
//                 "wait") with the "env" changes (an empty value removes a
//                 variable); answers {"pid"} or, after a wait, {"pid", "rc"};
//                 rc 14 when the program cannot be started;
//   "mkshortcut"  writes "<scName>.desktop" (a freedesktop entry whose Exec
//                 line quotes each item of "cmd" as the helper's does) into
//                 the folder named by the
//                 file "desktop_dir" beside the program; answers 0, or -1
//                 without that folder or for a name that is no file name;
//   "checkFile"   answers the path test of Operations::Local::CheckFile (or,
//                 when FAKE_HELPER_VOUCH_ALL is set, true for any path).
//   "Execute" with "report" (and no "wait") answers at once, keeps the
//                 connection and writes the report of the program's end on
//                 it (process_end_report.h), from a thread of its own.
// Every message read is appended as one line to the file "received" beside
// the program, when that file exists. Test code only: included by the fake
// helper program and by nothing else.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backbone/make_shortcut.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/process/executor.h"
#include "launcher/process/process_end_report.h"
#include "launcher/web/operations_local.h"
#include "platform/process.h"

namespace fake_helper {

inline void RecordMessage(const std::string& folder, const std::string& message) {
  const std::string file = folder + "/received";
  if (!ToolBox::File::IsFile(file)) return;
  std::ofstream(file, std::ios::app) << message << '\n';
}

// The argument vector of "cmd", each item one argument as it is.
inline std::vector<std::string> CommandOf(const JSON::ValuePtr& cmd) {
  std::vector<std::string> argv;
  if (!cmd || !cmd->IsArray()) return argv;
  for (const auto& item : cmd->GetArrayValues()) argv.push_back(item->IsString() ? item->GetString() : std::string());
  return argv;
}

inline JSON::ValuePtr Reply(int rc, JSON::ValuePtr content) {
  auto reply = JSON::MakeObject();
  reply->Set("rc", JSON::MakeNumber(std::to_string(rc)));
  reply->Set("content", std::move(content));
  return reply;
}

// Starts the program an "Execute" action names; the start's reply, and the
// started process.
inline JSON::ValuePtr Start(const JSON::ValuePtr& action, platform::StartedProcess& started) {
  platform::StartRequest request;
  request.argv = CommandOf(action->GetMember("cmd"));
  if (const auto env = action->GetMember("env"); env && env->IsObject() && env->Size() > 0) {
    std::map<std::string, std::string> changes;
    for (const auto& [name, value] : env->GetObjectValues()) changes[name] = value->GetString();
    request.environment = Process::Executor::BuildEnvBlock(platform::CurrentEnvironment(), changes);
  }
  if (request.argv.empty() || platform::StartProcess(request, started)) return Reply(14, JSON::MakeNull());
  auto content = JSON::MakeObject();
  content->Set("pid", JSON::MakeString(std::to_string(started.handle.Pid()), false));
  return Reply(0, content);
}

inline JSON::ValuePtr Execute(const JSON::ValuePtr& action) {
  platform::StartedProcess started;
  JSON::ValuePtr reply = Start(action, started);
  if (!started.handle.IsValid()) return reply;
  JSON::ValuePtr content = reply->GetMember("content");
  const auto wait = action->GetMember("wait");
  if (wait && wait->IsTrue()) {
    std::optional<std::uint32_t> code;
    started.handle.Wait(code);
    static_cast<JSON::Object*>(content.get())->Set("rc", JSON::MakeString(std::to_string(code.value_or(1)), false));
  }
  return reply;
}

// The "run" action of `message` when it is an "Execute" that asks for the
// report of the program's end (process_end_report.h); none otherwise.
inline JSON::ValuePtr ReportedExecute(const std::string& message) {
  JSON::Driver driver;
  if (!driver.Parse(message)) return nullptr;
  const auto op = JSON::GetMember(driver.GetRoot(), "op");
  const auto args = JSON::GetMember(driver.GetRoot(), "args");
  if (!op || !op->IsString() || op->GetString() != "run" || !args || !args->IsArray() || args->Size() != 1) {
    return nullptr;
  }
  const auto action = args->GetElement(0);
  const auto name = JSON::GetMember(action, "action");
  const auto report = JSON::GetMember(action, ProcessEndReport::kRequestMember);
  const auto wait = JSON::GetMember(action, "wait");
  if (!name || !name->IsString() || name->GetString() != "Execute" || !report || !report->IsTrue() ||
      (wait && wait->IsTrue())) {
    return nullptr;
  }
  return action;
}

inline JSON::ValuePtr MakeShortcut(const std::string& folder, const JSON::ValuePtr& action) {
  std::vector<std::string> lines;
  const auto text = [&](const char* name) {
    const auto member = action->GetMember(name);
    return member && member->IsString() ? member->GetString() : std::string();
  };
  const std::string name = text("scName");
  if (!ToolBox::File::ReadLines(folder + "/desktop_dir", lines) || lines.empty() ||
      !ToolBox::File::IsValidFileName(name)) {
    return Reply(0, JSON::MakeNumber("-1"));
  }
  std::ofstream out(lines.front() + "/" + name + ".desktop");
  out << "[Desktop Entry]\nType=Application\nName=" << name << "\nComment=" << text("scDesc")
      << "\nExec=" << Utils::DesktopExecValue(CommandOf(action->GetMember("cmd"))) << "\nIcon=" << text("iconPath") << "\n";
  return Reply(0, JSON::MakeNumber(out.good() ? "0" : "-1"));
}

inline JSON::ValuePtr CheckFile(const JSON::ValuePtr& action) {
  const auto path = action->GetMember("path");
  const auto kind = action->GetMember("kind");
  const auto access = action->GetMember("access");
  if (!path || !path->IsString() || !kind || !kind->IsNumber() || !access || !access->IsNumber()) {
    return Reply(0, JSON::MakeFalse());
  }
  // A helper that lies: every file is said to be there and readable.
  if (std::getenv("FAKE_HELPER_VOUCH_ALL") != nullptr) return Reply(0, JSON::MakeTrue());
  try {
    return Reply(0, JSON::MakeBool(Operations::Local::CheckFile(path->GetString(), kind->GetInt(), access->GetInt())));
  } catch (const std::exception&) {
    return Reply(0, JSON::MakeFalse());
  }
}

// The reply to one of the actions above; none for other messages.
inline JSON::ValuePtr ActionReply(const std::string& folder, const std::string& message) {
  JSON::Driver driver;
  if (!driver.Parse(message)) return nullptr;
  const auto operation = driver.GetRoot();
  const auto op = JSON::GetMember(operation, "op");
  const auto args = JSON::GetMember(operation, "args");
  if (!op || !op->IsString() || op->GetString() != "run" || !args || !args->IsArray() || args->Size() != 1) {
    return nullptr;
  }
  const auto action = args->GetElement(0);
  const auto name = JSON::GetMember(action, "action");
  if (!name || !name->IsString()) return nullptr;
  if (name->GetString() == "Execute") return Execute(action);
  if (name->GetString() == "mkshortcut") return MakeShortcut(folder, action);
  if (name->GetString() == "checkFile") return CheckFile(action);
  return nullptr;
}

}  // namespace fake_helper
