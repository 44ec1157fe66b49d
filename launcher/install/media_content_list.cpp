/*
 * Turns the space-separated lines of a cafs.data file into hash, size and marker tables keyed by
 * each line's first field. The constructor settles the path, and Parse then reads the whole list,
 * splits each line with SplitFields and adds to the tables as it goes. Nothing is cleared first,
 * so a second Parse on the same object would count the sizes again and repeat the markers.
 * Failures are logged and returned as false, with whatever the earlier lines added still in place.
 */
#include "launcher/install/media_content_list.h"

#include <stdexcept>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"

namespace {

using ToolBox::Quoted;

// The fields of a line: split at every single space, keeping empty fields;
// only the first five are read, so the rest of the line stays one sixth field
// (a line of spaces must not become millions of fields).
void SplitFields(const std::string& line, std::vector<std::string>& fields) {
  constexpr std::size_t kReadFields = 5;
  fields.clear();
  if (line.empty()) return;
  std::size_t start = 0;
  for (std::size_t space; fields.size() < kReadFields && (space = line.find(' ', start)) != std::string::npos;
       start = space + 1) {
    fields.push_back(line.substr(start, space - start));
  }
  // Also runs when the line ends in a space: start then equals the length and substr gives an
  // empty field, so "a b " has an empty third field, which Parse refuses as a size.
  fields.push_back(line.substr(start));
}

using ToolBox::Join;

}  // namespace

MediaContent::MediaContent(std::string mediaName, std::string mediaFolder)
    : mediaFolder(std::move(mediaFolder)), mediaName(std::move(mediaName)) {
  // The parameters hide the members and have been moved from, so this-> is needed to read the
  // stored folder.
  const std::string candidate = this->mediaFolder + "/1/inst/cafs.data";
  if (ToolBox::File::IsExisting(candidate)) {
    cafsDataPath = candidate;
  } else {
    Logger::Error("[MediaContent::MediaContent] Invalid media folder " + Quoted(this->mediaFolder) +
                  "! cafs.data not found here: " + Quoted(candidate));
  }
}

bool MediaContent::Parse() {
  const std::string failed = "[MediaContent::Parse] Failed to parse this cafs.data file: " + Quoted(cafsDataPath);
  // An empty path from the constructor ends here too. The size is asked only of a file, and before
  // ReadLines loads it.
  if (!ToolBox::File::IsFile(cafsDataPath) || ToolBox::File::GetSize(cafsDataPath) > kMaxFileBytes) {
    Logger::Error(failed);
    return false;
  }
  std::vector<std::string> lines;
  if (!ToolBox::File::ReadLines(cafsDataPath, lines)) {
    Logger::Error(failed);
    return false;
  }
  if (lines.empty()) {
    Logger::Error("[MediaContent::Parse] The following cafs.data file is empty: " + Quoted(cafsDataPath));
    return false;
  }
  const bool trace = Config::IsActivated(Config::SUPER_LOGGER);
  const auto Trace = [trace](const std::string& text) {
    if (trace) Logger::Deep("[MediaContent::Parse] " + text);
  };
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    Trace("Current line: [" + line + "]");
    SplitFields(line, fields);
    Trace("Current split: [" + Join(fields, ", ") + "]");
    if (fields.size() < 2) continue;
    const std::string& key = fields[0];
    // Stored before the size is checked: "a b x12" makes Parse return false but leaves a=b in
    // cafHashes.
    cafHashes[key] = fields[1];
    Trace("CAF hash: [" + key + "=" + fields[1] + "]");
    if (fields.size() >= 3) {
      std::uint64_t size = 0;
      try {
        size = std::stoull(fields[2]);
      } catch (const std::exception& error) {
        // The cuts to 64 and 256 characters keep a malformed line from flooding the log.
        Logger::Error(failed + " (size [" + fields[2].substr(0, 64) + "] of the CAF [" + key.substr(0, 256) +
                      "] is not a number: " + error.what() + ")");
        return false;
      }
      cafSizes[key] = size;
      // Sizes of 5 and then 7 for one key leave 7 in cafSizes but 12 here.
      totalCafSize += size;
      Trace("CAF size: [" + key + "=" + std::to_string(size) + "]<" + std::to_string(totalCafSize) + ">");
    }
    if (fields.size() >= 4) {
      if (fields[3] == "DELTA") deltaCafs.push_back(key);
      Trace("CAF type: [" + key + "=" + fields[3] + "]");
    }
    if (fields.size() >= 5) {
      if (fields[4] == "TOP_PRODUCT") topProducts.push_back(key);
      Trace("SelectPrd: [" + fields[4] + "]<" + Join(topProducts, ", ") + ">");
    }
  }
  parsed = true;
  return true;
}
