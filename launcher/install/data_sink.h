// The client of the platform's installation-monitoring service: it opens a
// monitoring transaction (or joins one whose token the request gives),
// collects typed key-value records about an installation and pushes them in
// batches, all through the requesting user's helper, within the user's web
// session. Monitoring is best effort: every failure is logged and answered
// with false, nothing is thrown or retried, and a failed push drops its
// records.
//
// Before the user's web session is sent anywhere, the service URL must pass
// the same check as the media web service (HTTPS in the certified domain,
// Operations::AcceptServiceUrl). With DISABLE_REMOTE_LOGGING set at
// construction the sink refuses every record and never calls the service.
//
// A sink has no lock: it is used by one thread at a time (the request's
// thread, then the installer's monitoring thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/web/rosette_request_info.h"

struct DataSinkRecord {
  JSON::ValuePtr value;
  // "string", "integer" or "datetime".
  std::string type;
  std::string key;
};

class DataSink {
 public:
  // `unused` is kept for the callers' argument lists. An empty token means
  // that Open asks the service for one.
  DataSink(const RosetteRequestInfo& requestInfo, std::string webServiceUrl, int unused, std::string token);

  // Opens the transaction: at once with a given token; otherwise by the
  // service's "create" call, whose answer must be an Object with a non-empty
  // String "result", the new token. False when the URL is empty or refused,
  // remote logging is disabled, or the call or its answer fails.
  bool Open();
  // Enabled and a token known: records are accepted.
  bool IsOpened() const { return enabled && opened; }

  // Adds a record; false (record dropped) when the sink is not open.
  bool Log(const std::string& key, const std::string& text);
  bool Log(const std::string& key, int value);
  // Numbers become "integer" records, Strings "string" records, true and
  // false the strings "true" and "false", Null an empty string; a null
  // pointer, an Object, an Array and a Number that is no int are refused.
  bool Log(const std::string& key, const JSON::ValuePtr& value);
  // A "datetime" record: the local time of `seconds` since 1970 (now when
  // absent) as "%Y-%m-%dT%H:%M:%S", the "%z" offset and d, s or i.
  bool LogDatetime(const std::string& key, std::optional<std::int64_t> seconds = std::nullopt);

  // Sends every waiting record in one "logRecords" call and forgets them,
  // delivered or not. True when they were delivered or there were none;
  // false, records kept, when the sink is not open.
  bool Push();
  // Log, then Push when the record was added.
  bool LogAndPush(const std::string& key, const std::string& text);
  bool LogDatetimeAndPush(const std::string& key, std::optional<std::int64_t> seconds = std::nullopt);

  const std::string& GetToken() const { return token; }
  const std::string& GetWebServiceUrl() const { return webServiceUrl; }
  // The records waiting for the next push.
  const std::vector<DataSinkRecord>& GetRecords() const { return records; }

 private:
  bool Add(const std::string& method, const std::string& announce, JSON::ValuePtr value, const std::string& type,
           const std::string& key);
  // Sends `request` to the service through the user's helper after the
  // URL check; false when refused or when the call fails.
  bool Call(const std::string& logPrefix, const std::string& request, std::string& answer) const;
  std::string Prefix(const std::string& method) const;

  RosetteRequestInfo requestInfo;
  std::string webServiceUrl;
  std::string token;
  bool enabled = true;
  bool opened = false;
  std::vector<DataSinkRecord> records;
};

using DataSinkPtr = std::shared_ptr<DataSink>;
