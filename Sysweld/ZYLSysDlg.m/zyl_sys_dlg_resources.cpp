// The legacy panel's resources (see the header).
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_resources.h"

#include <algorithm>
#include <cctype>

namespace {

// Resource 104, the built-in login page. The realm line is filled from the
// page's own query with textContent, so a query never adds markup or script.
constexpr std::string_view kLoginPage = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Authentication</title>
<style>
  html, body { margin: 0; min-width: 400px; min-height: 200px; }
  body {
    background: linear-gradient(135deg, #18252e, #a2b6c2) fixed;
    color: #ffffff;
    font-family: sans-serif;
  }
  #panelouter { padding: 24px; min-width: 400px; min-height: 200px; box-sizing: border-box; }
  ul { padding: 0; margin: 0; }
  li { list-style: none; margin: 6px 0; }
</style>
<script>
  // The page's own query split at "&" and "=", each part decoded.
  function pageParameters() {
    var parameters = {};
    var query = window.location.search.substring(1);
    if (query.length === 0) return parameters;
    var items = query.split("&");
    for (var i = 0; i < items.length; i++) {
      var pair = items[i].split("=");
      var name = decodePart(pair[0]);
      parameters[name] = pair.length > 1 ? decodePart(pair.slice(1).join("=")) : "";
    }
    return parameters;
  }
  function decodePart(text) {
    try {
      return decodeURIComponent(text.replace(/\+/g, " "));
    } catch (e) {
      return text;
    }
  }
  function showRealm() {
    var realm = pageParameters()["Realm"];
    if (typeof realm !== "string" || realm.length === 0) return;
    var line = document.getElementById("realm");
    line.textContent = "Realm: " + realm;
    line.style.display = "";
  }
  document.addEventListener("DOMContentLoaded", showRealm);
</script>
</head>
<body>
<div id="panelouter">
  <form name="Authentication" method="post" id="div_login">
    <ul>
      <li id="realm" style="display: none"></li>
      <li><label for="username">Username:</label></li>
      <li><input type="text" name="username" id="username" size="50" autocomplete="on"></li>
      <li><label for="login_password">Password:</label></li>
      <li><input type="password" name="login_password" id="login_password" size="50" autocomplete="off"></li>
      <li><input type="submit" name="Login" value="Login" id="ButtonForDefaultLogin"></li>
    </ul>
  </form>
</div>
</body>
</html>
)HTML";

// Compares byte by byte without regard to case. The sizes are compared first because std::equal
// takes its length from the first range alone and would read past the end of a shorter second one.
bool EqualNoCase(std::string_view a, std::string_view b) {
  // The parameters are unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 0x7F can give.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

bool ZYLSysDlgResource(std::string_view uri, std::string* bytes, std::string* mimeType) {
  constexpr std::string_view kPrefix = "res://ZYLSysDlg/";
  if (uri.size() < kPrefix.size() || !EqualNoCase(uri.substr(0, kPrefix.size()), kPrefix)) return false;
  std::string_view name = uri.substr(kPrefix.size());
  // Cuts the query or fragment off before the name is compared: "104?Realm=x" becomes "104".
  // Without either mark find_first_of gives npos and the whole rest is kept. The query isn't lost
  // to the page, whose script reads it from its own location.
  name = name.substr(0, name.find_first_of("?#"));
  // The name must match exactly, so an empty name, "104/" or "0104" is refused.
  if (name != "104") return false;
  // The page is copied into the caller's string, which may then be changed without affecting later
  // lookups.
  bytes->assign(kLoginPage);
  mimeType->assign("text/html; charset=utf-8");
  return true;
}
