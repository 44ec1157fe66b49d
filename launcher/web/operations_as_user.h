// Operations the daemon has the requesting user's helper run as that user:
// each becomes one request {"op", "cinfo", "args"} on the helper's pipe and
// one reply {"rc", "content"}.
//
// Every operation gives 0 when the exchange worked and the helper's content
// had the kind it needs; 2 when no helper serves the request or the exchange
// failed; 3 for an answer not understood; the helper's own non-zero "rc"
// unchanged otherwise. Out-values are written only as each one says.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/install/media_data.h"
#include "launcher/process/named_pipe.h"
#include "launcher/web/rosette_request_info.h"

namespace Operations {
namespace AsUser {

// Sends the action "Execute" with `parameters` (in key order) and gives the
// helper's content, which must be an Object. 0 on success; 2 when no helper
// serves the request or the exchange failed; 3 for an answer not understood;
// the helper's own non-zero code otherwise.
// With `keep`, the pipe's connection is handed over open after the answer
// (the end report of process_end_report.h follows on it).
std::int32_t ExecuteCmd(const RosetteRequestInfo& request, const std::map<std::string, JSON::ValuePtr>& parameters,
                        JSON::ValuePtr& answer, std::shared_ptr<Pipe>* keep = nullptr);

// Sends the operation `op` with `args` (none: "args" is Null) to the helper
// bound to the request, and gives the reply's "content" when its "rc" is 0.
std::int32_t RunOperationByUserExtension(const RosetteRequestInfo& request, const std::string& op,
                                         const JSON::ValuePtr& args, JSON::ValuePtr& content,
                                         std::shared_ptr<Pipe>* keep = nullptr);

// Has the helper create the folder `path` (with its missing parents) as the
// user. 0 with `created` set from the helper's Boolean answer; the sender's
// code unchanged (created untouched) when the exchange failed; 3 for an answer
// that is not a Boolean. An empty path gives 0 with created false.
std::int32_t MakeFolder(const RosetteRequestInfo& request, const std::string& path, bool& created);

// Has the helper call the web service `url` in the user's session with
// `argument` (empty: Null), with the user's credentials when `authenticate`.
// 0 with `response` set from the helper's String answer; the sender's code
// unchanged when the exchange failed; 3 for an answer that is not a String.
std::int32_t CallWebService(const RosetteRequestInfo& request, const std::string& url, const std::string& argument,
                            std::string& response, bool authenticate);

// Has the helper test, as the user, the path's kind (0 exists, 1 regular
// file, 2 folder) and the user's access to it (the codes of
// Operations::Local::CheckFile). 0 with `result` set from the helper's
// Boolean; an empty path gives 0 with result false and sends nothing.
std::int32_t CheckFile(const RosetteRequestInfo& request, const std::string& path, int kind, int access, bool& result);

// Has the helper download the medium as the user to `output` (the wanted
// destination, replaced by the path the helper used), showing progress
// between the two bounds. 0 says only that the exchange worked: the
// download's own result is `downloadRc`. The content's "rc" and "output" are
// read each on its own; a missing one keeps its out-value and gives 3.
std::int32_t DownloadMedia(const RosetteRequestInfo& request, std::string& output, const MediaInfo& media,
                           std::int32_t& downloadRc, int progressLowerBound, int progressHighBound);

// Has the helper create a desktop shortcut running `cmd`. 0 when the helper
// reports the creation status 0; 128 ("Failed to create shortcut.") for any
// other status, so the helper's failure is never taken for a success.
std::int32_t MakeShortcut(const RosetteRequestInfo& request, const std::vector<std::string>& cmd,
                          const std::string& scName, const std::string& scDesc, const std::string& iconPath,
                          int iconIndex);

// File operations of ProcessFile.
constexpr int kProcessCopy = 0;
constexpr int kProcessDelete = 1;
constexpr int kProcessMove = 2;

// Has the helper copy, delete or move a file as the user. 0 with `done` set
// from the helper's Boolean; 15 with done false, sending nothing, for an
// empty source or an empty destination of a copy or a move.
std::int32_t ProcessFile(const RosetteRequestInfo& request, int type, const std::string& src, const std::string& dest,
                         bool& done);

// The argument of "postStatus": {"wnd", "label", "lparam", "wparam"}, every
// value a JSON string (an empty window name null), numbers in decimal (lparam
// signed). The helper's command "postStatus" takes the same object.
JSON::ObjectPtr PostStatusArgument(const std::string& window, std::uint32_t label, std::uint64_t wparam,
                                   std::int64_t lparam);

// Has the helper post the window message to the window class `window` in the
// user's session (op "postStatus"). The sender's code: 0 for any reply with
// "rc" 0 and a content.
std::int32_t PostMessageToWindow(const RosetteRequestInfo& request, const std::string& window, std::uint32_t label,
                                 std::uint64_t wparam, std::int64_t lparam);

}  // namespace AsUser
}  // namespace Operations
