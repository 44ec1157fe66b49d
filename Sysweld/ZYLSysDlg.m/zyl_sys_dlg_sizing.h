// The legacy login panel's window size and place: the client size it takes
// from the loaded page, the window placed on its monitor's work area, and
// the delay before a placed window shows.
//
// Sizes are in pixels at 96 DPI, scaled to the window's DPI (MulDiv) where
// said so. Everything here is a function of numbers; the panel reads the
// environment once (ZYLSysDlgSizeSettingsOnce) and its window and monitor
// through the browser host.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/browser_host.h"

// The size settings of the environment.
struct ZYLSysDlgSizeSettings {
  // ZYLSysDlgWidth and ZYLSysDlgHeight both set to sizes: the client size,
  // unscaled and without borders.
  bool pairSet = false;
  int width = 0;
  int height = 0;
  // ZYLSysDlgAutoSize set: the size follows the page's measured element.
  bool autoSize = false;
  // ZYLSysDlgBorderWidth and ZYLSysDlgBorderHeight; -1 when unset or not a
  // size (the default, 30 scaled, applies).
  int borderWidth = -1;
  int borderHeight = -1;
};

// The settings as the environment holds them now.
ZYLSysDlgSizeSettings ZYLSysDlgReadSizeSettings();
// The settings read at the first call of the process.
const ZYLSysDlgSizeSettings& ZYLSysDlgSizeSettingsOnce();

// A size setting: decimal digits only, 1 to kZYLSysDlgMaxSize; -1 otherwise.
inline constexpr int kZYLSysDlgMaxSize = 100000;
int ZYLSysDlgSizeValue(std::string_view text);

// The page's measured element (the first of "main-content", "panelouter",
// "OuterFrame", "divLogin" that exists, else the body) and its scroll sizes.
struct ZYLSysDlgPageMeasure {
  bool measured = false;
  int scrollWidth = 0;
  int scrollHeight = 0;
};
// The script that measures it, for the page's top frame: its value is the
// array [scrollWidth, scrollHeight] (the browser host's JSON result
// "[150,320]").
extern const char* const kZYLSysDlgMeasureScript;
// The script's answer read back: false (nothing measured) unless it is an
// array of two integers from 0 to kZYLSysDlgMaxSize, at most 256 bytes.
bool ZYLSysDlgReadMeasure(std::string_view answer, ZYLSysDlgPageMeasure* measure);

// The client size for a loaded page, and what the panel traces of it.
struct ZYLSysDlgPageSize {
  int width = 0;
  int height = 0;
  int scalePercent = 100;  // 100 scaled
  int borderWidth = 0;
  int borderHeight = 0;
};
// The pair when set; else with auto-size the measured sizes scaled when they
// exceed 200 scaled, otherwise 665 scaled, each plus its border (the
// setting, else 30 scaled); else 619 × 665 unscaled.
ZYLSysDlgPageSize ZYLSysDlgSizeForPage(const ZYLSysDlgSizeSettings& settings, unsigned dpi,
                                       const ZYLSysDlgPageMeasure& measure);

// The size the window starts with, and takes again when the hide guard's
// timer shows it: 619 × 665 scaled.
ZYLSysDlgPageSize ZYLSysDlgStartSize(unsigned dpi);

// The window's place for a client size. The frame (window size less client
// size) is added, unless both client sizes are -1, which keep the window's
// current size; the size is cut to the work area and the window centred in
// it.
platform::BrowserRect ZYLSysDlgPlaceWindow(int clientWidth, int clientHeight, int frameWidth, int frameHeight,
                                           const platform::BrowserRect& current,
                                           const platform::BrowserRect& workArea);

// Keep-above: the window's extended style or the kept one (0xFFFFFFFF: none
// kept) holds WS_EX_TOPMOST.
inline constexpr std::uint32_t kZYLSysDlgNoStyle = 0xFFFFFFFFu;
inline constexpr std::uint32_t kZYLSysDlgTopmost = 0x00000008u;
bool ZYLSysDlgKeepAbove(std::uint32_t windowExStyle, std::uint32_t keptExStyle);

// The delay before a placed window shows, from ZYLSysDlgShowDelayInMillis:
// a decimal number of milliseconds; unset, 0 or not a number gives 200; more
// than kZYLSysDlgMaxShowDelay gives that.
inline constexpr unsigned kZYLSysDlgDefaultShowDelay = 200;
inline constexpr unsigned kZYLSysDlgMaxShowDelay = 60000;
unsigned ZYLSysDlgShowDelay(const char* value);
// The delay read at the first call of the process.
unsigned ZYLSysDlgShowDelayOnce();
