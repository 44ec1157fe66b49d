// A scripted cookie jar for the browser host's fake backend: a list of
// cookies that answers at once, refuses additions when told to, and calls its
// watcher after every change, as the engine's change notification does. A
// test plays a server's Set-Cookie with Receive (on the UI thread).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser_cookies.h"

namespace platform::browser_testing {

class FakeBrowserCookies : public BrowserCookies {
 public:
  // Touched on the UI thread only (tests reach it through RunOnUi).
  std::vector<BrowserCookie> jar;
  bool refuseAdd = false;
  bool failReads = false;
  bool deferReads = false;  // AllCookies answers only at AnswerReads
  int allReads = 0;
  std::vector<std::string> urlsAsked;

  void CookiesOf(const std::string& url, ListDone done) override {
    urlsAsked.push_back(url);
    if (failReads) return done(-2147467259, {});
    const std::string host = HostOf(url);
    std::vector<BrowserCookie> found;
    for (const BrowserCookie& cookie : jar) {
      if (Matches(cookie.domain, host)) found.push_back(cookie);
    }
    done(0, std::move(found));
  }
  void AllCookies(ListDone done) override {
    ++allReads;
    if (deferReads) {
      deferred_.push_back(std::move(done));
      return;
    }
    if (failReads) return done(-2147467259, {});
    done(0, jar);
  }
  // Answers the reads held back so far with the jar as it is now.
  void AnswerReads() {
    std::vector<ListDone> held;
    held.swap(deferred_);
    for (ListDone& done : held) done(0, jar);
  }
  void Add(const BrowserCookie& cookie, Done done) override {
    if (refuseAdd) return done(-2147467259);
    Receive(cookie);
    done(0);
  }
  void DeleteAll(Done done) override {
    jar.clear();
    Changed();
    done(0);
  }
  void Watch(std::function<void()> changed) override { watcher_ = std::move(changed); }

  // A cookie set by a response or a script: replaces the one of the same
  // identity, then tells the watcher.
  void Receive(const BrowserCookie& cookie) {
    for (BrowserCookie& old : jar) {
      if (old.domain == cookie.domain && old.path == cookie.path && old.name == cookie.name) {
        old = cookie;
        Changed();
        return;
      }
    }
    jar.push_back(cookie);
    Changed();
  }
  void Changed() {
    if (watcher_) {
      auto watcher = watcher_;
      watcher();
    }
  }
  bool Watched() const { return static_cast<bool>(watcher_); }

  static std::string HostOf(const std::string& url) {
    std::string::size_type start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const std::string::size_type end = url.find_first_of(":/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  static bool Matches(const std::string& domain, const std::string& host) {
    if (domain.empty()) return false;
    if (domain[0] != '.') return domain == host;
    const std::string bare = domain.substr(1);
    return host == bare || (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(),
                                                                        domain) == 0);
  }

 private:
  std::function<void()> watcher_;
  std::vector<ListDone> deferred_;
};

}  // namespace platform::browser_testing
