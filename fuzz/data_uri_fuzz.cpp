// Feeds arbitrary bytes to the decoding of embedded icons: the lenient Base64,
// the split of a data URI into type and payload with its checks, and the
// image-header readers that decide what may be decoded. The input is used as
// a data URI, as the payload of one, and as image bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/functions/shortcut_icon.h"
#include "platform/image.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckHeader(const std::string& bytes) {
  platform::ImageFormat format;
  int width = 0, height = 0;
  if (platform::ReadImageHeader(bytes, format, width, height)) {
    Check(format != platform::ImageFormat::kUnknown && width > 0 && height > 0);
  } else {
    Check(format == platform::ImageFormat::kUnknown);
  }
}

void CheckDataUri(const std::string& text) {
  std::size_t separator = 0;
  if (!FunctionalCore::IsEncodedIcon(text, separator)) return;
  Check(separator >= 11 && separator + 8 <= text.size());
  FunctionalCore::EncodedIcon icon;
  const int code = FunctionalCore::DecodeEncodedIcon(text, separator, icon, false);
  Check(code == 0 || code == 138 || code == 139);
  if (code != 0) return;
  Check(icon.type == "png" || icon.type == "jpeg" || icon.type == "gif" || icon.type == "bmp" ||
        icon.type == "x-icon");
  const std::size_t payload = text.size() - separator - 8;
  Check(icon.bytes.size() <= payload / 4 * 3 + 2);
  CheckHeader(icon.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string bytes = FunctionalCore::DecodeBase64(text);
  Check(bytes.size() <= size / 4 * 3 + 2);
  CheckDataUri(text);
  CheckDataUri("data:image/png;base64," + text);
  CheckHeader(text);
  return 0;
}
