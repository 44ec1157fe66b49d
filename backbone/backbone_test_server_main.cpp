// The helper's pipe server with stand-in operations, for the tests that
// drive it from another process.
//
//   backbone_test_server <pipe> [request deadline in ms]
//
// Brings up the launcher framework in the test context (the data under
// $QMB_TVX_TMP/LauncherData), then serves <pipe> with Backbone::Start until
// it is stopped, and exits with Start's return code. Its operations:
//   "rec"    answers its "args" as the content (rc 0)
//   "throw"  throws a standard exception
#include <stdexcept>
#include <string>
#include <thread>

#include "backbone/backbone.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/launcher_core.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2) Backbone::SetRequestDeadlineForTests(std::stoi(argv[2]));
  if (!LauncherCore::Initialize(FileAndFoldersManager::kContextTest, "Tessmire", "", "")) return 3;
  Backbone::SetOperations({
      {"rec",
       [](const JSON::ValuePtr& args, JSON::ValuePtr& content, const RosetteRequestInfo&) {
         content = args->Clone();
         return 0;
       }},
      {"throw",
       [](const JSON::ValuePtr&, JSON::ValuePtr&, const RosetteRequestInfo&) -> int {
         throw std::runtime_error("the stand-in operation fails");
       }},
  });
  int rc = -1;
  std::thread server(Backbone::Start, std::string(argv[1]), &rc, std::string());
  server.join();
  return rc;
}
