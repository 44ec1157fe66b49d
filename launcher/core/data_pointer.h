// Where the daemon keeps its data: the pointer file "data.dir" beside the
// programs names the base folder; without one a root daemon uses /var/lib.
// The daemon's folder table starts from it, and the programs beside the
// daemon (the tray) find the daemon's files ("data.shared") through it.
#pragma once

#include <string>
#include <vector>

enum class DataPointer {
  kFound,       // one line: `base` holds the folder it names
  kMissing,     // no "data.dir"
  kUntrusted,   // not a regular file owned by root or this account, writable by no one else
  kTooLong,     // longer than kMaxDataPointerBytes
  kUnreadable,  // cannot be opened or read
  kNotOneLine,  // empty, or more than one line
};

constexpr std::size_t kMaxDataPointerBytes = 64 * 1024;
// The base of a root daemon's data when "data.dir" names none.
constexpr const char* kSystemDataFolder = "/var/lib";

// Reads "<programFolder>/data.dir". `lines` gets the file's lines when it
// could be read; with kFound, `base` is the folder named, a relative one
// taken from `programFolder` (the daemon changes its working folder while it
// starts, so a path relative to that would name another place).
DataPointer ReadDataPointer(const std::string& programFolder, std::vector<std::string>& lines, std::string& base);

// The daemon's main data folder ("<base>/Quorvane/Orvalon") as any program
// of `programFolder` finds it, whoever runs it: the base "data.dir" names,
// else /var/lib.
std::string DaemonMainDataFolder(const std::string& programFolder);
