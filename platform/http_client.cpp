// The parts of the HTTP client layer that every backend shares: the backend
// in use, the thread's last error, handle values and the proxy rules.
#include "platform/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/http_client_curl.h"

namespace platform {
namespace {

// Not owned: a backend set here must outlive its use. Null selects the curl backend.
std::atomic<HttpBackend*> g_testBackend{nullptr};
thread_local std::uint32_t t_lastError = 0;
// Counts the HttpWaitingCaller objects alive on this thread; they may nest.
thread_local int t_waitingCallers = 0;
// Points into the innermost living HttpAbandonWhen of this thread, or is null when there is none.
thread_local const std::function<bool()>* t_abandoned = nullptr;
std::atomic<HttpHandle> g_nextHandle{1};
// 0 means that no value is forced, so 0 itself cannot be forced.
std::atomic<HttpHandle> g_forcedHandle{0};

// The mutex and the provider are allocated once and never deleted, so calls made while static
// objects are being destroyed can still use them.
std::mutex& DialogMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
HttpDialogProvider& Dialogs() {
  static auto* provider = new HttpDialogProvider;
  return *provider;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// Every character of separators splits on its own. Parts are trimmed and blank ones dropped, so
// "a; ;b" gives "a" and "b".
std::vector<std::string> Split(const std::string& text, const std::string& separators) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      if (!Trim(current).empty()) parts.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!Trim(current).empty()) parts.push_back(Trim(current));
  return parts;
}

// "*" matches any run of characters; case does not count.
bool Matches(const std::string& pattern, const std::string& text) {
  // star is the latest "*" and mark the place in text up to which it reaches. On a mismatch that
  // star takes one more character and matching resumes after it. "*.lan" on "a.b.lan" first tries
  // the dot at 1, fails at "b", then succeeds from the dot at 3.
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                         std::tolower(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up here, so the pattern matches only if nothing but stars was left of it.
  return p == pattern.size();
}

// "h:p", "http://h:p" or "http://h:p/" as "http://h:p"; "" for anything else.
std::string NormaliseProxy(std::string value) {
  value = Trim(value);
  if (value.empty()) return "";
  const std::string lowered = Lower(value);
  if (lowered.rfind("http://", 0) == 0) {
    value = value.substr(7);
  } else if (lowered.find("://") != std::string::npos) {
    return "";  // only http proxies are spoken to
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty() || value.find_first_of("/?#=; \t") != std::string::npos) return "";
  return "http://" + value;
}

}  // namespace

// The acquire load pairs with the release store in UseHttpBackendForTest, so a thread that sees
// the test backend also sees it fully set up.
HttpBackend& HttpLayer() {
  HttpBackend* test = g_testBackend.load(std::memory_order_acquire);
  return test != nullptr ? *test : CurlHttpBackend::Instance();
}

void UseHttpBackendForTest(HttpBackend* backend) { g_testBackend.store(backend, std::memory_order_release); }

HttpWaitingCaller::HttpWaitingCaller() { ++t_waitingCallers; }
// Only the end of the outermost object on the thread tells the backend; inner ones just lower the
// count.
HttpWaitingCaller::~HttpWaitingCaller() {
  if (--t_waitingCallers == 0) HttpLayer().CallerDone();
}
bool HttpCallerWaits() { return t_waitingCallers > 0; }

// Keeps the enclosing condition and puts it back on destruction. While nested, only the inner
// condition is asked. Objects must end in reverse order on the thread that made them, or
// t_abandoned would point at a dead member.
HttpAbandonWhen::HttpAbandonWhen(std::function<bool()> abandoned)
    : abandoned_(std::move(abandoned)), outer_(t_abandoned) {
  t_abandoned = &abandoned_;
}
HttpAbandonWhen::~HttpAbandonWhen() { t_abandoned = outer_; }

bool HttpWaitsMayBeAbandoned() { return t_abandoned != nullptr; }
bool HttpWaitAbandoned() { return t_abandoned != nullptr && (*t_abandoned)(); }

// Cuts a wait into slices of at most kHttpAbandonLookMs and asks the thread's condition between
// them. A negative timeout has no deadline; 0 gives a single wait(0). False means either that time
// ran out or that the wait was abandoned. Without a condition, wait gets the whole timeout in one
// call.
bool HttpAbandonableWait(const std::function<bool(int)>& wait, int timeoutMs) {
  if (t_abandoned == nullptr) return wait(timeoutMs);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    int slice = kHttpAbandonLookMs;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      slice = static_cast<int>(std::clamp<long long>(left, 0, slice));
    }
    // Asked before the deadline and the condition, so a completion that has already happened wins
    // over both.
    if (wait(slice)) return true;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
    if (HttpWaitAbandoned()) return false;
  }
}

bool HttpWaitForCompletion(const std::function<bool(int)>& completed, int timeoutMs) {
  // Fetched once, so all slices of one wait go to the same backend.
  HttpBackend& layer = HttpLayer();
  return HttpAbandonableWait([&](int ms) { return layer.WaitForCompletion(completed, ms); }, timeoutMs);
}

std::uint32_t HttpLastError() { return t_lastError; }
void SetHttpLastError(std::uint32_t error) { t_lastError = error; }

HttpHandle NextHttpHandle() {
  // The exchange clears the forced value, so it is handed out once and the counter does not move
  // for it.
  const HttpHandle forced = g_forcedHandle.exchange(0);
  if (forced != 0) return forced;
  return g_nextHandle.fetch_add(1);
}

void ForceNextHttpHandleForTest(HttpHandle value) { g_forcedHandle.store(value); }

std::string HttpProxyFromList(const std::string& list, const std::string& scheme) {
  std::string common;
  for (const std::string& entry : Split(list, "; \t")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      // The first usable plain entry stays; one that NormaliseProxy rejects leaves common empty
      // for the next.
      if (common.empty()) common = NormaliseProxy(entry);
      continue;
    }
    if (Lower(Trim(entry.substr(0, equals))) == Lower(scheme)) {
      const std::string proxy = NormaliseProxy(entry.substr(equals + 1));
      if (!proxy.empty()) return proxy;
    }
  }
  return common;
}

bool HttpHostBypassed(const std::string& bypassList, const std::string& host) {
  for (const std::string& entry : Split(bypassList, "; \t,")) {
    if (Lower(entry) == "<local>") {
      // "<local>" covers names such as "intranet". The colon test keeps out IPv6 addresses, which
      // have no dot either.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (Matches(entry, host)) return true;
  }
  return false;
}

bool HttpHostIsLoopback(const std::string& host) {
  const std::string lowered = Lower(host);
  return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "[::1]" || lowered == "::1";
}

// Takes a single proxy only: a list such as "http=a:1;https=b:2" gives "".
std::string HttpProxyFromEnvironmentValue(const std::string& value) {
  if (value.find('=') != std::string::npos || value.find(';') != std::string::npos) return "";
  return NormaliseProxy(value);
}

void SetHttpDialogProvider(HttpDialogProvider provider) {
  std::lock_guard<std::mutex> lock(DialogMutex());
  Dialogs() = std::move(provider);
}

std::uint32_t HttpShowDialog(const HttpDialogRequest& request) {
  HttpDialogProvider provider;
  {
    // Copied under the lock but called outside it, so a dialog that stays open blocks nobody, and
    // a provider may call SetHttpDialogProvider without deadlock.
    std::lock_guard<std::mutex> lock(DialogMutex());
    provider = Dialogs();
  }
  // No user interface here: the question is answered as cancelled.
  if (!provider) return kHttpDialogCancelled;
  return provider(request);
}

}  // namespace platform
