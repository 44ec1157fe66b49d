/*
 * Collects typed records about an installation and sends them in batches to a monitoring Web
 * service. Open must succeed first: it takes a given token or obtains one from the service, and
 * that token then labels each batch. The Log methods turn their values into records through Add,
 * which refuses them while the sink is not open. Push wraps the waiting records in one request,
 * empties the list and sends the request through Call, where the service URL is checked before the
 * helper is used. Failures come back as false with a log line.
 */
#include "launcher/install/data_sink.h"

#include <stdexcept>

#include "launcher/core/log_limits.h"
#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/product_info.h"
#include "launcher/foundation/toolbox_text.h"

namespace {

// Seconds are scaled by this before they reach FormatTime, whose unit is therefore 100
// nanoseconds: 2 seconds become 20000000.
constexpr std::int64_t kTicksPerSecond = 10000000;

using ToolBox::Quoted;

// The request id: the local time with its zone mark.
std::string RequestId() { return ToolBox::FormatTime(std::nullopt, true, false, "%Y_%m_%d-%H%M%S"); }

// Gives both service calls the same envelope of id, method and params. The id is made from the
// clock at the moment of the call, so it has to be built afresh for each request.
std::string Request(const std::string& method, JSON::ValuePtr params) {
  auto request = JSON::MakeObject();
  request->Set("id", JSON::MakeString(RequestId(), true));
  request->Set("method", JSON::MakeString(method, false));
  request->Set("params", std::move(params));
  return request->ToString();
}

}  // namespace

// The remote logging switch is read once, here: a later change of the configuration does not turn
// an existing sink on or off. The request information is copied, so the sink can outlive the
// caller's object.
DataSink::DataSink(const RosetteRequestInfo& requestInfo, std::string webServiceUrl, int /*unused*/,
                   std::string token)
    : requestInfo(requestInfo),
      webServiceUrl(std::move(webServiceUrl)),
      token(std::move(token)),
      enabled(!Config::IsActivated(Config::DISABLE_REMOTE_LOGGING)) {}

// The brace is left open on purpose of the format: callers continue with "}" and their message,
// giving "[DataSink::Push]{token} ...". A message passed to Add must therefore begin with "}".
std::string DataSink::Prefix(const std::string& method) const { return "[DataSink::" + method + "]{" + token; }

// The URL is checked on each call and not once in Open, because a sink with a given token reaches
// the service for the first time in Push.
bool DataSink::Call(const std::string& logPrefix, const std::string& request, std::string& answer) const {
  if (!Operations::AcceptServiceUrl(webServiceUrl, logPrefix + "The monitoring Web service URL " +
                                                       Quoted(webServiceUrl) +
                                                       " is not valid! It's not part of our certified domains or "
                                                       "does not use HTTPS protocol.")) {
    return false;
  }
  // The helper reports success as 0, which becomes true here.
  return Operations::AsUser::CallWebService(requestInfo, webServiceUrl, request, answer, false) == 0;
}

// Members change only on the two paths that open the sink, so after a failure the state is as
// before and Open can be called again.
bool DataSink::Open() {
  const std::string prefix = "[DataSink::Open] ";
  if (IsOpened()) {
    Logger::Deep(prefix + "These external logs [" + token + "|" + webServiceUrl + "] are already opened");
    return true;
  }
  // A given token joins an existing transaction, so neither the URL nor the service is consulted
  // here.
  if (!token.empty()) {
    Logger::Deep(prefix + "Using the given token: [" + token + "]!");
    opened = true;
    return true;
  }
  if (webServiceUrl.empty()) {
    Logger::Debug(prefix + "No Web service URL set for the external logging system !");
    return false;
  }
  if (!enabled) {
    // Disabled means silent: no transaction is opened at the service.
    Logger::Debug(prefix + "Remote logging is disabled: no external log transaction is opened.");
    return false;
  }
  std::string answer;
  if (!Call(prefix, Request("InstallationMonitoringV1::create", JSON::MakeNull()), answer)) {
    Logger::Warn(prefix + "Failed to access Web service behind " + Quoted(webServiceUrl) + "!");
    return false;
  }
  JSON::Driver driver;
  // The root is fetched only after a successful parse. A parse failure and a root that is no
  // object then share the same exit below.
  const JSON::ValuePtr root = driver.ParseUntrusted(answer) ? driver.GetRoot() : nullptr;
  if (!root || !root->IsObject()) {
    Logger::Warn(prefix + "Invalid JSON string! Cannot build JSONObject with this string: " + LogLimits::Excerpt(answer));
    return false;
  }
  const JSON::ValuePtr result = root->GetMember("result");
  if (!result || !result->IsString()) {
    Logger::Internal(prefix + "Inconsistent Web service response! No id returned in 'result' field of the JSON object: " +
                     answer);
    return false;
  }
  // An empty token means "none given" to Open, so accepting one would leave a sink marked open
  // without a transaction to name in its pushes.
  if (result->GetString().empty()) {
    Logger::Warn(prefix + "Invalid external Token! We got an empty string from this JSON object: " + root->ToString());
    return false;
  }
  // Stored once the answer has passed every test above; from here on the token appears in log
  // prefixes and in the pushed requests.
  token = result->GetString();
  Logger::Deep(prefix + "Successfully initialize external log transaction! [token:" + token + "]");
  opened = true;
  return true;
}

// The common end of the Log methods. The announcement is logged before the open test, so the log
// also shows records that are then dropped.
bool DataSink::Add(const std::string& method, const std::string& announce, JSON::ValuePtr value,
                   const std::string& type, const std::string& key) {
  const std::string prefix = Prefix(method);
  Logger::Internal(prefix + announce);
  if (!IsOpened()) {
    Logger::Internal(prefix + "} The current DataSink " + Quoted(webServiceUrl) + " is not opened!");
    return false;
  }
  records.push_back({std::move(value), type, key});
  return true;
}

bool DataSink::Log(const std::string& key, const std::string& text) {
  return Add("Log", "} Putting external log data with key [" + key + "] with content string: " + text,
             JSON::MakeString(text, false), "string", key);
}

bool DataSink::Log(const std::string& key, int value) {
  const std::string number = std::to_string(value);
  return Add("Log", "} Putting external log data with key  [" + key + "] with content integer: " + number,
             JSON::MakeNumber(number), "integer", key);
}

// Sorts the value by its JSON type and hands it to the text or integer overload, which adds the
// record. Refused values return before that and leave the waiting records untouched.
bool DataSink::Log(const std::string& key, const JSON::ValuePtr& value) {
  const std::string prefix = Prefix("Log");
  if (!value) {
    Logger::Internal(prefix + "} Null JSON value given for the key [" + key + "]");
    return false;
  }
  Logger::Internal(prefix + "} Putting external log data with key [" + key + "] with JSON content: " +
                   value->ToString());
  switch (value->GetType()) {
    case JSON::Type::Number: {
      int number = 0;
      // GetInt throws when the number does not fit an int; catching it here keeps the promise that
      // logging reports failure by false. The excerpt in the warning is cut to 64 characters
      // because the number's text can be long.
      try {
        number = value->GetInt();
      } catch (const std::exception&) {
        Logger::Warn(prefix + "} Unsupported JSON number: [" + value->GetString().substr(0, 64) + "]");
        return false;
      }
      return Log(key, number);
    }
    case JSON::Type::String:
      return Log(key, value->GetString());
    case JSON::Type::True:
      return Log(key, std::string("true"));
    case JSON::Type::False:
      return Log(key, std::string("false"));
    case JSON::Type::Null:
      return Log(key, std::string());
    // Objects and arrays end here, as the service records hold single values.
    default:
      Logger::Warn(prefix + "} Unsupported JSON type: [" + std::to_string(static_cast<int>(value->GetType())) + "]");
      return false;
  }
}

// An absent time is passed on as absent, which FormatTime takes as now; a given one is scaled
// first, so 1 second becomes 10000000 ticks.
bool DataSink::LogDatetime(const std::string& key, std::optional<std::int64_t> seconds) {
  const std::string text =
      ToolBox::FormatTime(seconds ? std::optional<std::int64_t>(*seconds * kTicksPerSecond) : std::nullopt, true, false,
                          "%Y-%m-%dT%H:%M:%S");
  return Add("LogDatetime", "} Putting external log data with key [" + key + "] with content ISO_8601 datetime: " + text,
             JSON::MakeString(text, false), "datetime", key);
}

bool DataSink::Push() {
  const std::string prefix = Prefix("Push");
  if (!IsOpened()) {
    Logger::Internal(prefix + "} The current DataSink " + Quoted(webServiceUrl) + " is not opened!");
    return false;
  }
  // Nothing waiting counts as success and makes no call, so Push can be repeated freely.
  if (records.empty()) {
    Logger::Deep(prefix + "} No data to push.");
    return true;
  }
  // The records go out in the order in which they were added.
  auto list = JSON::MakeArray();
  for (const DataSinkRecord& record : records) {
    auto item = JSON::MakeObject();
    item->Set("key", JSON::MakeString(record.key, true));
    item->Set("type", JSON::MakeString(record.type, false));
    item->Set("value", record.value);
    list->Append(item);
  }
  auto params = JSON::MakeObject();
  params->Set("installation", JSON::MakeString(token, true));
  params->Set("records", list);
  // The request is turned into text before the list is emptied, so the batch no longer depends on
  // the records when it is sent.
  const std::string request = Request("InstallationMonitoringV1::logRecords", params);
  // The records can carry what the request carried: tickets are masked.
  Logger::Internal(prefix + "} Push JSON object: (" + request + ")", true);
  // Delivered or not, the records are gone: nothing is retried.
  records.clear();
  std::string answer;
  // A refused URL ends here just like a failed call, and in both cases the batch is already gone.
  if (!Call(prefix + "} ", request, answer)) {
    Logger::Debug(prefix + "} Failed to access Web service behind " + Quoted(webServiceUrl) + "!");
    return false;
  }
  Logger::Internal(prefix + "} Logging attempt successful. Result: (" + answer + ")");
  return true;
}

// Push sends whatever else was waiting along with this record, so true means the whole batch was
// delivered. If the record is refused, Push is not reached.
bool DataSink::LogAndPush(const std::string& key, const std::string& text) { return Log(key, text) && Push(); }

bool DataSink::LogDatetimeAndPush(const std::string& key, std::optional<std::int64_t> seconds) {
  return LogDatetime(key, seconds) && Push();
}
