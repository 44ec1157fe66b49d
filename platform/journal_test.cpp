/*
 * Checks the exact field list built for an event, and a sink that takes the journal's place. The
 * sink outlives the call that sets it, so the second test must take it out again before its local
 * variables go.
 */
#include "platform/journal.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Journal, FieldsCarrySourceCategoryAndEventId) {
  JournalEvent event;
  event.source = "Vantorix Launcher";
  event.priority = JournalPriority::kWarning;
  event.category = 2;
  event.eventId = 0x40000101;
  // The line feed and the percent sign must come through unchanged.
  event.message = "line one\nline two 100%";
  const std::vector<std::string> expected = {
      "MESSAGE=line one\nline two 100%", "PRIORITY=4", "SYSLOG_IDENTIFIER=Vantorix Launcher",
      "EVENT_CATEGORY=2", "EVENT_ID=0x40000101"};
  EXPECT_EQ(JournalFields(event), expected);
}

TEST(Journal, SinkReplacesTheJournalAndCanBeRemoved) {
  std::vector<JournalEvent> seen;
  SetJournalSink([&](const JournalEvent& e) {
    seen.push_back(e);
    return false;
  });
  JournalEvent event;
  event.message = "to the sink";
  EXPECT_FALSE(SendJournalEvent(event));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "to the sink");

  // The returned sink is the lambda above, which refers to the local vector.
  EXPECT_TRUE(static_cast<bool>(SetJournalSink(nullptr)));
  // The real journal: delivered, or silently absent where none listens.
  EXPECT_TRUE(SendJournalEvent(event));
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace platform
