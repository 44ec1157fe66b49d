// Feeds arbitrary bytes to what the legacy login panel reads from a page:
// the icon file reader and the image decode after it, the answer of its
// icon-links script and its address helpers (the start-URL test and the
// icon reference table, on the input cut in three).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_url.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ZYLSysDlgIcoImage ico;
  std::string error;
  if (ZYLSysDlgReadIco(input, &ico, &error)) {
    Check(!ico.data.empty());
    Check(ico.alpha.empty() || ico.alpha.size() == static_cast<std::size_t>(ico.width) * ico.height);
    platform::Image image;
    if (platform::DecodeImage(ico.data, kZYLSysDlgIconMaxPixels, image, error)) {
      Check(image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4);
    }
  }
  std::string icon;
  std::string base;
  if (ZYLSysDlgReadIconLinks(input, &icon, &base)) Check(icon.size() <= 4096 && base.size() <= 4096);
  const std::size_t third = size / 3;
  const std::string a = input.substr(0, third);
  const std::string b = input.substr(third, third);
  const std::string c = input.substr(2 * third);
  Check(ZYLSysDlgSameUrl(a, b) == ZYLSysDlgSameUrl(b, a));
  Check(ZYLSysDlgSameUrl(a, a));
  const std::string url = ZYLSysDlgIconUrl(a, b, c);
  Check(url.size() <= a.size() + b.size() + c.size() + 1);
  ZYLSysDlgMayFetchIcon(input);
  return 0;
}
