// The icon of a desktop shortcut to an installed product's application.
//
// A web page names the icon in "iconRelPath" in one of three ways: not at all
// (the executable's own icon), as the name or relative path of an icon in the
// installation (optionally followed by "," and an icon index), or as the
// image itself in a data URI: "data:image/" + type + ";base64," + payload.
// An embedded image is decoded (lenient Base64), and when it is not already
// an icon ("x-icon") it is decoded as PNG, JPEG, GIF or BMP, scaled to fit
// 256 × 256 and written as a one-image icon file in the ICON folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/image.h"
#include "platform/user.h"

namespace FunctionalCore {

// Result codes.
inline constexpr int kIconUnusable = 138;
inline constexpr int kIconEmptyData = 139;
inline constexpr int kIconNotWritten = 140;

// Limits for embedded icons, checked before anything is decoded: the whole
// data URI, and the pixels an image's header may declare.
inline constexpr std::size_t kMaxEncodedIconBytes = 8u << 20;
inline constexpr std::uint64_t kMaxIconSourcePixels = 4096u * 4096u;
// An icon image has at most this many pixels per side.
inline constexpr int kMaxIconSide = 256;

// The parts of a data URI.
struct EncodedIcon {
  std::string type;   // "png", "jpeg", "gif", "bmp" or "x-icon"
  std::string bytes;  // the decoded payload
};

// Base64 (RFC 4648) without validation, as the platform's pages send it:
// "+", "-" and "." stand for 62, "/", "_" and "," for 63, every other
// character (padding and blanks included) for 0, and no character is ever
// skipped. Groups of four give three bytes; a last group (the text's length
// is not a multiple of 4, or it ends with "=") gives one byte from its first
// two characters and a second one when its third character exists and is
// not "="; a last group of one character gives one byte from it and a zero.
std::string DecodeBase64(std::string_view text);

// Whether `value` is a data URI of an image: it begins with "data:image/"
// and holds ";base64,"; `separator` is then the position of the first
// ";base64,".
bool IsEncodedIcon(const std::string& value, std::size_t& separator);

// Splits and decodes a data URI whose first ";base64," is at `separator`:
//   0   `icon` holds the type and the decoded bytes;
//   139 nothing follows ";base64,";
//   138 the data URI is larger than kMaxEncodedIconBytes, or the type is not
//       one of "png", "jpeg", "gif", "bmp", "x-icon" (the type becomes part
//       of a file name).
// Writes nothing; logs only when `log` is set.
int DecodeEncodedIcon(const std::string& data, std::size_t separator, EncodedIcon& icon, bool log = true);

// The size an image of width × height gets in an icon: unchanged when both
// sides are at most 256; otherwise scaled so that the larger side is 256, the
// other one rounded to the nearest pixel (at least 1).
void FitIconSize(int width, int height, int& newWidth, int& newHeight);

// The bytes of an icon file holding the image (1 to 256 pixels per side):
// a 6-byte header (0, type 1, one image), a 16-byte entry (width and height
// with 256 written as 0, no palette, 1 plane, 32 bits, the image's byte count
// and offset 22), a 40-byte bitmap header (height doubled for the mask, no
// compression), the colour rows as blue, green, red, alpha, then the mask
// rows (1 bit per pixel, set where the pixel is fully transparent, each row
// as wide as a 16-bit-aligned bitmap row), rows from the bottom up, each
// padded with zero bytes to a multiple of 4. Empty for a size out of range.
std::string BuildIconFile(const platform::Image& image);

// Writes BuildIconFile(image) to `path`, replacing any earlier file in one
// step, as a file only `owner` may read (see request_files.h; without one,
// the daemon's account). False, with an error line, when the image cannot be
// an icon or the file cannot be written.
bool SaveIcon(const std::string& path, const platform::Image& image, const platform::UserAccount* owner = nullptr);

// Turns an embedded icon into an icon file in the ICON folder
// ("custom_icon_" + timestamp + ".ico", see timestamped_name.h), the raw
// image passing through the TEMP folder ("image_" + timestamp + "." + type,
// the daemon's alone; kept only with the option KEEP_ICON_RAW_IMAGE). An
// "x-icon" payload is written unchanged as the icon file. The icon file is
// readable by `owner` alone, the request's user (see request_files.h). The
// ICON folder is pruned first: at most 100 icons, none older than 30 days.
// The image is decoded by platform::DecodeImage: only when it is whole and
// bounded in work, and a few at a time. Answers 0 with
// `iconPath` set to the icon file, or 138 (the image cannot be used), 139 or
// 140 (the payload cannot be written); see DecodeEncodedIcon for 138 and 139.
int ProcessEncodedIcon(std::string& iconPath, const std::string& data, std::size_t separator,
                       const platform::UserAccount* owner = nullptr);

// Chooses the shortcut's icon from "iconRelPath", for the installation at
// `targetPath` whose osds root is `osdsRoot`, whose application is
// `executablePath`; the log lines begin with `logTag` (the launch worker's
// tag). In order:
//   1. empty: the executable itself, index 0;
//   2. a data URI: ProcessEncodedIcon (the icon file `owner`'s), index 0;
//   3. the value (with ".ico" appended unless it ends with it) in
//      osdsRoot/resources/AppDescription/AllIcons/, then in
//      osdsRoot/resources/AppDescription/, index 0;
//   4. the value up to its first "," relative to targetPath, the decimal
//      number after the "," (0 when none can be read) as index.
// Relative paths are read with "\" or "/" between segments; one that is
// absolute or has a ".." segment is refused. Answers 0 with `iconPath` (an
// existing regular file) and `iconIndex` set, or 138.
int ChooseShortcutIcon(const std::string& iconRelPath, const std::string& osdsRoot, const std::string& targetPath,
                       const std::string& executablePath, const std::string& logTag, std::string& iconPath,
                       int& iconIndex, const platform::UserAccount* owner = nullptr);

}  // namespace FunctionalCore
