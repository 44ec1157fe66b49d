// The system journal (journald), where the launcher reports the events that
// Windows would keep in its event log. Without a journal (no journald on the
// machine, a container) events are dropped silently.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// syslog priorities as journald files them.
enum class JournalPriority : int {
  kError = 3,
  kWarning = 4,
  kInformation = 6,
};

struct JournalEvent {
  std::string source;  // SYSLOG_IDENTIFIER
  JournalPriority priority = JournalPriority::kInformation;
  int category = 0;             // EVENT_CATEGORY
  std::uint32_t eventId = 0;    // EVENT_ID, written as 0x%08X
  std::string message;          // MESSAGE
};

// The journal fields of an event, "NAME=value" each, in the order they are sent.
std::vector<std::string> JournalFields(const JournalEvent& event);

// Sends one event to the journal (or to the sink that replaces it). True when
// it was delivered or there is no journal; false when the journal refused it.
bool SendJournalEvent(const JournalEvent& event);

// Replaces the journal, so tests can see the events. An empty sink restores
// the real journal. Returns the sink that was in place (empty for the journal).
using JournalSink = std::function<bool(const JournalEvent&)>;
JournalSink SetJournalSink(JournalSink sink);

}  // namespace platform
