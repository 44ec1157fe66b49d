// The user's platform page: the daemon keeps each user's platform URL in
// "data.shared" of its data folder (one JSON object, user name to URL); the
// tray opens the current user's in the browser.
#pragma once

#include <string>

namespace systray {

constexpr const char* kDataSharedName = "data.shared";
// "data.shared" holds one line of a few URLs; a longer file is not read.
constexpr std::size_t kMaxDataSharedBytes = 1024 * 1024;

// The URL the first line of `dataShared` gives `user`: the String member of
// that exact name of the root object; empty when the text does not parse, or
// the member is missing or not a String.
std::string PlatformUrlOfUser(const std::string& dataShared, const std::string& user);

// True for what the tray hands to the browser: an absolute http or https URL
// with a host and no white space or control characters. The file is filled
// from web sessions, so anything else (a local file, an option) is refused.
bool IsOpenableUrl(const std::string& url);

// The platform URL of the current user from the daemon's "data.shared" (the
// daemon's data folder as the programs of `programFolder` find it), read only
// when the file is a regular file, not a link, owned by root or by the user
// (a daemon of the user's own) and writable by no one else. Empty when any
// of this fails.
std::string ReadPlatformUrl(const std::string& programFolder);

}  // namespace systray
