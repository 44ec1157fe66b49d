// The road of the top frame's load in a login window: the page that started
// it and every address whose answer redirected it. A load ends a login only
// when its whole road is of the login (its own origins): a foreign page, or
// a foreign server's redirect, that sends the view to the login's end
// address (a forged ticket) signed nobody in.
//
// Fed with every navigation notice of the window's top frame, in the order
// the engine tells them (platform/browser_host.h): a navigation the host
// starts begins a road of the login; a load a page starts begins one from
// that page, or from an unknown one when the engine did not say that the
// top page asked for it (a frame of another origin did); each redirect adds
// the address that answered with it. The road
// of a frame's navigation is the page's: frames are not followed here.
#pragma once

#include <functional>
#include <string>

#include "platform/browser_host.h"

class ZYLSysLoginRoad {
 public:
  // Whether an address is of the login (its own origins).
  using OfLogin = std::function<bool(const std::string& uri)>;

  // One notice of the top frame (others are ignored).
  void Follow(const platform::BrowserNavigation& navigation, const OfLogin& ofLogin);
  // The road so far left the login's origins (an unknown hop counts as
  // foreign).
  bool Foreign() const { return foreign_; }

 private:
  bool foreign_ = false;
};
