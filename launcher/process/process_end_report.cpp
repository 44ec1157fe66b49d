/*
 * Writes and reads the JSON text that tells of a program's end, with pid and exit code as decimal
 * Strings. PidOf takes the pid from the answer to a start, and Parse later accepts only a report
 * that names the pid it is given. Both read their numbers through Digits.
 */
#include "launcher/process/process_end_report.h"

#include <charconv>

#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"

namespace ProcessEndReport {
namespace {

std::optional<std::uint64_t> Digits(const JSON::ValuePtr& value) {
  if (!value || !value->IsString()) return std::nullopt;
  const std::string text = value->GetString();
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars takes no blanks and, for an unsigned number, no sign; the end check refuses a rest
  // as in "1x". The 64-bit number lets 4294967296 be read and then refused by its range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number > UINT32_MAX) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::string Message(std::uint32_t pid, std::uint32_t exitCode) {
  auto message = JSON::MakeObject();
  message->Set("pid", JSON::MakeString(std::to_string(pid), false));
  message->Set("rc", JSON::MakeString(std::to_string(exitCode), false));
  return message->ToString();
}

std::optional<std::uint32_t> PidOf(const JSON::ValuePtr& answer) {
  const auto pid = Digits(answer && answer->IsObject() ? answer->GetMember("pid") : nullptr);
  // Zero is a valid exit code but names no single process, so it is refused here and not in
  // Digits.
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::optional<std::uint32_t> Parse(const std::string& text, std::uint32_t pid) {
  if (text.size() > kMaxBytes) return std::nullopt;
  JSON::Driver driver;
  if (!driver.ParseUntrusted(text) || !driver.GetRoot() || !driver.GetRoot()->IsObject()) return std::nullopt;
  const auto reported = Digits(driver.GetRoot()->GetMember("pid"));
  const auto code = Digits(driver.GetRoot()->GetMember("rc"));
  if (!reported || !code || *reported != pid) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

}  // namespace ProcessEndReport
