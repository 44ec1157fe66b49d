/*
 * Feeds made-up sequences of navigation notices to a new ZYLSysLoginRoad and checks what Foreign()
 * says after the last one. The one-line builders fill BrowserNavigation by position (address, main
 * frame, redirect, started by a page, source address), so a change of that field order changes
 * their meaning. A prefix check on one example host decides what counts as the login.
 */
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_login_road.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::BrowserNavigation;

BrowserNavigation Host(const std::string& uri) { return {uri, true, false, false, ""}; }
BrowserNavigation Frame(const std::string& uri) { return {uri, false, false, false, ""}; }
// An empty address with a page behind it makes Follow judge the page; Commit carries an address,
// so it leaves the verdict alone.
BrowserNavigation PageStarts(const std::string& page) { return {"", true, false, true, page}; }
BrowserNavigation Commit(const std::string& uri) { return {uri, true, false, true, ""}; }
BrowserNavigation Redirect(const std::string& to, const std::string& from) { return {to, true, true, false, from}; }

// The slash after the host belongs to the prefix: an address on login.example.org does not match.
bool OfLogin(const std::string& uri) { return uri.rfind("https://login.example/", 0) == 0; }

constexpr const char* kLogin = "https://login.example/cas/login";
constexpr const char* kTicket = "https://login.example/Cygnet?ticket=ST-1";
constexpr const char* kForeign = "https://other.example/bounce";

TEST(ZYLSysLoginRoad, OnlyRoadsWhollyOfTheLoginStayTheLogins) {
  struct Case {
    const char* what;
    std::vector<BrowserNavigation> notices;
    bool foreign;
  };
  const std::vector<Case> cases = {
      {"the host's navigation", {Host(kLogin)}, false},
      {"the login page's form redirected by the login host",
       {Host(kLogin), Commit(kLogin), Frame(kLogin), PageStarts(kLogin), Redirect(kTicket, kLogin)},
       false},
      {"the login page's link to a foreign redirect",
       {Host(kLogin), Commit(kLogin), Frame(kForeign), PageStarts(kLogin), Redirect(kTicket, kForeign)},
       true},
      {"a foreign page's own redirect",
       {PageStarts("https://other.example/page"), Redirect(kTicket, "https://login.example/x")},
       true},
      {"a foreign page's load of the ticket", {PageStarts("https://other.example/page"), Commit(kTicket)}, true},
      {"a redirect whose source the engine did not say", {Host(kLogin), Redirect(kTicket, "")}, true},
      {"a load whose page the engine did not say", {PageStarts("")}, true},
      {"two redirects, the first foreign",
       {Host(kLogin), Redirect(kForeign, kLogin), Redirect(kTicket, kForeign)},
       true},
      {"a foreign road, then the host's navigation", {PageStarts(kForeign), Host(kLogin)}, false},
      {"a foreign frame's redirect changes nothing",
       {Host(kLogin), BrowserNavigation{kTicket, false, true, false, kForeign}},
       false},
  };
  for (const Case& c : cases) {
    ZYLSysLoginRoad road;
    // For "two redirects, the first foreign", the hop answered by kLogin keeps false and the one
    // answered by kForeign gives true.
    for (const BrowserNavigation& notice : c.notices) road.Follow(notice, OfLogin);
    EXPECT_EQ(road.Foreign(), c.foreign) << c.what;
  }
}

}  // namespace
