/*
 * Turns numeric outcomes into messages and into the JSON text of an answer. A constant row list is
 * copied into a process-wide map on the first lookup, under a mutex, and an atomic flag then lets
 * later lookups read the map without locking. BuildJSONReponseObject clones a document's root and
 * passes it to BuildJSONReponseObjectFromValue, which asks GetReason for a message only when the
 * caller gave no comment. An unknown code is not an error on this path: it is logged and the
 * commentary becomes null.
 */
#include "launcher/web/return_code.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "launcher/core/logger.h"

namespace {

// The table is written once, under gTableMutex, before gBuilt is set with
// release order; readers that see gBuilt with acquire order read it unlocked.
ReturnCode::Table gTable;
// Serves only to let one thread fill the table. Lookups made after the flag is set do not take it.
std::mutex gTableMutex;
std::atomic<bool> gBuilt{false};
// Counts completed fills, not calls to InitTable, so a second fill would show up as 2.
std::atomic<int> gBuildCount{0};

// Holds a plain pointer to a literal so that the row list can be constexpr; the std::string copies
// are made when the rows go into the map.
struct Row {
  std::int32_t code;
  const char* message;
};

// The code is the key, so it must be unique here and must not be 259, while messages may repeat:
// 127 and 130 carry the same text. The numbering has gaps, for example 1 and 94, and a lookup of
// such a code fails. The same rows are spelled out again in the test, so a change to a code or a
// text has to be made in both places.
constexpr Row kRows[] = {
      {0, "Success"},
      {2, "{CRITICAL} Some parameters have an unexpected type!"},
      {3, "{CRITICAL} Invalid command line!"},
      {4, "{CRITICAL} The command line contains unknown arguments!"},
      {5, "Failed to run the given operation AsUser."},
      {6, "{CRITICAL} Main service thread crashed!"},
      {10, "{CRITICAL} Failed to start service object!"},
      {13, "{CRITICAL} an internal exception has been thrown!"},
      {15, "A given file or folder name contains invalid Windows character(s)."},
      {18, "No session has been registered in the launcher. Cannot launch anything user related!"},
      {25, "Registry access error"},
      {90, "The given service's name is unknown."},
      {91, "The protocol version is mandatory."},
      {92, "The targeted service requires arguments."},
      {93, "Empty URL path section. Cannot determine the service to use."},
      {95, "Service arguments parsing failed! Invalid JSON object."},
      {96, "Invalid service arguments! The JSON object does not contain the expected content."},
      {97, "Unknown operation name."},
      {100, "The launcher is busy."},
      {101, "{CRITICAL} Cygnet install object does not have a unique ID!"},
      {102, "Failed to decrypt the Service's argument string."},
      {103, "Given protocol version is unsupported."},
      {104, "Invalid protocol version."},
      {105, "Invalid HTTP verb used."},
      {106, "There is no session active or more than one is active at the same time."},
      {107, "Missing or incorrect encryption parameters."},
      {108, "{CRITICAL} The major index of the given protocol version is not mapped!"},
      {109, "Conflictual operation on an installation."},
      {110, "The rosette ID is mandatory."},
      {120, "No valid installation found."},
      {121, "Multiple valid installations found."},
      {122, "Failed to parse the QALEnv file."},
      {123, "Invalid syntax! Failed to parse the given environment string."},
      {124, "The given Native Launcher name is not supported."},
      {125, "Targeted executable name was not found."},
      {126, "QALSTART executable file was not found."},
      {127, "QALSTART execution failed."},
      {128, "Failed to create shortcut."},
      {129, "setqalenv executable file was not found."},
      {130, "QALSTART execution failed."},
      {131, "chqalenv executable file was not found."},
      {132, "chqalenv execution failed."},
      {133, "The given Executable Name does not belong to the targeted installation folder."},
      {134, "The use of the given Executable Name is denied."},
      {135, "The execution of the custom application failed."},
      {136, "Invalid content for FileArgs parameter."},
      {137, "An error has occurred while processing FileArg argument."},
      {138, "Invalid icon path."},
      {139, "Invalid base64 encoded icon."},
      {140, "Failed to decode the base64 icon."},
      {141, "The configured QALEnv file is invalid! It does not exist or it is not accessible (which might be caused by the current permissions of this file for the current user)."},
      {142, "The given Executable Name is not part of the Trusted Executables list."},
      {143, "The given execution parameters are incompatible with what has been found in the registry."},
      {150, "Nothing to install."},
      {151, "Failed to retrieve the information of the targeted media."},
      {152, "Failed to create Launcher's data folder."},
      {153, "Failed to create Launcher's internal folder."},
      {154, "Failed to download Media."},
      {156, "Failed to unzip the media's archive."},
      {157, "Installation canceled by the user."},
      {158, "Installation failed."},
      {159, "Unknown Cygnet install ID."},
      {162, "Failed to resolve environment variables into the DataStore path."},
      {164, "The given Download Platform web service is not part of the current certified web service list. It cannot be used."},
      {165, "The given Data repository folder path is unusable."},
      {166, "The downloaded media Zip archive's content is not under supported format."},
      {168, "Incompatible installation properties have been used together."},
      {169, "The downloaded media does contain an incompatible installer version."},
      {170, "The downloaded media does contain an invalid installer."},
      {171, "Failed to produce installation data to launcher installation process."},
      {172, "The downloaded media is under unsupported format."},
      {173, "Failed to merge installation data due to data mismatch."},
      {174, "Media data returned by the Download Platfrom Web Service were invalid."},
      {175, "The downloaded Media contains some crucial files which have invalid signature."},
      {200, "Failed to copy internal executable in order to start the Update process."},
      {201, "An internal error has occurred while trying to download the MSI."},
      {202, "Failed to download the MSI."},
      {203, "Invalid arguments for Update operation."},
      {204, "An error has occurred during the Update process."},
      {205, "The MSI information returned by the Web service is invalid."},
      {206, "Failed to call Web service to get the MSI information."},
      {207, "Failed to start Update process."},
      {208, "The Update process has failed."},
      {210, "An Update is already in progress."},
      {211, "The given Installer download URL does not use a certified domain."},
      {212, "The downloaded Launcher's MSI file is not rightfully signed therefore it cannot be used."},
      {220, "Incorrect argument type."},
      {221, "Failed to access the registry information."},
      {222, "Too many installations found."},
      {223, "No installation found."},
      {224, "Failed to launch the uninstall process."},
      {225, "The uninstallation process has failed."},
      {226, "The uninstall batch file does not exist."},
      {227, "The uninstallation process has been canceled."},
      {240, "No targeted script has been specified."},
      {241, "The targeted script is invalid."},
      {242, "The targeted script was not found."},
      {243, "The script repository folder was not found."},
      {244, "Failed to start the targeted script"},
      {245, "The targeted script has failed."},
      {246, "The given parameters are invalid."},
      {247, "An internal error has occurred."},
};

}  // namespace

// Works on the table it is given instead of the global one, so the row rules can be tried on a
// local map. It takes no lock itself; for the shared table InitTable holds the mutex around the
// calls.
void ReturnCode::PutRc(Table& table, std::int32_t code, const std::string& message) {
  // Tested before the insertion, so a refused code leaves the table as it was.
  if (code == kStillActive) {
    const std::string text = std::to_string(code);
    // The number appears twice in the text, as in [259//259].
    throw std::runtime_error("This return code [" + text + "//" + text +
                             "] is invalid as it will be confounded with the macro <STILL_ACTIVE>.");
  }
  // emplace does not overwrite an existing key. After 7 with "first", a call for 7 with "second"
  // returns false here, is logged and changes nothing.
  if (!table.emplace(code, message).second) {
    Logger::Debug("[ReturnCode::PutRc] Duplicated Return code [" + std::to_string(code) + "]!");
  }
}

// Needs no call up front, since GetReason calls it when the flag is still unset. Calling it early
// only moves the cost of the fill away from the first lookup.
void ReturnCode::InitTable() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  // Checked again under the lock: several threads can find the flag unset in GetReason and queue
  // here, and those that come after the first must not fill the table again, as lookups may
  // already be reading it without a lock.
  if (gBuilt.load(std::memory_order_acquire)) return;
  for (const Row& row : kRows) PutRc(gTable, row.code, row.message);
  // Relaxed order is enough for a counter that publishes no other data. As it is raised before the
  // release store below, a thread that sees the flag set also sees the count.
  gBuildCount.fetch_add(1, std::memory_order_relaxed);
  // Must stay last. Set any earlier, it would let another thread search the map while rows are
  // still being inserted.
  gBuilt.store(true, std::memory_order_release);
}

// The result tells a missing code from a found one, so callers need not compare the message with
// what it held before.
bool ReturnCode::GetReason(std::int32_t code, std::string& message) {
  // The acquire load pairs with the release store in InitTable and makes the filled map visible to
  // this thread. Once the flag is set, a lookup costs this load and the map search.
  if (!gBuilt.load(std::memory_order_acquire)) InitTable();
  const auto found = gTable.find(code);
  if (found == gTable.end()) {
    Logger::Debug("[ReturnCode::GetReason] This return code label is unknown: " + std::to_string(code));
    return false;
  }
  message = found->second;
  return true;
}

// Builds the answer as a JSON object and returns its text. The caller's comment wins over the
// table: code 105 with its own comment shows that comment, not "Invalid HTTP verb used."
std::string ReturnCode::BuildJSONReponseObjectFromValue(std::int32_t code, const JSON::ValuePtr& value,
                                                        const std::string& comment) {
  // A null value is legal here, so it is logged as N/A instead of being dereferenced.
  Logger::Internal("[ReturnCode::BuildJSONReponseObject] Build response object with:\nrc:<" + std::to_string(code) +
                   ">" + "\nJson data:<" + (value ? value->ToString() : std::string("N/A")) + ">" + "\ncomment:<" +
                   comment + ">");
  // Members are written in the order they are set, so the three Set calls below fix the layout
  // that clients receive.
  const JSON::ObjectPtr answer = JSON::MakeObject();
  answer->Set("returnCode", JSON::MakeNumber(std::to_string(code)));
  std::string commentary = comment;
  // The result can be ignored: for an unknown code GetReason leaves the string empty, and the next
  // line turns that into null.
  if (commentary.empty()) GetReason(code, commentary);
  // With true as second argument an empty string is written as null; with false it would be
  // written as "".
  answer->Set("commentary", JSON::MakeString(commentary, true));
  // A missing value becomes an explicit JSON null, so the content key is present in each answer.
  answer->Set("content", value ? value : JSON::MakeNull());
  std::string text = answer->ToString();
  Logger::Internal("[ReturnCode::BuildJSONReponseObjectFromValue] JSON Object built: " + text);
  return text;
}

std::string ReturnCode::BuildJSONReponseObject(std::int32_t code, const JSON::Driver* document,
                                               const std::string& comment) {
  JSON::ValuePtr copy;
  // Covers both a missing document and a driver without a root. In either case the copy stays null
  // and the answer's content is null.
  if (document != nullptr && document->GetRoot()) {
    Logger::Internal("[ReturnCode::BuildJSONReponseObject] Given JSON driver's content: " + document->ToString());
    // The answer gets its own tree, so it shares no nodes with the caller's document.
    copy = document->GetRoot()->Clone();
  }
  return BuildJSONReponseObjectFromValue(code, copy, comment);
}

int ReturnCode::BuildCountForTests() { return gBuildCount.load(std::memory_order_relaxed); }
