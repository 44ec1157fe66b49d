// The fake helper's file actions of a "run" operation, for the tests that
// drive the daemon end to end: "mkdir" makes the folder, and "DownloadMedia"
// really fetches the medium's "downloadLink" over HTTPS (as "CallWS" does,
// with FAKE_HELPER_CA_FILE and FAKE_HELPER_CONNECT_TO, fake_helper_call_ws.h)
// into "dest". No hash is checked: the daemon checks its own copy. Test code
// only: it is included by the fake helper program and by nothing else.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"
#include "launcher/process/fake_helper_actions.h"
#include "launcher/process/fake_helper_call_ws.h"

namespace fake_helper {

inline std::string TextMember(const JSON::ValuePtr& object, const char* name) {
  const JSON::ValuePtr member = JSON::GetMember(object, name);
  return member && member->IsString() ? member->GetString() : std::string();
}

// Downloads `url` to `dest`, streamed to the file as it arrives (media of
// any size); the download's result code (0, or 2 for any failure, the file
// then removed).
inline int Download(const std::string& url, const std::string& dest) {
  const char* caFile = std::getenv("FAKE_HELPER_CA_FILE");
  if (caFile == nullptr || dest.empty()) return 2;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ignored);
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  const bool fetched = out && HttpsStream("GET", url, "", caFile, std::getenv("FAKE_HELPER_CONNECT_TO"),
                                          [&out](const char* data, std::size_t size) {
                                            out.write(data, static_cast<std::streamsize>(size));
                                            return static_cast<bool>(out);
                                          });
  out.close();
  if (fetched && out) return 0;
  std::filesystem::remove(dest, ignored);
  return 2;
}

// The reply to a "run" operation with the action "mkdir" naming a "path" or
// the action "DownloadMedia", or null for any other message.
inline JSON::ValuePtr FileActionReply(const std::string& message) {
  JSON::Driver driver;
  if (!driver.Parse(message)) return nullptr;
  const JSON::ValuePtr args = JSON::GetMember(driver.GetRoot(), "args");
  const JSON::ValuePtr action = args ? args->GetElement(0) : nullptr;
  const std::string name = TextMember(action, "action");
  const std::string path = TextMember(action, "path");
  if (name == "mkdir" && !path.empty()) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return Reply(0, JSON::MakeBool(!error && std::filesystem::is_directory(path)));
  }
  if (name != "DownloadMedia") return nullptr;
  const std::string dest = TextMember(action, "dest");
  auto content = JSON::MakeObject();
  content->Set("rc", JSON::MakeNumber(std::to_string(
                         Download(TextMember(JSON::GetMember(action, "mi"), "downloadLink"), dest))));
  content->Set("output", JSON::MakeString(dest, false));
  return Reply(0, content);
}

}  // namespace fake_helper
