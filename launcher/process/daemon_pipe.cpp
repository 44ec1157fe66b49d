/*
 * Finds and connects to the daemon's pipe, and writes and reads the daemon's answer to a SetPath
 * message. Connect goes through a short list of owner accounts in rounds until one connection
 * succeeds or the time is up. The two answer functions are a pair: the number one writes as "rc"
 * is what the other has to recognise, so they must change together.
 */
#include "launcher/process/daemon_pipe.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/shared_data.h"
#include "platform/pipe.h"
#include "platform/user.h"

namespace DaemonPipe {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(200);

}  // namespace

bool Connect(platform::PipeConnection& connection, int timeoutMs) {
  const std::string name = ToolBox::ToString(SharedData::GetPipeName());
  std::vector<std::uint32_t> owners = {0};
  // For root the list stays at one entry, so the same path is not tried twice in a round.
  if (platform::CurrentUserId() != 0) owners.push_back(platform::CurrentUserId());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::string> refusalsLogged;
  for (;;) {
    for (const std::uint32_t owner : owners) {
      const std::string path = platform::PipePathOfUser(name, owner);
      if (path.empty()) continue;
      std::string refusal;
      const platform::Error error = platform::ConnectPipeOfUser(path, owner, connection, refusal);
      if (!error) return true;
      if (!refusal.empty() && refusalsLogged.size() < owners.size()) {
        // Once per place: the same refusal would only repeat.
        bool seen = false;
        for (const std::string& logged : refusalsLogged) seen = seen || logged == path;
        if (!seen) {
          refusalsLogged.push_back(path);
          Logger::Warn("[DaemonPipe::Connect] The pipe [" + path + "] is refused: " + refusal + ".");
        }
      }
    }
    // Gives up once the next round would start after the deadline. With 500 ms and instant
    // failures, rounds run at about 0, 200 and 400 ms.
    if (std::chrono::steady_clock::now() + kRetryPause > deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::string SetPathAnswerMessage(SetPathAnswer answer) {
  auto message = JSON::MakeObject();
  message->Set("rc", JSON::MakeNumber(std::to_string(static_cast<int>(answer))));
  return message->ToString();
}

bool ReadSetPathAnswer(const std::string& message, SetPathAnswer& answer) {
  JSON::Driver driver;
  if (!driver.ParseUntrusted(message) || !driver.GetRoot()) return false;
  const JSON::ValuePtr rc = JSON::GetMember(driver.GetRoot(), "rc");
  if (!rc || !rc->IsNumber()) return false;
  // A value added to the enum must be added here too, or its number counts as no answer. On false,
  // `answer` keeps its old value.
  for (const SetPathAnswer known :
       {SetPathAnswer::kDone, SetPathAnswer::kRefused, SetPathAnswer::kFailed, SetPathAnswer::kNotStored}) {
    if (rc->GetString() == std::to_string(static_cast<int>(known))) {
      answer = known;
      return true;
    }
  }
  return false;
}

}  // namespace DaemonPipe
