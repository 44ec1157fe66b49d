// The cookie jar of the browser host's web context: the cookies the pages'
// engine keeps and sends, HttpOnly ones included. Every call runs on the
// browser host's UI thread and answers through its completion there (later,
// from the loop; never after the backend has gone).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct BrowserCookie {
  std::string name;
  std::string value;
  std::string domain;  // "host" for a host-only cookie, ".example.com" for a domain cookie
  std::string path;
  double expires = -1;  // seconds since 1970 (UTC); -1 for a session cookie
  bool httpOnly = false;
  bool secure = false;
  int sameSite = 0;  // 0 None, 1 Lax, 2 Strict
};

class BrowserCookies {
 public:
  // error is 0 or negative (then the list is empty).
  using ListDone = std::function<void(int error, std::vector<BrowserCookie> cookies)>;
  using Done = std::function<void(int error)>;
  virtual ~BrowserCookies() = default;

  // The cookies the engine would send with a request for `url`.
  virtual void CookiesOf(const std::string& url, ListDone done) = 0;
  // Every cookie of the jar.
  virtual void AllCookies(ListDone done) = 0;
  // Adds the cookie or replaces the one of the same domain, path and name;
  // negative when the engine refuses it.
  virtual void Add(const BrowserCookie& cookie, Done done) = 0;
  virtual void DeleteAll(Done done) = 0;
  // Called on the UI thread whenever the jar changed (a response's
  // Set-Cookie, a page script's write, our own Add or DeleteAll). One
  // watcher; an empty function ends the watch.
  virtual void Watch(std::function<void()> changed) = 0;
};

}  // namespace platform
