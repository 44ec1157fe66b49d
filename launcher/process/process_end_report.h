// The report of a program's end that the per-user helper sends to the daemon.
//
// A program the helper starts for the daemon (an installer of modes 0 and 1)
// is the helper's child: only the helper learns its exit code. The daemon
// asks for the report with the member "report": true in the action
// "Execute" (with "wait" false). The helper then answers as usual,
//
//   {"rc": 0, "content": {"pid": "<pid>"}}
//
// keeps that connection of its pipe open and, once the program has ended,
// writes one more message on it and closes it:
//
//   {"pid": "<pid>", "rc": "<exit code>"}
//
// both as Strings of decimal digits: the program's exit code (0 to
// 4294967295), or 128 + the signal's number when a signal ended it. A
// connection that closes without that message, or a message of another form
// or another pid, means the end is unknown. The message is at most
// kMaxBytes. The test helper (fake_helper) and Tessmire speak it alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/foundation/json_value.h"

namespace ProcessEndReport {

// The member of the action "Execute" that asks for the report.
inline constexpr const char* kRequestMember = "report";
// The largest report read.
inline constexpr std::size_t kMaxBytes = 256;

// The report of the end of `pid` with `exitCode`.
std::string Message(std::uint32_t pid, std::uint32_t exitCode);

// The pid a start's answer {"pid": "<pid>", ...} names; none without one.
std::optional<std::uint32_t> PidOf(const JSON::ValuePtr& answer);

// The exit code a report of the end of `pid` carries; none for a text of
// another form or another pid.
std::optional<std::uint32_t> Parse(const std::string& text, std::uint32_t pid);

}  // namespace ProcessEndReport
