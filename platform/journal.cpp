#include "platform/journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
// Guards the sink; the sink itself is called outside the lock.
std::mutex sinkMutex;
JournalSink& Sink() {
  static JournalSink sink;
  return sink;
}
}  // namespace

std::vector<std::string> JournalFields(const JournalEvent& event) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(event.eventId));
  return {
      "MESSAGE=" + event.message,
      "PRIORITY=" + std::to_string(static_cast<int>(event.priority)),
      "SYSLOG_IDENTIFIER=" + event.source,
      "EVENT_CATEGORY=" + std::to_string(event.category),
      std::string("EVENT_ID=") + id,
  };
}

bool SendJournalEvent(const JournalEvent& event) {
  JournalSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink = Sink();
  }
  if (sink) return sink(event);
  // sd_journal_sendv takes the fields as raw bytes, so a message may hold
  // line feeds or '%' without any formatting; it answers 0 when no journal
  // listens, which is the "silently absent" case.
  const std::vector<std::string> fields = JournalFields(event);
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (const std::string& f : fields) {
    vectors.push_back(iovec{const_cast<char*>(f.data()), f.size()});
  }
  return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
}

JournalSink SetJournalSink(JournalSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  JournalSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace platform
