// Feeds arbitrary bytes to the helper's request dispatch as its pipe server
// does: a message read as JSON, dispatched by Backbone::Process to stand-in
// operations ("rec" answers its arguments, "throw" throws), and the reply
// built from the result. Whatever comes in, the dispatch must return one of
// its codes (or the stand-ins'), never let an exception out, and the reply
// must read back as {"rc": Number, "content": ...}.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backbone/backbone.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SetUpOnce() {
  // Lines before the logger starts go to the console; the fuzzer does not
  // need to see them.
  Logger::SetStdOutLevel(1000);
  Backbone::SetOperations({
      {"rec",
       [](const JSON::ValuePtr& args, JSON::ValuePtr& content, const RosetteRequestInfo&) {
         content = args->Clone();
         return 0;
       }},
      {"throw", [](const JSON::ValuePtr&, JSON::ValuePtr&, const RosetteRequestInfo&) -> int {
         throw std::runtime_error("the stand-in operation fails");
       }},
  });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = SetUpOnce();
  (void)ready;
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  JSON::Driver driver;
  const JSON::ValuePtr request = driver.ParseUntrusted(message) ? driver.GetRoot() : nullptr;
  JSON::ValuePtr content;
  const int rc = Backbone::Process(request, content);
  Check(rc == 0 || rc == 16 || rc == 17 || rc == 18 || rc == 21);
  if (rc == 18 || rc == 16 || rc == 17) Check(content == nullptr);
  if (rc == 21) Check(content && content->IsNull());
  if (rc == 0) Check(content && request && content->ToString() == request->GetMember("args")->ToString());

  auto reply = JSON::MakeObject();
  reply->Set("rc", JSON::MakeNumber(std::to_string(rc)));
  reply->Set("content", content ? content : JSON::ValuePtr(JSON::MakeNull()));
  JSON::Driver back;
  Check(back.Parse(reply->ToString()));
  const JSON::ValuePtr read = back.GetRoot();
  Check(read && read->GetMember("rc") && read->GetMember("rc")->IsNumber() &&
        read->GetMember("rc")->GetString() == std::to_string(rc));
  return 0;
}
