// The legacy panel's sizing and placement (see the header).
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_sizing.h"

#include <algorithm>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dpi.h"

namespace {

constexpr int kStartWidth = 619;
constexpr int kStartHeight = 665;
// Stands in for either side, width as well as height, when that side's measurement is not above
// the threshold.
constexpr int kAutoFallback = 665;
constexpr int kAutoThreshold = 200;
constexpr int kDefaultBorder = 30;
constexpr std::size_t kMaxMeasureAnswer = 256;

// The value of a set variable ("" when unset).
std::string EnvText(std::string_view name) {
  std::string value;
  return QALGetEnvU(name, &value) ? value : std::string();
}

// The decimal digits of `text` as a number, capped at `cap` (at most
// 10^17); -1 when it is empty or holds anything else.
long long Digits(std::string_view text, long long cap) {
  // Unset variables arrive here as empty text through EnvText, so they end up as -1 like malformed
  // ones.
  if (text.empty()) return -1;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    // Capping at each step keeps the product from overflowing however many digits follow, while
    // the loop still reads to the end, so a late stray character gives -1.
    value = std::min(value * 10 + (c - '0'), cap);
  }
  return value;
}

}  // namespace

// The "| 0" turns each size into an integer, the only kind of number ZYLSysDlgReadMeasure accepts.
// A page without a body answers [0,0], which counts as measured but is never above the threshold.
const char* const kZYLSysDlgMeasureScript =
    "(function () {"
    " var ids = [\"main-content\", \"panelouter\", \"OuterFrame\", \"divLogin\"];"
    " var element = null;"
    " for (var i = 0; i < ids.length && element === null; i++) element = document.getElementById(ids[i]);"
    " if (element === null) element = document.body;"
    " if (element === null) return [0, 0];"
    " return [element.scrollWidth | 0, element.scrollHeight | 0];"
    "})()";

int ZYLSysDlgSizeValue(std::string_view text) {
  // The cap lies one above the limit so that an oversized number stays distinguishable: "100001"
  // and anything larger become 100001 and are refused, while "100000" passes.
  const long long value = Digits(text, kZYLSysDlgMaxSize + 1);
  return value >= 1 && value <= kZYLSysDlgMaxSize ? static_cast<int>(value) : -1;
}

ZYLSysDlgSizeSettings ZYLSysDlgReadSizeSettings() {
  ZYLSysDlgSizeSettings settings;
  // One variable alone leaves both sizes at 0 and the pair unset. With "abc" and "500" the width
  // becomes -1, so pairSet is false as well.
  if (QALGetEnvU("ZYLSysDlgWidth") && QALGetEnvU("ZYLSysDlgHeight")) {
    settings.width = ZYLSysDlgSizeValue(EnvText("ZYLSysDlgWidth"));
    settings.height = ZYLSysDlgSizeValue(EnvText("ZYLSysDlgHeight"));
    settings.pairSet = settings.width > 0 && settings.height > 0;
  }
  // Only the presence of this variable counts; its text is not read.
  settings.autoSize = QALGetEnvU("ZYLSysDlgAutoSize");
  settings.borderWidth = ZYLSysDlgSizeValue(EnvText("ZYLSysDlgBorderWidth"));
  settings.borderHeight = ZYLSysDlgSizeValue(EnvText("ZYLSysDlgBorderHeight"));
  return settings;
}

const ZYLSysDlgSizeSettings& ZYLSysDlgSizeSettingsOnce() {
  // Initialised on the first call and kept for the process, so later changes to the environment
  // have no effect here.
  static const ZYLSysDlgSizeSettings settings = ZYLSysDlgReadSizeSettings();
  return settings;
}

bool ZYLSysDlgReadMeasure(std::string_view answer, ZYLSysDlgPageMeasure* measure) {
  *measure = ZYLSysDlgPageMeasure();
  // The length is tested before parsing, so an overlong answer costs no parsing work.
  if (answer.size() > kMaxMeasureAnswer) return false;
  ZYLSysJSON document;
  document.SetMaxTextSize(kMaxMeasureAnswer);
  ZYLSysJSONValue value;
  if (document.Parse(value, answer) < 0 || value.GetKind() != ZYLSysJSONKind::kArray) return false;
  const ZYLSysJSONArray& sizes = value.GetArray();
  if (sizes.Size() != 2) return false;
  // Both entries are checked before either is stored, so a bad second entry leaves the measure in
  // its cleared state. The kind comes first, which rules out 1.5 and "1" before GetInteger is
  // used.
  for (std::size_t i = 0; i < 2; ++i) {
    const ZYLSysJSONValue& size = sizes.At(i);
    if (size.GetKind() != ZYLSysJSONKind::kInteger || size.GetInteger() < 0 ||
        size.GetInteger() > kZYLSysDlgMaxSize) {
      return false;
    }
  }
  measure->measured = true;
  measure->scrollWidth = static_cast<int>(sizes.At(0).GetInteger());
  measure->scrollHeight = static_cast<int>(sizes.At(1).GetInteger());
  return true;
}

ZYLSysDlgPageSize ZYLSysDlgSizeForPage(const ZYLSysDlgSizeSettings& settings, unsigned dpi,
                                       const ZYLSysDlgPageMeasure& measure) {
  ZYLSysDlgPageSize size;
  size.scalePercent = ZYLSysScaleForDpi(100, dpi);
  size.borderWidth = ZYLSysScaleForDpi(kDefaultBorder, dpi);
  size.borderHeight = size.borderWidth;
  // The pair wins over auto-size. The borders set above stay in the result but are not added to
  // the size.
  if (settings.pairSet) {
    size.width = settings.width;
    size.height = settings.height;
    return size;
  }
  if (settings.autoSize) {
    // Threshold and measurement are both scaled before they are compared, and each side is decided
    // separately. At 144 DPI a 400 x 100 element gives 600 > 300, so 600 + 45 = 645 wide, but 150
    // is not above 300, so 998 + 45 = 1043 high.
    const int threshold = ZYLSysScaleForDpi(kAutoThreshold, dpi);
    const int fallback = ZYLSysScaleForDpi(kAutoFallback, dpi);
    const int width = measure.measured ? ZYLSysScaleForDpi(measure.scrollWidth, dpi) : 0;
    const int height = measure.measured ? ZYLSysScaleForDpi(measure.scrollHeight, dpi) : 0;
    // A border from the environment is used as given, without scaling: 7 stays 7 at 144 DPI.
    if (settings.borderWidth > 0) size.borderWidth = settings.borderWidth;
    if (settings.borderHeight > 0) size.borderHeight = settings.borderHeight;
    size.width = (width > threshold ? width : fallback) + size.borderWidth;
    size.height = (height > threshold ? height : fallback) + size.borderHeight;
    return size;
  }
  size.width = kStartWidth;
  size.height = kStartHeight;
  return size;
}

ZYLSysDlgPageSize ZYLSysDlgStartSize(unsigned dpi) {
  ZYLSysDlgPageSize size;
  size.scalePercent = ZYLSysScaleForDpi(100, dpi);
  size.width = ZYLSysScaleForDpi(kStartWidth, dpi);
  size.height = ZYLSysScaleForDpi(kStartHeight, dpi);
  return size;
}

platform::BrowserRect ZYLSysDlgPlaceWindow(int clientWidth, int clientHeight, int frameWidth, int frameHeight,
                                           const platform::BrowserRect& current,
                                           const platform::BrowserRect& workArea) {
  int width = current.width;
  int height = current.height;
  // Only -1 for both sides keeps the current size; a single -1 goes into the sum as a number.
  if (clientWidth != -1 || clientHeight != -1) {
    width = clientWidth + std::max(frameWidth, 0);
    height = clientHeight + std::max(frameHeight, 0);
  }
  // The upper bound is raised to at least 1 because std::clamp needs its bounds in order, even for
  // an empty work area.
  width = std::clamp(width, 1, std::max(workArea.width, 1));
  height = std::clamp(height, 1, std::max(workArea.height, 1));
  platform::BrowserRect placed;
  placed.width = width;
  placed.height = height;
  placed.x = workArea.x + (workArea.width - width) / 2;
  placed.y = workArea.y + (workArea.height - height) / 2;
  return placed;
}

bool ZYLSysDlgKeepAbove(std::uint32_t windowExStyle, std::uint32_t keptExStyle) {
  // kZYLSysDlgNoStyle has every bit set, the topmost bit included, so it must be ruled out before
  // the kept style is tested.
  return (windowExStyle & kZYLSysDlgTopmost) != 0 ||
         (keptExStyle != kZYLSysDlgNoStyle && (keptExStyle & kZYLSysDlgTopmost) != 0);
}

unsigned ZYLSysDlgShowDelay(const char* value) {
  if (value == nullptr) return kZYLSysDlgDefaultShowDelay;
  // Here the cap is the limit itself, so "60001" becomes 60000 instead of being refused as an
  // oversized window size is.
  const long long delay = Digits(value, kZYLSysDlgMaxShowDelay);
  return delay <= 0 ? kZYLSysDlgDefaultShowDelay : static_cast<unsigned>(delay);
}

unsigned ZYLSysDlgShowDelayOnce() {
  static const unsigned delay = [] {
    std::string value;
    return QALGetEnvU("ZYLSysDlgShowDelayInMillis", &value) ? ZYLSysDlgShowDelay(value.c_str())
                                                             : kZYLSysDlgDefaultShowDelay;
  }();
  return delay;
}
