// The daemon's one vocabulary of outcomes: the table of numbered return codes
// with their messages, and the answer object every route returns,
// {"returnCode": code, "commentary": text or null, "content": value or null},
// written in the compact form.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"

class ReturnCode {
 public:
  using Table = std::map<std::int32_t, std::string>;

  // 259 is what a process still running reports as its exit status, so it can
  // never be an outcome.
  static constexpr std::int32_t kStillActive = 259;

  // The answer for `code` carrying `value` (null when none). The commentary is
  // `comment` when it is not empty, else the table's message, else null.
  static std::string BuildJSONReponseObjectFromValue(std::int32_t code, const JSON::ValuePtr& value,
                                                     const std::string& comment);
  // The same answer carrying a deep copy of the document's root (null without
  // a document or without a root); the document is left as it was.
  static std::string BuildJSONReponseObject(std::int32_t code, const JSON::Driver* document,
                                            const std::string& comment);
  // The table's message for `code`, building the table on first use. False,
  // with `message` untouched, for a code that is not in the table.
  static bool GetReason(std::int32_t code, std::string& message);
  // Fills the process-wide table once; later calls, from any thread, return
  // at once. After it returns the table is only read, without locking.
  static void InitTable();
  // Adds one row to `table`: throws std::runtime_error for 259, keeps the
  // first message of a code given twice.
  static void PutRc(Table& table, std::int32_t code, const std::string& message);

  // How many times the table was filled in this process (1 once built).
  static int BuildCountForTests();
};
