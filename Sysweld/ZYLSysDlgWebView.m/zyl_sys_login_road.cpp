// The road of a login window's top-frame load (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_login_road.h"

void ZYLSysLoginRoad::Follow(const platform::BrowserNavigation& navigation, const OfLogin& ofLogin) {
  if (!navigation.mainFrame) return;
  if (navigation.redirect) {
    // The answer that redirected: one hop more of the road.
    foreign_ = foreign_ || navigation.from.empty() || !ofLogin(navigation.from);
    return;
  }
  if (navigation.started) {
    // A load the page started begins here (its later notices carry its
    // address and change nothing): its road starts at that page.
    if (navigation.uri.empty()) foreign_ = navigation.from.empty() || !ofLogin(navigation.from);
    return;
  }
  // The host's own navigation (or a page's to the address it shows).
  foreign_ = false;
}
