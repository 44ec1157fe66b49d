// The legacy panel's window icon (see the header).
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon.h"

#include <algorithm>
#include <cstdlib>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_url.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"

namespace {

// Finds, downloads and decodes the icon of a web page. The script's answer goes through
// ZYLSysDlgReadIconLinks, ZYLSysDlgIconUrl makes an address of it, and ZYLSysDlgDownloadIconToFile
// stores the body in a private temporary file. ZYLSysDlgLoadIcon takes that file over, deletes it
// and decodes it. An icon container is first reduced to its best image: a PNG is passed on as it
// is, while a bitmap is rebuilt as BMP data with its transparency kept apart and put back after
// decoding.
constexpr unsigned kIconRequestFlags = 0x400000;
// Two links of the greatest length take 2 * 4096 = 8192 bytes, which leaves half for member names
// and JSON escapes.
constexpr std::size_t kMaxLinksAnswer = 16 * 1024;
constexpr std::size_t kMaxLinkLength = 4096;

bool IsHttp(std::string_view url) {
  const std::string scheme = ZYLSysDlgSchemeOf(url);
  return scheme == "http" || scheme == "https";
}

// A member of the links answer: a String (at most kMaxLinkLength) or null.
bool LinkMember(const ZYLSysJSONValue& object, const char* name, std::string* out) {
  const ZYLSysJSONValue& member = object.GetMember(name);
  out->clear();
  if (member.IsNull()) return true;
  if (member.GetKind() != ZYLSysJSONKind::kString || member.GetString().size() > kMaxLinkLength) return false;
  *out = member.GetString();
  return true;
}

// The body of the answer in pieces, stopping past `cap` bytes.
ZYLSysResult ReadBody(QALHttpClient& client, std::size_t cap, std::string* body) {
  for (int done = 0; done == 0;) {
    std::size_t length = 0;
    char* piece = nullptr;
    const ZYLSysResult result = client.DownloadEx(kQALHttpStepMode, &length, &piece, &done);
    // Appends at most cap + 1 bytes, enough to show that the cap is passed without keeping a huge
    // piece. With cap 10 and 8 bytes held, a piece of 100 adds 11, and 19 > 10 ends the download.
    if (piece != nullptr && length > 0 && body->size() <= cap) body->append(piece, std::min(length, cap + 1));
    // Freed before the result is looked at, so a failing step does not leak its piece.
    std::free(piece);
    if (result < 0) return result;
    if (body->size() > cap) return kZYLSysDlgIconTooLarge;
  }
  return S_OK;
}

// The casts to an unsigned byte stop a char of 0x80 or more from spreading its sign over the upper
// bits. Bytes 34 12 give 0x1234. Callers must have checked that at + 1 lies inside the data.
std::uint32_t Little16(const std::string& d, std::size_t at) {
  return static_cast<std::uint8_t>(d[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 1])) << 8;
}

std::uint32_t Little32(const std::string& d, std::size_t at) { return Little16(d, at) | Little16(d, at + 2) << 16; }

void PutLittle32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An icon file starts with 6 bytes (reserved, type, count), followed by a 16-byte entry for each
// image; 40 is the size of a BITMAPINFOHEADER.
constexpr std::size_t kIcoDirectory = 6;
constexpr std::size_t kIcoEntry = 16;
constexpr std::size_t kBitmapInfo = 40;
constexpr int kIcoMaxSide = 256;

// A bitmap entry (BITMAPINFOHEADER, palette, colour rows, mask rows) as BMP
// data with its mask.
bool ReadIcoBitmap(const std::string& entry, ZYLSysDlgIcoImage* image, std::string* error) {
  // The fixed offsets read here end at byte 35; ZYLSysDlgReadIco has already refused entries
  // shorter than 40 bytes.
  const std::uint32_t headerSize = Little32(entry, 0);
  const auto width = static_cast<std::int32_t>(Little32(entry, 4));
  const auto doubleHeight = static_cast<std::int32_t>(Little32(entry, 8));
  const std::uint32_t bits = Little16(entry, 14);
  const std::uint32_t compression = Little32(entry, 16);
  const std::uint32_t colours = Little32(entry, 32);
  if (headerSize < kBitmapInfo || headerSize > entry.size() || width < 1 || width > kIcoMaxSide ||
      doubleHeight < 2 || doubleHeight > 2 * kIcoMaxSide || doubleHeight % 2 != 0 || compression != 0 ||
      (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)) {
    *error = "an icon bitmap of an unsupported kind";
    return false;
  }
  // The stored height counts colour rows and mask rows together: a 32 x 32 icon says 64.
  const int height = doubleHeight / 2;
  // A colour count of 0 means the full palette, for instance 16 entries at 4 bits. The count comes
  // from the file and may be huge, hence the limit before it is used in sizes.
  const std::uint64_t paletteEntries = bits <= 8 ? (colours != 0 ? colours : 1u << bits) : 0;
  if (paletteEntries > 256) {
    *error = "an icon bitmap with a palette of more than 256 colours";
    return false;
  }
  const std::uint64_t palette = 4 * paletteEntries;
  // Rows are padded to whole 4-byte units. A width of 17 at 24 bits is 408 bits, so (408 + 31) /
  // 32 * 4 = 52 bytes; its mask row takes 4.
  const std::uint64_t colourRow = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  const std::uint64_t maskRow = (static_cast<std::uint64_t>(width) + 31) / 32 * 4;
  const std::uint64_t colourAt = headerSize + palette;
  const std::uint64_t maskAt = colourAt + colourRow * height;
  // A missing or incomplete mask is tolerated and ignored as a whole; incomplete colour rows are
  // an error.
  const bool hasMask = maskAt + maskRow * height <= entry.size();
  if (maskAt > entry.size()) {
    *error = "an icon bitmap cut short";
    return false;
  }
  std::string bmp = "BM";
  // The 14-byte file header holds the total size and the offset of the pixels. A 16 x 16 image at
  // 32 bits has no palette, so its pixels start at 54 and the total is 54 + 64 * 16 = 1078.
  PutLittle32(bmp, static_cast<std::uint32_t>(14 + kBitmapInfo + palette + colourRow * height));
  PutLittle32(bmp, 0);
  PutLittle32(bmp, static_cast<std::uint32_t>(14 + kBitmapInfo + palette));
  std::string info = entry.substr(0, kBitmapInfo);
  // A longer header is cut to its first 40 bytes, so its size field must say 40. The height
  // becomes that of the colour rows alone, or a decoder would expect mask rows that are not
  // copied.
  info[0] = static_cast<char>(kBitmapInfo);
  info[1] = info[2] = info[3] = 0;
  for (int i = 0; i < 4; ++i) info[8 + i] = static_cast<char>((static_cast<std::uint32_t>(height) >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) info[20 + i] = 0;  // image size: computed by the reader
  bmp += info;
  bmp.append(entry, headerSize, palette + colourRow * height);
  image->data = std::move(bmp);
  image->width = width;
  image->height = height;
  // The colour part's own alpha (32 bits; all 0 in an image that has none).
  image->alpha.assign(static_cast<std::size_t>(width) * height, 255);
  if (bits == 32) {
    bool any = false;
    for (int row = 0; row < height; ++row) {  // rows from the bottom
      for (int column = 0; column < width; ++column) {
        const auto value = static_cast<std::uint8_t>(entry[colourAt + colourRow * row + 4 * column + 3]);
        // The file's rows run from the bottom and alpha's from the top: at height 16, row 0 fills
        // alpha row 15.
        image->alpha[static_cast<std::size_t>(height - 1 - row) * width + column] = value;
        any = any || value != 0;
      }
    }
    // Without this, a 32-bit image that leaves its alpha bytes at 0 would be wholly invisible.
    if (!any) std::fill(image->alpha.begin(), image->alpha.end(), 255);
  }
  if (hasMask) {
    for (int row = 0; row < height; ++row) {
      const std::size_t line = maskAt + maskRow * row;
      for (int column = 0; column < width; ++column) {
        const auto byte = static_cast<std::uint8_t>(entry[line + column / 8]);
        // A set bit means transparent and overrides the alpha above. The highest bit is the
        // leftmost pixel: column 10 is bit 5 of byte 1.
        if ((byte >> (7 - column % 8)) & 1) image->alpha[static_cast<std::size_t>(height - 1 - row) * width + column] = 0;
      }
    }
  }
  return true;
}

}  // namespace

bool ZYLSysDlgIsIco(const std::string& data) {
  return data.size() >= kIcoDirectory && Little16(data, 0) == 0 && Little16(data, 2) == 1 && Little16(data, 4) > 0;
}

bool ZYLSysDlgReadIco(const std::string& data, ZYLSysDlgIcoImage* image, std::string* error) {
  *image = ZYLSysDlgIcoImage();
  if (!ZYLSysDlgIsIco(data)) {
    *error = "not an icon file";
    return false;
  }
  const std::uint32_t count = Little16(data, 4);
  // The count has 16 bits, so the sum cannot overflow; the check keeps the loop's reads inside the
  // data.
  if (kIcoDirectory + kIcoEntry * count > data.size()) {
    *error = "an icon directory cut short";
    return false;
  }
  std::size_t best = 0;
  std::uint64_t bestScore = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kIcoDirectory + kIcoEntry * i;
    const std::uint64_t side = static_cast<std::uint8_t>(data[at]) == 0 ? 256 : static_cast<std::uint8_t>(data[at]);
    const std::uint64_t other =
        static_cast<std::uint8_t>(data[at + 1]) == 0 ? 256 : static_cast<std::uint8_t>(data[at + 1]);
    // The area decides and the bit depth breaks ties, capped at 255 so that it cannot spill into
    // the area. 32 x 32 at 32 bits scores 1024 * 256 + 32 = 262176, 16 x 16 only 65568. Of equal
    // scores the first entry stays.
    const std::uint64_t score = (side * other) << 8 | std::min<std::uint32_t>(Little16(data, at + 6), 255);
    if (i == 0 || score > bestScore) {
      best = at;
      bestScore = score;
    }
  }
  const std::uint64_t size = Little32(data, best + 8);
  const std::uint64_t offset = Little32(data, best + 12);
  // Added in 64 bits: in 32 bits an offset of 0xFFFFFFF0 and a size of 0x20 would wrap to 0x10 and
  // pass.
  if (size < kBitmapInfo || offset + size > data.size()) {
    *error = "an icon image outside the file";
    return false;
  }
  const std::string entry = data.substr(offset, size);
  // A PNG carries its own alpha, so image->alpha stays empty, which tells ZYLSysDlgLoadIcon to
  // keep the decoded one.
  if (entry.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    image->data = entry;
    return true;
  }
  return ReadIcoBitmap(entry, image, error);
}

bool ZYLSysDlgMayFetchIcon(std::string_view navigationUrl) {
  return navigationUrl.size() > 8 && navigationUrl.find('/', 8) != std::string_view::npos;
}

// getAttribute returns the links as written in the page, not resolved, which is why
// ZYLSysDlgIconUrl exists. Only a rel of exactly "shortcut icon" counts, and the first one wins
// even without an href.
const char* const kZYLSysDlgIconLinksScript =
    "(function () {"
    " var icon = null, base = null;"
    " var links = document.getElementsByTagName(\"link\");"
    " for (var i = 0; i < links.length; i++) {"
    "  if (links[i].getAttribute(\"rel\") === \"shortcut icon\") { icon = links[i].getAttribute(\"href\"); break; }"
    " }"
    " var bases = document.getElementsByTagName(\"base\");"
    " for (var j = 0; j < bases.length; j++) {"
    "  var href = bases[j].getAttribute(\"href\");"
    "  if (href) { base = href; break; }"
    " }"
    " return {icon: icon, base: base};"
    "})()";

bool ZYLSysDlgReadIconLinks(std::string_view answer, std::string* icon, std::string* base) {
  icon->clear();
  base->clear();
  if (answer.size() > kMaxLinksAnswer) return false;
  ZYLSysJSON document;
  document.SetMaxTextSize(kMaxLinksAnswer);
  ZYLSysJSONValue value;
  if (document.Parse(value, answer) < 0 || value.GetKind() != ZYLSysJSONKind::kObject) return false;
  // Both members are read into locals first, so a bad base cannot leave an icon behind: on false
  // both outputs are empty.
  std::string readIcon;
  std::string readBase;
  if (!LinkMember(value, "icon", &readIcon) || !LinkMember(value, "base", &readBase)) return false;
  *icon = std::move(readIcon);
  *base = std::move(readBase);
  return true;
}

std::string ZYLSysDlgIconUrl(std::string_view reference, std::string_view base, std::string_view navigationUrl) {
  if (IsHttp(reference)) return std::string(reference);
  if (reference.substr(0, 1) == ".") {
    const std::size_t slash = navigationUrl.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : navigationUrl.substr(0, slash + 1);
    return std::string(folder) + std::string(reference);
  }
  const std::size_t schemeEnd = base.find("://");
  if (reference.substr(0, 2) == "//") {
    if (schemeEnd == std::string_view::npos) return std::string(reference);
    return std::string(base.substr(0, schemeEnd)) + ":" + std::string(reference);
  }
  if (reference.substr(0, 1) == "/") {
    if (schemeEnd == std::string_view::npos) return std::string(reference);
    // The search starts behind "://" so as not to stop at its slashes; a base without a path is
    // taken whole.
    const std::string_view origin = base.substr(0, base.find('/', schemeEnd + 3));
    return std::string(origin) + std::string(reference);
  }
  // A reference returned unchanged from here on has already failed IsHttp, so
  // ZYLSysDlgDownloadIconToFile answers it with E_INVALIDARG.
  return std::string(reference);
}

ZYLSysDlgIconFile ZYLSysDlgDownloadIconToFile(const std::string& url, int width, int height) {
  ZYLSysDlgIconFile file;
  file.width = width;
  file.height = height;
  if (!IsHttp(url)) {
    file.result = E_INVALIDARG;
    return file;
  }
  QALHttpClient client;
  int keepAlive = 0;
  file.result = client.Get(url.c_str(), kIconRequestFlags, &keepAlive);
  if (file.result < 0) return file;
  if (ZYLSysHttpStatusCode(client) != 200) {
    file.result = E_FAIL;
    return file;
  }
  std::string body;
  file.result = ReadBody(client, kZYLSysDlgIconMaxBytes, &body);
  if (file.result < 0) return file;
  if (body.empty()) {
    file.result = E_FAIL;
    return file;
  }
  std::string folder;
  // Without a folder the result remains that of the successful download while no path is set, so a
  // caller has to look at both.
  if (!QALGetEnvU("QALTemp", &folder) || folder.empty()) return file;
  platform::UniqueFd out;
  std::string path;
  if (platform::Error error = platform::CreatePrivateTemporaryFile(folder, "LoginDlgIcon-", out, path)) {
    file.result = ZYLSysResultFromWin32(error.code);
    return file;
  }
  if (platform::Error error = platform::WriteAll(out.Get(), body.data(), body.size())) {
    out.Reset();
    // A partly written file is removed; path is handed out only once the whole body is written.
    platform::RemoveFile(path);
    file.result = ZYLSysResultFromWin32(error.code);
    return file;
  }
  file.path = std::move(path);
  return file;
}

bool ZYLSysDlgLoadIcon(const std::string& path, platform::Image* icon, std::string* error) {
  std::string data;
  const platform::Error read = platform::ReadRegularFile(path, kZYLSysDlgIconMaxBytes, data);
  // Deleted before the read is judged, so the file is gone whatever follows and a path can be
  // loaded only once.
  platform::RemoveFile(path);
  if (read) {
    *error = "the icon file cannot be read (" + std::to_string(read.code) + ")";
    return false;
  }
  ZYLSysDlgIcoImage ico;
  if (ZYLSysDlgIsIco(data)) {
    if (!ZYLSysDlgReadIco(data, &ico, error)) return false;
    data = std::move(ico.data);
  }
  platform::Image image;
  if (!platform::DecodeImage(data, kZYLSysDlgIconMaxPixels, image, *error)) return false;
  if (!ico.alpha.empty()) {
    // The loop below indexes the decoded pixels by alpha's size, so differing dimensions would
    // reach wrong pixels or run past the end.
    if (image.width != ico.width || image.height != ico.height) {
      *error = "an icon bitmap of another size than its header";
      return false;
    }
    for (std::size_t pixel = 0; pixel < ico.alpha.size(); ++pixel) {
      if (ico.alpha[pixel] == 0) {
        // Clears the colour along with the alpha, so that nothing of a masked pixel remains.
        std::fill_n(&image.rgba[pixel * 4], 4, 0);
      } else {
        image.rgba[pixel * 4 + 3] = ico.alpha[pixel];
      }
    }
  }
  ZYLSysDlgWhiteToTransparent(&image);
  *icon = std::move(image);
  return true;
}

// Only pure white is cleared, whatever its alpha; a pixel of 0xFE 0xFF 0xFF stays. The i + 3 bound
// leaves an incomplete last pixel alone.
void ZYLSysDlgWhiteToTransparent(platform::Image* image) {
  for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
    std::uint8_t* pixel = &image->rgba[i];
    if (pixel[0] == 0xFF && pixel[1] == 0xFF && pixel[2] == 0xFF) {
      pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
    }
  }
}
