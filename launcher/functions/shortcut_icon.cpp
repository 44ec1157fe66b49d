/*
 * Turns the icon value of a page's request into the path of an icon file on disk.
 * ChooseShortcutIcon picks the source, and embedded data goes through ProcessEncodedIcon, which
 * has DecodeEncodedIcon check and decode it. An "x-icon" payload is then written as it is, while
 * another image passes through DecodeImage, FitIconSize, perhaps ScaleImage, and SaveIcon, which
 * stores what BuildIconFile lays out. Both entry functions work on local values and set their
 * output parameters on success alone, so a caller's earlier values survive a failure.
 */
#include "launcher/functions/shortcut_icon.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/core_text.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/functions/request_files.h"
#include "launcher/functions/timestamped_name.h"
#include "platform/file_system.h"
#include "platform/private_file.h"

namespace FunctionalCore {
namespace {

using core_text::Quoted;

const std::string kPrefix = "data:image/";
const std::string kSeparator = ";base64,";
const std::string kTag = "[FunctionalCore::ProcessEncodedIcon] ";
const std::string kSaveTag = "[FunctionalCore/SaveIcon] ";
// Bounds the log text alone; decoding still reads the whole value.
constexpr std::size_t kLoggedDataBytes = 256;
// The icon folder keeps the newest icons, none older than a month: every
// page's request can add one.
constexpr int kKeptIcons = 100;
constexpr double kIconLifetimeSeconds = 30.0 * 86400.0;
// Page data in log lines: a bounded prefix.
std::string Bounded(const std::string& text) {
  // Counts bytes, so a multi-byte character can be split at the cut. A text of 256 bytes is kept
  // whole; one of 257 becomes 256 bytes and three dots.
  return text.size() <= kLoggedDataBytes ? text : text.substr(0, kLoggedDataBytes) + "...";
}

// Builds the lookup table at compile time. The braces zero every entry first, and that is what
// gives characters outside the alphabet the value 0 with no check while decoding. Examples: 'Z' is
// 25, 'a' is 26, '9' is 61.
constexpr std::array<std::uint8_t, 256> MakeDigits() {
  std::array<std::uint8_t, 256> digits{};
  for (int i = 0; i < 26; ++i) {
    digits['A' + i] = static_cast<std::uint8_t>(i);
    digits['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) digits['0' + i] = static_cast<std::uint8_t>(52 + i);
  digits['+'] = digits['-'] = digits['.'] = 62;
  digits['/'] = digits['_'] = digits[','] = 63;
  return digits;
}
constexpr std::array<std::uint8_t, 256> kDigits = MakeDigits();

// The cast matters where char is signed: a byte above 0x7F would otherwise become a negative index
// into the table.
std::uint8_t Digit(std::string_view text, std::size_t at) {
  return at < text.size() ? kDigits[static_cast<std::uint8_t>(text[at])] : 0;
}

// Compares exactly, case included, so "PNG" and "svg+xml" fail. None of the accepted names holds a
// slash or a dot, and ProcessEncodedIcon relies on that when it uses the type as a file extension.
bool IsAcceptedType(const std::string& type) {
  for (const char* known : {"png", "jpeg", "gif", "bmp", "x-icon"}) {
    if (type == known) return true;
  }
  return false;
}

// Goes byte by byte, so the result does not depend on the machine's own byte order: 0x0120 is
// written as 20 01.
void PutLittle16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void PutLittle32(std::string& out, std::uint32_t value) {
  PutLittle16(out, value & 0xFFFF);
  PutLittle16(out, value >> 16);
}

// Rounds up to a multiple of 4: 6 gives 9 / 4 * 4 = 8, and 8 stays 8.
std::size_t PaddedRow(std::size_t rowBytes) { return (rowBytes + 3) / 4 * 4; }

// A bitmap's rows (top row first in `bits`) from the bottom up, each padded
// with zero bytes to a multiple of 4.
void WriteBitmapRows(std::string& out, const std::string& bits, int height, std::size_t rowBytes) {
  const std::string padding(PaddedRow(rowBytes) - rowBytes, '\0');
  // The counter has to be signed: with an unsigned one, the test for row >= 0 would hold forever.
  for (int row = height - 1; row >= 0; --row) {
    out.append(bits, static_cast<std::size_t>(row) * rowBytes, rowBytes);
    out += padding;
  }
}

// A relative path from a page, "\" or "/" between segments, as a path of
// this system; none when it is absolute or climbs with "..".
std::optional<std::string> RequestRelativePath(const std::string& text) {
  // A leading separator must be caught here, because the loop drops empty segments and would turn
  // "/etc/passwd" into the relative path "etc/passwd".
  if (text.empty() || text.front() == '\\' || text.front() == '/') return std::nullopt;
  std::string path;
  std::string segment;
  // Runs one step past the last character, so that the final segment is handled by the same code
  // as those that end at a separator.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != '\\' && text[at] != '/') {
      segment += text[at];
      continue;
    }
    // Refuses any ".." segment, even where the path would stay inside, as in "a/../b". A name that
    // merely starts with dots, such as "..a", is an ordinary segment.
    if (segment == "..") return std::nullopt;
    // Empty and "." segments vanish: "a\.\\b" becomes "a/b".
    if (!segment.empty() && segment != ".") {
      if (!path.empty()) path += '/';
      path += segment;
    }
    segment.clear();
  }
  // Input such as "./" leaves nothing. An empty path would name the base folder itself, so it
  // counts as refused.
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

std::string DecodeBase64(std::string_view text) {
  const std::size_t n = text.size();
  // Decides whether the end of the text needs the short-group rules. "TWFu" does not; "TWE" does
  // because of its length, and "TWFuTQ==" because of its padding.
  const bool lastGroup = n % 4 != 0 || (n > 0 && text.back() == '=');
  // A padded text of full length has its last group taken back out here: "TWFuTQ==" gives 2 - 1 =
  // 1. For other lengths the division has already dropped the incomplete group. The subtraction
  // cannot wrap, since a padded text whose length is a multiple of 4 has at least one group.
  const std::size_t fullGroups = n / 4 - (n % 4 == 0 && lastGroup ? 1 : 0);
  std::string bytes;
  bytes.reserve(fullGroups * 3 + 2);
  for (std::size_t group = 0; group < fullGroups; ++group) {
    const std::size_t at = group * 4;
    // Joins four 6-bit digits into 24 bits: "TWFu" is 19, 22, 5, 46, which makes 0x4D616E, the
    // bytes of "Man". A "=" in such a group counts as digit 0 and does not end the text.
    const std::uint32_t value =
        (Digit(text, at) << 18) | (Digit(text, at + 1) << 12) | (Digit(text, at + 2) << 6) | Digit(text, at + 3);
    bytes += static_cast<char>((value >> 16) & 0xFF);
    bytes += static_cast<char>((value >> 8) & 0xFF);
    bytes += static_cast<char>(value & 0xFF);
  }
  if (lastGroup) {
    const std::size_t at = fullGroups * 4;
    // Beyond the text, Digit gives 0: a one-character group ends in a zero.
    bytes += static_cast<char>(((Digit(text, at) << 2) | (Digit(text, at + 1) >> 4)) & 0xFF);
    // "TQ==" stops after 'M'. "TWE=" goes on: the low four bits of 22 give 96, and 4 >> 2 adds 1,
    // which makes 97, 'a'.
    if (at + 2 < n && text[at + 2] != '=') {
      bytes += static_cast<char>((((Digit(text, at + 1) & 0x0F) << 4) | (Digit(text, at + 2) >> 2)) & 0xFF);
    }
  }
  return bytes;
}

// The prefix contains no ";", so a separator found here is at or after the prefix's end, as
// DecodeEncodedIcon requires. On false, `separator` keeps its old value.
bool IsEncodedIcon(const std::string& value, std::size_t& separator) {
  if (value.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::size_t at = value.find(kSeparator);
  if (at == std::string::npos) return false;
  separator = at;
  return true;
}

int DecodeEncodedIcon(const std::string& data, std::size_t separator, EncodedIcon& icon, bool log) {
  // The order of these tests counts. A separator inside the prefix would make the type's length
  // wrap below, and compare throws std::out_of_range for a position past the end, so both bounds
  // come before it.
  if (separator < kPrefix.size() || separator > data.size() || data.compare(separator, kSeparator.size(), kSeparator) != 0) {
    if (log) Logger::Error(kTag + "No image type and data in the encoded string: [" + Bounded(data) + "]");
    return kIconUnusable;
  }
  // Comes before the size and type checks, so an empty payload answers 139 even with an
  // unsupported type.
  if (separator + kSeparator.size() >= data.size()) {
    if (log) Logger::Error(kTag + "Empty data in the encoded string: [" + Bounded(data) + "]");
    return kIconEmptyData;
  }
  // Measured on the text, before any decoding: 8 MiB of Base64 gives about 6 MiB of bytes at most.
  if (data.size() > kMaxEncodedIconBytes) {
    if (log) {
      Logger::Error(kTag + "The encoded icon of " + std::to_string(data.size()) + " bytes is larger than the limit of " +
                    std::to_string(kMaxEncodedIconBytes) + " bytes.");
    }
    return kIconUnusable;
  }
  // In "data:image/png;base64,iVBO" the separator is at 14, so the type is the 3 characters from
  // 11 and the payload starts at 22. `icon.type` is filled in even when the type is then refused.
  icon.type = data.substr(kPrefix.size(), separator - kPrefix.size());
  if (!IsAcceptedType(icon.type)) {
    if (log) Logger::Error(kTag + "Unsupported image type [" + Bounded(icon.type) + "]");
    return kIconUnusable;
  }
  icon.bytes = DecodeBase64(std::string_view(data).substr(separator + kSeparator.size()));
  return 0;
}

void FitIconSize(int width, int height, int& newWidth, int& newHeight) {
  newWidth = width;
  newHeight = height;
  if (width <= kMaxIconSide && height <= kMaxIconSide) return;
  const std::int64_t larger = std::max(width, height);
  const auto fit = [&](std::int64_t side) {
    // Adding half the divisor rounds to the nearest pixel. For 300 × 1000 the width is (76800 +
    // 500) / 1000 = 77. For 1000 × 1 the height comes to 0, which the clamp raises to 1. The
    // 64-bit type keeps side * 256 from overflowing.
    const std::int64_t scaled = (side * kMaxIconSide + larger / 2) / larger;
    return static_cast<int>(std::clamp<std::int64_t>(scaled, 1, kMaxIconSide));
  };
  newWidth = fit(width);
  newHeight = fit(height);
}

std::string BuildIconFile(const platform::Image& image) {
  const int w = image.width, h = image.height;
  // The loops below index the pixels without checks, so the buffer must hold exactly four bytes
  // for each pixel.
  if (w < 1 || h < 1 || w > kMaxIconSide || h > kMaxIconSide ||
      image.rgba.size() != static_cast<std::size_t>(w) * h * 4) {
    return {};
  }
  // Colour bitmap: 32 bits per pixel, blue, green, red, alpha.
  const std::size_t colourRow = static_cast<std::size_t>(w) * 4;
  std::string colour(image.rgba.size(), '\0');
  for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
    colour[at] = static_cast<char>(image.rgba[at + 2]);
    colour[at + 1] = static_cast<char>(image.rgba[at + 1]);
    colour[at + 2] = static_cast<char>(image.rgba[at]);
    colour[at + 3] = static_cast<char>(image.rgba[at + 3]);
  }
  // Mask bitmap: 1 bit per pixel, most significant first, rows aligned to 16
  // bits as monochrome bitmaps are; a set bit shows the background.
  const std::size_t maskRow = (static_cast<std::size_t>(w) + 15) / 16 * 2;
  // Starts with all bits clear, meaning opaque. At width 48 a row has 63 / 16 * 2 = 6 bytes, which
  // WriteBitmapRows later pads to 8.
  std::string mask(maskRow * h, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (image.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3] == 0) {
        // The leftmost pixel takes the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1 of its
        // row.
        mask[y * maskRow + x / 8] = static_cast<char>(mask[y * maskRow + x / 8] | (0x80 >> (x % 8)));
      }
    }
  }
  // The byte count covers the rows as written, padding included, so that a
  // reader finds the whole mask inside the image.
  const std::uint32_t imageSize = static_cast<std::uint32_t>(PaddedRow(colourRow) * h + PaddedRow(maskRow) * h);

  std::string out;
  // 62 is the sum of the three headers: 6 + 16 + 40.
  out.reserve(62 + imageSize);
  PutLittle16(out, 0);  // reserved
  PutLittle16(out, 1);  // icon
  PutLittle16(out, 1);  // one image
  out += static_cast<char>(w & 0xFF);
  out += static_cast<char>(h & 0xFF);
  out += '\0';  // no palette at 32 bits per pixel
  out += '\0';
  PutLittle16(out, 1);   // planes
  PutLittle16(out, 32);  // bits per pixel
  // Unlike the later size field, this count includes the 40-byte bitmap header: 9640 for a 48 × 48
  // image.
  PutLittle32(out, 40 + imageSize);
  PutLittle32(out, 22);
  PutLittle32(out, 40);
  PutLittle32(out, static_cast<std::uint32_t>(w));
  PutLittle32(out, static_cast<std::uint32_t>(2 * h));
  PutLittle16(out, 1);
  PutLittle16(out, 32);
  PutLittle32(out, 0);  // no compression
  PutLittle32(out, imageSize);
  out.append(16, '\0');  // resolution and palette counts
  WriteBitmapRows(out, colour, h, colourRow);
  WriteBitmapRows(out, mask, h, maskRow);
  return out;
}

bool SaveIcon(const std::string& path, const platform::Image& image, const platform::UserAccount* owner) {
  Logger::Internal(kSaveTag + "Saving HICON object in the file: " + Quoted(path));
  const std::string bytes = BuildIconFile(image);
  // Empty bytes are BuildIconFile's sign of refusal. Returning here leaves an earlier file at
  // `path` untouched.
  if (bytes.empty()) {
    Logger::Error(kSaveTag + "The image of [" + std::to_string(image.width) + "/" + std::to_string(image.height) +
                  "] pixels cannot be an icon!");
    return false;
  }
  if (const platform::Error error = WriteRequestFile(path, bytes, owner)) {
    Logger::Error(kSaveTag + "CreateFileW failed! (" + platform::ErrorText(error) + ")");
    return false;
  }
  Logger::Internal(kSaveTag + "Successfully saved HICON object in the file: " + Quoted(path));
  return true;
}

int ProcessEncodedIcon(std::string& iconPath, const std::string& data, std::size_t separator,
                       const platform::UserAccount* owner) {
  Logger::Debug(kTag + "Encoded icon data detected! Trying to decode it: " + Bounded(data));
  EncodedIcon icon;
  // Refused data returns before any folder is looked up or pruned, so it has no effect on disk.
  if (const int result = DecodeEncodedIcon(data, separator, icon)) return result;

  std::string iconFolder, tempFolder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_ICON_PATH, iconFolder, true) ||
      !FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, tempFolder, true)) {
    Logger::Error(kTag + "Failed to compute the icon and temporary folders!");
    return kIconNotWritten;
  }
  // Pruned before the new icon is written, so that icon is not among the candidates for removal.
  ToolBox::File::CleanOldFilesInFolder(iconFolder, kKeptIcons, kIconLifetimeSeconds);
  const bool isIcon = icon.type == "x-icon";
  const std::string iconName = NewTimestampedName(iconFolder, "custom_icon_", ".ico");
  const std::string rawName = NewTimestampedName(tempFolder, "image_", "." + (isIcon ? std::string("ico") : icon.type));
  if (iconName.empty() || rawName.empty()) {
    Logger::Error(kTag + "No free name for the icon file!");
    return kIconNotWritten;
  }
  const std::string finalPath = iconFolder + "/" + iconName;
  const std::string rawPath = tempFolder + "/" + rawName;
  Logger::Internal(kTag + "Final output icon file path: " + finalPath);
  Logger::Internal(kTag + "Temp icon file path: " + rawPath);

  // The raw image stays the daemon's; the icon is the request's user's.
  const std::string& written = isIcon ? finalPath : rawPath;
  const platform::Error writeError =
      isIcon ? WriteRequestFile(written, icon.bytes, owner) : platform::ReplacePrivateFile(written, icon.bytes);
  if (const platform::Error error = writeError) {
    Logger::Error(kTag + "Cannot write image binary here: " + Quoted(written) + " (" + platform::ErrorText(error) + ")");
    return kIconNotWritten;
  }
  if (isIcon) {
    iconPath = finalPath;
    Logger::Internal(kTag + "'x-icon' standard type detected! nothing to do.");
    return 0;
  }

  Logger::Internal(kTag + "'" + icon.type + "' non-standard type detected! trying to convert it to window icon format...");
  // Stays false on every failing path below. Those paths fall through instead of returning, so
  // that the removal of the raw image is reached.
  bool saved = false;
  platform::Image image;
  std::string error;
  // The bytes just written are the raw image; they are decoded from memory.
  if (!platform::DecodeImage(icon.bytes, kMaxIconSourcePixels, image, error)) {
    Logger::Error(kTag + "Cannot convert image to ico! (" + error + ")");
  } else {
    int width = 0, height = 0;
    FitIconSize(image.width, image.height, width, height);
    bool sized = true;
    if (width != image.width || height != image.height) {
      platform::Image scaled;
      sized = platform::ScaleImage(image, width, height, scaled);
      if (sized) {
        Logger::Internal(kTag + "Resized the image from [" + std::to_string(image.width) + "/" +
                         std::to_string(image.height) + "] to [" + std::to_string(width) + "/" +
                         std::to_string(height) + "]");
        // Moved only after the log line, which still needs the source's size.
        image = std::move(scaled);
      } else {
        Logger::Error(kTag + "Failed to resize the image from [" + std::to_string(image.width) + "/" +
                      std::to_string(image.height) + "] to [" + std::to_string(width) + "/" + std::to_string(height) +
                      "]!");
      }
    }
    if (sized) {
      Logger::Internal(kTag + "Successfully converted image [" + icon.type + "] to ico! Now saving it...");
      saved = SaveIcon(finalPath, image, owner);
      if (saved) {
        iconPath = finalPath;
      } else {
        Logger::Error(kTag + "Cannot write icon file: " + Quoted(finalPath));
      }
    }
  }
  // Reached after success and failure alike, so a file that could not be decoded is removed too.
  if (!Config::IsActivated(Config::KEEP_ICON_RAW_IMAGE)) platform::RemoveFile(rawPath);
  // A failed SaveIcon also ends as 138; 140 comes from the earlier steps alone.
  return saved ? 0 : kIconUnusable;
}

int ChooseShortcutIcon(const std::string& iconRelPath, const std::string& osdsRoot, const std::string& targetPath,
                       const std::string& executablePath, const std::string& logTag, std::string& iconPath,
                       int& iconIndex, const platform::UserAccount* owner) {
  std::string icon;
  int index = 0;
  std::size_t separator = 0;
  if (iconRelPath.empty()) {
    icon = executablePath;
    Logger::Info(logTag + "No Icon relative path was given. Automatically using the one for the targeted exe: " +
                 Quoted(executablePath));
  } else if (IsEncodedIcon(iconRelPath, separator)) {
    // Codes 138, 139 and 140 all become 138 for the caller; the log keeps the difference.
    if (ProcessEncodedIcon(icon, iconRelPath, separator, owner) != 0) {
      Logger::Error(logTag + "Failed to decode icon behind the data: " + Bounded(iconRelPath));
      return kIconUnusable;
    }
  } else if (const auto relative = RequestRelativePath(iconRelPath)) {
    // The length test comes first, since size() - 4 would wrap for a shorter name. The match is
    // case sensitive: "app.ICO" is looked up as "app.ICO.ico".
    const bool hasExtension = relative->size() >= 4 && relative->compare(relative->size() - 4, 4, ".ico") == 0;
    const std::string name = hasExtension ? *relative : *relative + ".ico";
    // The first hit wins. A comma is still part of the name here, so "app.exe,2" is tried as
    // "app.exe,2.ico".
    for (const char* folder : {"resources/AppDescription/AllIcons/", "resources/AppDescription/"}) {
      const std::string candidate = osdsRoot + "/" + folder + name;
      if (ToolBox::File::IsExisting(candidate)) {
        Logger::Debug(logTag + candidate + " found!");
        icon = candidate;
        Logger::Debug(logTag + "The icon found in the default folder: " + Quoted(icon));
        break;
      }
      Logger::Debug(logTag + candidate + " not found!");
    }
    if (icon.empty()) {
      Logger::Debug(logTag + "The file wasn't found as '.ico' file! Trying to determine if it's a relative path...");
      const std::size_t comma = iconRelPath.find(',');
      if (comma != std::string::npos) {
        const std::string indexText = iconRelPath.substr(comma + 1);
        try {
          // std::stoi skips leading blanks and stops at the first character that is no digit: "
          // 7x" gives 7. "x" and 99999999999 throw; the index is then 0 and the search goes on.
          index = std::stoi(indexText);
        } catch (const std::exception& exception) {
          Logger::Error(logTag + "Failed to convert icon index str [" + Bounded(indexText) +
                        "] because an exception has been raised: (" + exception.what() + ")");
          index = 0;
        }
      }
      // The part before the comma is checked again, because cutting can change the verdict: "..,1"
      // is a harmless segment as a whole, but its path part is "..". Without a comma, substr takes
      // the whole value.
      if (const auto pathPart = RequestRelativePath(iconRelPath.substr(0, comma))) {
        const std::string candidate = targetPath + "/" + *pathPart;
        if (ToolBox::File::IsExisting(candidate)) {
          icon = candidate;
        } else {
          Logger::Debug(logTag + "File not found: " + candidate);
        }
      }
    }
  } else {
    Logger::Error(logTag + "The icon path [" + Bounded(iconRelPath) +
                  "] is refused: it must be relative and stay inside the installation.");
  }

  // A refused path and one that was not found both arrive here with `icon` empty.
  if (icon.empty()) {
    Logger::Error(logTag + "No valid Icon path was found with the given parameters!");
    return kIconUnusable;
  }
  // The existence checks above let a folder through, so this test is what demands a regular file.
  // It also covers the executable's path, which was taken unchecked.
  if (!ToolBox::File::IsFile(icon)) {
    Logger::Error(logTag + "The resolved path " + Quoted(icon) + " does not exist!");
    return kIconUnusable;
  }
  Logger::Info(logTag + "This file exists: " + Quoted(icon) + ". Take it as the icon file for the shortcut.");
  iconPath = icon;
  iconIndex = index;
  return 0;
}

}  // namespace FunctionalCore
