/*
 * Puts logging and plain results around file operations: copies, moves, listings, line access and
 * hashing catch the exceptions thrown below them and answer false with a log line. Questions about
 * a path's type go through StatusOf, copies and moves through TwoPathAction, and both ways of
 * hashing through Md5Digest, so their digests have the same form. For command lines,
 * HandlePathForCommandLine decides whether an item needs quotes, QuotedForCommandLine sets them
 * and ProcessPathForCommandLine escapes what is inside. CleanOldFilesInFolder builds on List and
 * Delete. Nothing is remembered between calls.
 */
#include "launcher/foundation/toolbox_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <utility>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace ToolBox {

namespace {

// The format must take exactly one double. A result longer than 63 characters is cut off, not
// overrun.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The status of a path, links followed. A path that does not exist gives
// std::nullopt silently; any other failure is logged under the caller's name.
std::optional<std::filesystem::file_status> StatusOf(const std::string& path, const char* caller) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!error) {
    return status;
  }
  const int value = error.value();
  // These codes mean that the path names nothing, for example because a file stands where a folder
  // is needed (ENOTDIR). Another code, such as EACCES for a folder that may not be searched, is
  // logged, but the callers answer false in both cases.
  if (value != ENOENT && value != ENOTDIR && value != ENAMETOOLONG && value != EINVAL) {
    // Built only for its text, which joins the path and the reason; it is never thrown.
    const std::filesystem::filesystem_error exception("status", path, error);
    Logger::RawWarn(std::string("[ToolBox::File::") + caller + "] Failed to assess file's " + Quoted(path) +
                        " stat due to: [" + exception.what() + "]",
                    false);
  }
  return std::nullopt;
}

// Reserved device names of Windows, alone or with one extension.
bool IsReservedDeviceName(const std::string& name) {
  // A second dot ends the check: "aux.zip" goes on to be compared as AUX, "aux.tar.gz" is not
  // reserved.
  const size_t dot = name.find('.');
  if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) {
    return false;
  }
  // Without a dot, the count is npos and the whole name is taken.
  std::string base = name.substr(0, dot);
  for (char& c : base) {
    // toupper is undefined for negative values, which a plain char above 0x7F can have; hence the
    // cast.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
    return true;
  }
  // COM1 to COM9 and LPT1 to LPT9 match. COM0 fails on its digit and COM10 on its length.
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

std::string QuotedForCommandLine(const std::string& item, char quote) {
  std::string result(1, quote);
  result += File::ProcessPathForCommandLine(item, quote);
  // Backslashes before the closing quote are doubled, so that they stay
  // backslashes and the quote still closes the item.
  size_t trailing = 0;
  // ProcessPathForCommandLine copies the backslashes at the end of an item once, so adding the
  // same number again doubles them. An item with one at its end gets two before the closing quote.
  while (trailing < item.size() && item[item.size() - 1 - trailing] == '\\') {
    ++trailing;
  }
  result.append(trailing, '\\');
  result += quote;
  return result;
}

// Runs a copy or move, logging its success at deep level or its failure at
// warn level under the operation's name.
bool TwoPathAction(const char* operation, const char* verb, const char* done, const std::string& source,
                   const std::string& destination, const std::function<void()>& work) {
  const std::string prefix = std::string("[ToolBox::File::") + operation + "] ";
  try {
    // The work has to report failure by throwing a std::exception, since a normal return is logged
    // and answered as success.
    work();
  } catch (const std::exception& exception) {
    Logger::RawWarn(prefix + "Failed to " + verb + " " + Quoted(source) + " to " + Quoted(destination) +
                        " due to: [" + exception.what() + "]",
                    false);
    return false;
  }
  Logger::RawDeep(prefix + Quoted(source) + " " + done + " to " + Quoted(destination) + "!", false);
  return true;
}

// An MD5 digest fed block by block; its text is 32 lower-case hexadecimal
// digits.
class Md5Digest {
 public:
  Md5Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // Creating the context can fail, which leaves it null. Callers therefore check Ready() before
    // Update or Text, as neither tests it again.
    ready_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) == 1;
  }
  bool Ready() const { return ready_; }
  void Update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  // Finishes the digest, so it is called once, after the last Update.
  std::string Text() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      // The high half of the byte comes first: 0xAF gives "a", then "f".
      text += kHex[digest[i] >> 4];
      text += kHex[digest[i] & 0x0F];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  bool ready_ = false;
};

}  // namespace

// Links are followed, so a link to a folder counts as a folder. The answer is also false when the
// status cannot be read.
bool File::IsDirectory(const std::string& path) {
  const auto status = StatusOf(path, "IsDirectory");
  return status && std::filesystem::is_directory(*status);
}

// A link whose target is gone counts as not existing.
bool File::IsExisting(const std::string& path) {
  const auto status = StatusOf(path, "IsExisting");
  return status && std::filesystem::exists(*status);
}

bool File::IsFile(const std::string& path) {
  const auto status = StatusOf(path, "IsFile");
  return status && std::filesystem::is_regular_file(*status);
}

bool File::IsValidFileName(const std::string& name) {
  // The length is counted in bytes, not characters: 259 pass and 260 do not, so a name in UTF-8
  // reaches the limit with fewer characters.
  if (name.empty() || name.size() >= 260 || IsReservedDeviceName(name)) {
    return false;
  }
  for (const char c : name) {
    // Without the cast, the bytes of UTF-8 letters could be negative and fall under 0x20. That
    // first test also catches a zero byte, which strchr would find as the end of its list.
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) {
      return false;
    }
  }
  // This also refuses "." and "..". back() needs a name that is not empty, which the first test
  // ensures.
  return name.back() != ' ' && name.back() != '.';
}

// The result tells whether anything had to be replaced: "a:b" gives true and "a b", while "ab"
// gives false and an empty `out`, so a caller then goes on with the original name. `name` and
// `out` must be different strings, because `name` is compared after `out` was changed.
bool File::CleanFileName(const std::string& name, std::string& out) {
  out = name;
  for (char& c : out) {
    // strchr also finds the terminating zero of its list, so a zero byte in the name is excluded
    // first.
    if (c != '\0' && std::strchr("\\/:*?\"<>|", c) != nullptr) c = ' ';
  }
  if (out != name) return true;
  out.clear();
  return false;
}

// Names are added to what the vector already holds. When the listing breaks off with an error, the
// names read until then stay in it.
bool File::List(const std::string& folder, std::vector<std::string>& names) {
  if (IsFile(folder)) {
    Logger::RawWarn("[ToolBox::File::List] The given path " + Quoted(folder) + " is not a directory!", false);
    return true;
  }
  bool result = true;
  try {
    for (auto it = ZYLInsDirIterator::Open(folder, ZYLInsFile::kDirectory | ZYLInsFile::kFile); !it->AtEnd();
         it->Next()) {
      names.push_back(it->GetName());
    }
  } catch (const std::exception& exception) {
    Logger::RawWarn(std::string("[ToolBox::File::List] Error occurred: ") + exception.what(), false);
    result = false;
  }
  Logger::RawDebug("[ToolBox::File::List] File list in " + Quoted(folder) + ":\n" + Join(names, ", "), false);
  return result;
}

bool File::ListFileTree(const std::string& folder, std::vector<std::string>& paths,
                        const std::optional<std::string>& pattern, bool includeFolders, bool stopAtFirst) {
  if (folder.empty() || !IsDirectory(folder)) {
    Logger::RawWarn("[ToolBox::File::ListFileTree] The given path " + Quoted(folder) + " is not a directory!", false);
    return true;
  }
  try {
    std::optional<std::regex> expression;
    // A malformed pattern throws here and is answered like any other error, with a log line and
    // false.
    if (pattern) {
      expression.emplace(*pattern, std::regex::ECMAScript);
    }
    // Names are bounded by the file system (255 bytes), so matching them with
    // std::regex stays cheap.
    const auto matches = [&](const std::string& name) {
      // The pattern must match the whole name of the entry, without its folder: "a.*" takes "abc"
      // but not "xabc".
      return !expression || std::regex_match(name, *expression);
    };
    // Folder links are listed like folders but never walked: two links to
    // "." would otherwise make the walk endless.
    std::vector<std::pair<std::string, int>> entries;
    // The entries are collected before any sub-folder is walked, so the iterator is gone by then
    // and a deep tree does not hold one open for each level.
    for (auto it = ZYLInsDirIterator::Open(folder, ZYLInsFile::kDirectory | ZYLInsFile::kFile); !it->AtEnd();
         it->Next()) {
      entries.emplace_back(it->GetName(), it->GetType());
    }
    bool found = false;
    std::vector<std::string> folders;
    for (const auto& [name, type] : entries) {
      const std::string full = JoinEntryPath(folder, name);
      if (type & ZYLInsFile::kDirectory) {
        if (!(type & ZYLInsFile::kLink)) {
          folders.push_back(full);
        }
        if (includeFolders && matches(name)) {
          paths.push_back(full);
          found = true;
        }
      } else if (matches(name)) {
        paths.push_back(full);
        found = true;
      }
      // Tested after each entry, so at most one path is added in this mode. The entries of this
      // folder are all tried before those of its sub-folders.
      if (stopAtFirst && found) {
        return true;
      }
    }
    for (const std::string& sub : folders) {
      // The call adds to the same vector. Its false, for nothing found or for a sub-folder that
      // cannot be read, does not end the walk of the others.
      if (ListFileTree(sub, paths, pattern, includeFolders, stopAtFirst)) {
        found = true;
        if (stopAtFirst) {
          break;
        }
      }
    }
    return found;
  } catch (const std::exception& exception) {
    Logger::RawWarn(std::string("[ToolBox::File::ListFileTree] Error occurred: ") + exception.what(), false);
    return false;
  }
}

bool File::Copy(const std::string& source, const std::string& destination) {
  return TwoPathAction("Copy", "copy", "copied", source, destination,
                       [&] { ZYLInsFile::Copy(source, destination); });
}

bool File::CopyAndHash(const std::string& source, const std::string& destination, std::string& hash,
                       std::uint64_t maxBytes) {
  Md5Digest digest;
  // Checked before the copy, so no destination is written when its hash could not be computed.
  if (!digest.Ready()) {
    Logger::RawError("[ToolBox::File::CopyAndHash] Failed to initialize MD5 context!", false);
    return false;
  }
  // The digest is fed with the blocks as they are copied, so it describes the bytes that were read
  // for the copy, even if the source changes afterwards.
  const bool copied = TwoPathAction("CopyAndHash", "copy", "copied", source, destination, [&] {
    ZYLInsFile::CopyFile(
        source, destination, [&digest](const char* data, std::size_t size) { digest.Update(data, size); }, maxBytes);
  });
  if (!copied) {
    return false;
  }
  // Reached only after a complete copy; on failure the caller's `hash` keeps its old value.
  hash = digest.Text();
  Logger::RawInternal("[ToolBox::File::CopyAndHash] The hash of the copy " + Quoted(destination) + " is: [" + hash +
                          "]",
                      false);
  return true;
}

bool File::Move(const std::string& source, const std::string& destination) {
  return TwoPathAction("Move", "move", "moved", source, destination,
                       [&] { ZYLInsFile::Rename(source, destination); });
}

bool File::Delete(const std::string& path) {
  // Folders that a user can fill (a user-run installer's report folder) are
  // removed by root too: the removal never follows a link inside them.
  const platform::Error error = platform::RemoveTree(path);
  if (error) {
    Logger::RawWarn("[ToolBox::File::Delete] Failed to delete " + Quoted(path) + " due to: [" +
                        platform::ErrorText(error) + "]",
                    false);
    return false;
  }
  Logger::RawDeep("[ToolBox::File::Delete] " + Quoted(path) + " deleted!", false);
  return true;
}

bool File::ReadLines(const std::string& path, std::vector<std::string>& lines) {
  if (!IsFile(path)) {
    Logger::RawError("[ToolBox::File::ReadLines] This file does not exist or is not a file: " + Quoted(path), false);
    return false;
  }
  // Cleared only after the check above, so a path that is no file leaves the caller's lines as
  // they were, while a failed open leaves them empty.
  lines.clear();
  std::ifstream stream(path);
  if (!stream.is_open()) {
    Logger::RawError("[ToolBox::File::ReadLines] Failed to read the file " + Quoted(path) + "!", false);
    return false;
  }
  std::string line;
  // A line closed by a line feed loses its carriage return. Text after the last line feed meets
  // the end of the file and keeps it: the bytes a, CR, LF, b, CR give "a" and "b" with its CR. An
  // empty file gives no lines.
  while (std::getline(stream, line)) {
    // Lines written on Windows end in a carriage return and a line feed.
    if (!stream.eof() && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  Logger::RawDeep("[ToolBox::File::ReadLines] The file " + Quoted(path) + " contains: " + Join(lines, ", "), true);
  return true;
}

bool File::WriteLines(const std::string& path, const std::vector<std::string>& lines, bool append) {
  // No path means that there is nothing to write, which counts as success.
  if (path.empty()) {
    return true;
  }
  Logger::RawDeep(std::string("[ToolBox::File::WriteLines] ") + (append ? "Appending" : "Writing") +
                      " the following lines into the file " + Quoted(path) + " :\n[" + Join(lines, "\n") + "]",
                  true);
  try {
    std::ofstream stream;
    // Set before the file is opened, so that a failed open, write or close reaches the one handler
    // below.
    stream.exceptions(std::ios::failbit | std::ios::badbit);
    stream.open(path, append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
    for (const std::string& line : lines) {
      stream << line << '\n';
      // Flushing each line makes a failed write show at that line. The lines before it have
      // already been passed on, so a false can leave part of the text in the file.
      stream.flush();
    }
    // Closed explicitly, because the stream's destructor would hide a failure.
    stream.close();
  } catch (const std::exception& exception) {
    Logger::Error("Failed to open steam on file [" + path + "] due to : [" + exception.what() + "]", false);
    return false;
  }
  return true;
}

std::uint64_t File::GetSize(const std::string& path) {
  try {
    return ZYLInsFile::GetFileSize(path);
  } catch (const std::exception& exception) {
    Logger::RawWarn("[ToolBox::File::GetSize] Failed to get the size of the file " + Quoted(path) + " due to: [" +
                        exception.what() + "]",
                    false);
    // An empty file has the same size, so only the log tells the two apart.
    return 0;
  }
}

std::int64_t File::GetLastWriteTime(const std::string& path) {
  try {
    return ZYLInsFile::GetTime(path).lastModification;
  } catch (const std::exception& exception) {
    Logger::RawError("[ToolBox::File::GetLastWriteTime] Failed to get time info of the file " + Quoted(path) +
                         " due to: [" + exception.what() + "]",
                     false);
    return 0;
  }
}

std::string File::GetParentPath(const std::string& path) {
  if (path.empty()) {
    return std::string();
  }
  return ZYLInsPath(path).GetParent().text;
}

bool File::ComputeHash(const std::string& path, int algorithm, std::string& hash) {
  // The type is checked before the file is opened: fopen would also open a folder for reading, and
  // would wait on a FIFO that has no writer.
  if (!IsFile(path)) {
    Logger::RawError(
        "[ToolBox::File::ComputeHash] Invalid path. This file does not exist or it's not a file: " + Quoted(path),
        false);
    return false;
  }
  // Declared outside the try block so that the closing can be logged at the end. The deleter
  // closes the file on early returns.
  std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
  bool result = false;
  try {
    Logger::RawInternal("[ToolBox::File::ComputeHash] Computing hash [" + std::to_string(algorithm) +
                            "] of this file : " + Quoted(path),
                        false);
    Md5Digest digest;
    if (!digest.Ready()) {
      Logger::RawError("[ToolBox::File::ComputeHash] Failed to initialize MD5 context!", false);
      return false;
    }
    file.reset(std::fopen(path.c_str(), "rb"));
    if (!file) {
      // Saved at once, because building the message can change errno.
      const int error = errno;
      Logger::RawError(std::string("[ToolBox::File::ComputeHash] Failed to open the given file! (") +
                           (error != 0 ? std::strerror(error) : "N/A") + ")",
                       false);
      return false;
    }
    // Reading in blocks keeps the memory use the same for any size: a file of 10000 bytes is fed
    // as 4096, 4096 and 1808, which is why Update gets the count read and not the size of the
    // block.
    unsigned char block[4096];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
      digest.Update(block, got);
    }
    // fread gives 0 both at the end of the file and on an error, so the two are told apart here.
    if (std::ferror(file.get())) {
      // A read error is not the end of the file: no digest of a partial read.
      Logger::RawError("[ToolBox::File::ComputeHash] Failed to read the file " + Quoted(path) + "!", false);
    } else {
      hash = digest.Text();
      Logger::RawInternal("[ToolBox::File::ComputeHash] The hash of the file " + Quoted(path) + " is: [" + hash + "]",
                          false);
      result = true;
    }
  } catch (const std::exception& exception) {
    LogException(exception, "[ToolBox::File::ComputeHash]", false);
    result = false;
  }
  if (file) {
    Logger::RawInternal("[ToolBox::File::ComputeHash] Closing the file!", false);
    file.reset();
  }
  return result;
}

std::string File::ProcessPathForCommandLine(const std::string& item, char quote) {
  const std::string quoteText(1, quote);
  Logger::RawDeep("[ToolBox::File::ProcessPathForCommandLine] Processing the item [" + quoteText +
                      "] into this string: [" + item + "]",
                  true);
  std::string result;
  // Backslashes have a special meaning only in front of a quote, so an item without one is
  // returned unchanged.
  if (item.find(quote) == std::string::npos) {
    result = item;
  } else {
    // Counts the backslashes directly before the current character. They are already in the
    // result, so a quote adds only one more than that number: two backslashes and a quote become 2
    // + 3 = 5 backslashes and the quote. Those at the end of the item are left to
    // QuotedForCommandLine.
    size_t backslashes = 0;
    for (const char c : item) {
      if (c == quote) {
        // n backslashes before a quote: 2n+1 backslashes, so that the parser
        // gives back the n backslashes and a literal quote.
        result.append(backslashes + 1, '\\');
        backslashes = 0;
      } else if (c == '\\') {
        ++backslashes;
      } else {
        backslashes = 0;
      }
      result += c;
    }
  }
  Logger::RawDeep("[ToolBox::File::ProcessPathForCommandLine] Result: [" + result + "]", true);
  return result;
}

std::string File::HandlePathForCommandLine(const std::string& item, char quote) {
  Logger::RawDeep("[ToolBox::File::HandlePathForCommandLine] Processing the item [" + std::string(1, quote) +
                      "] into this string: [" + item + "]",
                  true);
  // An empty item needs its pair of quotes, or it would vanish from the command line. One without
  // a space, tab or quote goes out as it is, with backslashes at its end not doubled, since no
  // closing quote follows them.
  const bool needsQuotes = item.empty() || item.find_first_of(std::string(" \t") + quote) != std::string::npos;
  const std::string result = needsQuotes ? QuotedForCommandLine(item, quote) : item;
  Logger::RawDeep("[ToolBox::File::HandlePathForCommandLine] Result: [" + result + "]", true);
  return result;
}

// Works in two passes: entries older than maxAge go first, then the oldest of the rest until
// maxCount are left; a limit of 0 switches its pass off. With maxAge 50, maxCount 3 and ages 10,
// 20, 30, 40 and 100, the last goes by age and the one of 40 by count. `keep` is the name of an
// entry, not a path.
void File::CleanOldFilesInFolder(const std::string& folder, int maxCount, double maxAge, const std::string& keep) {
  Logger::RawDebug("[ToolBox::File::CleanOldFilesInFolder] Trying to clean this log folder: " + Quoted(folder) +
                       " (MaxfileCount: [" + std::to_string(maxCount) + "] // MaxTimeStampDiff: [" +
                       Printf("%f", maxAge) + "])",
                   false);
  if (maxCount == 0 && maxAge == 0.0) {
    Logger::RawDebug("[ToolBox::File::CleanOldFilesInFolder] Nothing to clear (max diff and max count are null)",
                     false);
    return;
  }
  const std::int64_t now = GetTimestamp();
  Logger::RawInternal(
      "[ToolBox::File::CleanOldFilesInFolder] Base timestamp: " + FormatTime(now, true, "%Y_%m_%d-%H%M%S"), false);
  std::vector<std::string> names;
  // A failed listing does not end the cleaning: the names read before the error are still handled.
  if (!List(folder, names)) {
    Logger::RawError("[ToolBox::File::CleanOldFilesInFolder] Failed to list this folder's content: " + Quoted(folder),
                     false);
  }
  // Kept entries with their modification times. Entries that share a time
  // are all kept here (a map by time would lose all but one of them).
  std::vector<std::pair<std::int64_t, std::string>> kept;
  for (const std::string& name : names) {
    // List returns folders as well as files, and Delete removes a folder with its content, so a
    // sub-folder that is too old goes as a whole.
    const std::string path = JoinEntryPath(folder, name);
    std::int64_t time = 0;
    try {
      time = ZYLInsFile::GetTime(path).lastModification;
    } catch (const std::exception& exception) {
      // Removed by someone else since the listing: nothing left to clean.
      Logger::RawWarn("[ToolBox::File::CleanOldFilesInFolder] Skipping this file: " + Quoted(path) + " due to: [" +
                          exception.what() + "]",
                      false);
      continue;
    }
    Logger::RawInternal("[ToolBox::File::CleanOldFilesInFolder] Handling file " + Quoted(path) +
                            " with timestamp: " + FormatTime(time * 10'000'000, false, true, "%Y_%m_%d-%H%M%S"),
                        false);
    // Negative for an entry dated in the future, which the age test then keeps.
    const double delta = static_cast<double>(now - time);
    Logger::RawInternal(
        "[ToolBox::File::CleanOldFilesInFolder] Timestamp delta on " + Quoted(path) + ": " + Printf("%f", delta),
        false);
    // The largest possible time sorts this entry last. Since maxCount is at least 1 when the
    // second pass runs, the last entry is never among the excess, though it does count towards
    // maxCount.
    if (!keep.empty() && name == keep) {
      kept.emplace_back(std::numeric_limits<std::int64_t>::max(), path);
    } else if (maxAge == 0.0 || maxAge >= delta) {
      kept.emplace_back(time, path);
    } else if (Delete(path)) {
      Logger::RawInternal("[ToolBox::File::CleanOldFilesInFolder] Deleting: " + Quoted(path), false);
    } else {
      Logger::RawWarn("[ToolBox::File::CleanOldFilesInFolder] Failed to delete this file: " + Quoted(path), false);
    }
  }
  // The sign is tested before the cast, which would turn a negative maxCount into a huge number.
  // Entries whose deletion failed in the first pass are not in `kept` and so are not counted.
  if (maxCount <= 0 || kept.size() <= static_cast<size_t>(maxCount)) {
    return;
  }
  Logger::RawInternal("[ToolBox::File::CleanOldFilesInFolder] Excessive number of files! There are " +
                          std::to_string(kept.size()) + "/" + std::to_string(maxCount) + " files",
                      false);
  // Oldest first; entries of the same time stay in listing order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  // With 7 entries kept and a maxCount of 5 this is 2, so the entries at 0 and 1, the oldest, are
  // deleted. The test above guarantees that the subtraction cannot go below zero.
  const size_t excess = kept.size() - static_cast<size_t>(maxCount);
  Logger::RawInternal("[ToolBox::File::CleanOldFilesInFolder] Deleting " + std::to_string(excess) + " files...",
                      false);
  for (size_t i = 0; i < excess; ++i) {
    const std::string& path = kept[i].second;
    // A failed deletion is not made up for with the next entry, so the folder can stay above
    // maxCount until a later cleaning.
    if (Delete(path)) {
      Logger::RawInternal(
          "[ToolBox::File::CleanOldFilesInFolder] Deleting older file [" + std::to_string(i) + "]: " + Quoted(path),
          false);
    } else {
      Logger::RawWarn(
          "[ToolBox::File::CleanOldFilesInFolder] Failed to delete this file [" + std::to_string(i) + "]: " + Quoted(path),
          false);
    }
  }
}

}  // namespace ToolBox
