// The legacy login panel's window icon from the page's "shortcut icon" link.
//
// The panel finds the link and the page's base with kZYLSysDlgIconLinksScript,
// makes the icon's address with ZYLSysDlgIconUrl, downloads it on a worker
// (ZYLSysDlgDownloadIconToFile) and, back on its UI thread, loads the file
// (ZYLSysDlgLoadIcon) and sets the image as the window's small icon.
//
// The download only follows http and https addresses, reads at most
// kZYLSysDlgIconMaxBytes of the body, and writes it into a new private file
// (0600, created exclusively, random name) in the folder QALTemp names;
// loading removes that file whatever happens. The image is decoded by the
// image layer, which refuses more than kZYLSysDlgIconMaxPixels pixels before
// decoding; then every white pixel becomes transparent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "platform/image.h"

inline constexpr std::size_t kZYLSysDlgIconMaxBytes = 1u << 20;
inline constexpr std::uint64_t kZYLSysDlgIconMaxPixels = 1024u * 1024u;
// A body longer than kZYLSysDlgIconMaxBytes (ERROR_FILE_TOO_LARGE).
inline constexpr ZYLSysResult kZYLSysDlgIconTooLarge = static_cast<ZYLSysResult>(0x800700DFu);

// The icon is looked for when the current navigation URL is longer than 8
// characters and has a "/" from its ninth character on.
bool ZYLSysDlgMayFetchIcon(std::string_view navigationUrl);

// The script, for the page's top frame, whose value is the object
// {icon: <"href" attribute of the first link whose "rel" is exactly
// "shortcut icon">, base: <"href" of the first base element that has a
// non-empty one>}, each a string or null (the browser host's JSON result).
extern const char* const kZYLSysDlgIconLinksScript;
// The script's answer read back (at most 16 KiB, each address at most
// 4096 bytes); false when it is not such an object. A member that is null
// gives "".
bool ZYLSysDlgReadIconLinks(std::string_view answer, std::string* icon, std::string* base);

// The icon's address from the link's reference, the page's base (the base
// element's address, else the navigation URL) and the navigation URL:
//   "http…" or "https…" scheme      the reference as it is;
//   "."…                            the navigation URL up to its last "/", then the reference;
//   "//"…                           the base's scheme, ":" and the reference;
//   "/"…                            the base's scheme and host, then the reference;
//   anything else                   the reference as it is (not downloaded unless http(s)).
std::string ZYLSysDlgIconUrl(std::string_view reference, std::string_view base, std::string_view navigationUrl);

// What the download hands back to the panel's thread.
struct ZYLSysDlgIconFile {
  std::string path;  // empty when nothing was written
  ZYLSysResult result = E_FAIL;
  int width = 0;
  int height = 0;
};
// GETs the icon with QALHttpClient and, when the answer is 200 with a body
// of at most kZYLSysDlgIconMaxBytes and QALTemp names a folder, writes it to
// a new private file there. Results: the request's failure, E_INVALIDARG for
// an address that is not http(s) (no request), E_FAIL for another status or
// no body, kZYLSysDlgIconTooLarge (nothing written), or the file's failure.
// `width` and `height` are handed back as they came.
ZYLSysDlgIconFile ZYLSysDlgDownloadIconToFile(const std::string& url, int width, int height);

// An icon file (ICO) as the image layer can decode it: the largest of its
// images (ties: the most bits per pixel), as its own PNG data, or, for a
// bitmap image, as BMP data of its colour part and the opacity of each pixel
// (rows from the top): 0 where its mask says transparent, else the pixel's
// own alpha in a 32-bit image that has any, else 255. Bitmap images
// are at most 256 x 256 pixels of 1, 4, 8, 24 or 32 bits, uncompressed.
// False, with a text for the trace, for anything else, an entry outside the
// data or a bitmap cut short.
struct ZYLSysDlgIcoImage {
  std::string data;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> alpha;  // empty for a PNG image
};
bool ZYLSysDlgIsIco(const std::string& data);
bool ZYLSysDlgReadIco(const std::string& data, ZYLSysDlgIcoImage* image, std::string* error);

// Loads an icon file written by the download (at most kZYLSysDlgIconMaxBytes,
// a regular file not reached through a link), removes it, decodes it (PNG,
// JPEG, GIF, BMP, or ICO as ZYLSysDlgReadIco reads it, its opacity applied) and
// makes its white pixels transparent. False, with a text for the trace, when
// any step fails.
bool ZYLSysDlgLoadIcon(const std::string& path, platform::Image* icon, std::string* error);

// Every pixel whose colour is white (0x00FFFFFF) becomes transparent black;
// every other pixel stays as it is.
void ZYLSysDlgWhiteToTransparent(platform::Image* image);
