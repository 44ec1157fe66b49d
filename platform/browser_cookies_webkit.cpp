// The cookie jar of the WebKitGTK backend: the web context's cookie manager
// (libsoup cookies), used on the browser host's UI thread only.
#include "platform/browser_cookies_webkit.h"

#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <utility>

namespace platform {
namespace {

// Adapts WebKit's asynchronous cookie calls to the BrowserCookies interface. Each operation packs
// its completion into a heap-allocated Pending and hands it over as user data. When WebKit
// answers, a static callback collects the outcome with the matching finish function, reduces it to
// 0 or this error value, and lets Finish free the Pending and run the completion. Cookies are
// converted between libsoup's form and BrowserCookie on the way. Change notifications take a
// separate route, from the manager's signal to the single stored watcher.
constexpr int kCookieFailed = -2147467259;  // E_FAIL

BrowserCookie FromSoup(SoupCookie* cookie) {
  BrowserCookie out;
  const char* name = soup_cookie_get_name(cookie);
  const char* value = soup_cookie_get_value(cookie);
  const char* domain = soup_cookie_get_domain(cookie);
  const char* path = soup_cookie_get_path(cookie);
  out.name = name != nullptr ? name : "";
  out.value = value != nullptr ? value : "";
  out.domain = domain != nullptr ? domain : "";
  out.path = path != nullptr ? path : "";
  // A session cookie has no expiry date here, so `expires` keeps its default of -1.
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
    out.expires = static_cast<double>(g_date_time_to_unix(expires));
  }
  out.httpOnly = soup_cookie_get_http_only(cookie) != FALSE;
  out.secure = soup_cookie_get_secure(cookie) != FALSE;
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_LAX:
      out.sameSite = 1;
      break;
    case SOUP_SAME_SITE_POLICY_STRICT:
      out.sameSite = 2;
      break;
    default:
      out.sameSite = 0;
  }
  return out;
}

// Takes ownership of the list: the cookies are copied out, then both the cells and the SoupCookies
// are freed. A null list gives an empty vector.
std::vector<BrowserCookie> TakeList(GList* list) {
  std::vector<BrowserCookie> cookies;
  for (GList* item = list; item != nullptr; item = item->next) {
    cookies.push_back(FromSoup(static_cast<SoupCookie*>(item->data)));
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return cookies;
}

// What a pending call needs when its answer comes: the jar may be gone by
// then (its flag says so) and the answer is dropped.
struct Pending {
  std::shared_ptr<bool> alive;
  // Copied so the finish calls can run without touching the jar, which may already be destroyed.
  WebKitCookieManager* manager;
  WebKitWebsiteDataManager* data;
  // One of the two completions is set per call and the other stays empty; Finish tests both.
  BrowserCookies::ListDone listDone;
  BrowserCookies::Done done;
};

class WebKitBrowserCookies : public BrowserCookies {
 public:
  explicit WebKitBrowserCookies(WebKitWebContext* context)
      : data_(webkit_web_context_get_website_data_manager(context)),
        manager_(webkit_website_data_manager_get_cookie_manager(data_)),
        cancel_(g_cancellable_new()) {
    // The getters only lend these objects, so the jar takes its own references and drops them in
    // the destructor.
    g_object_ref(data_);
    g_object_ref(manager_);
  }

  // The flag is cleared before the cancel, so a call that ends as cancelled finds the jar gone and
  // its completion is not run. The signal handler holds a raw `this` and is disconnected while the
  // manager is still referenced.
  ~WebKitBrowserCookies() override {
    *alive_ = false;
    if (changedHandler_ != 0) g_signal_handler_disconnect(manager_, changedHandler_);
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    g_object_unref(manager_);
    g_object_unref(data_);
  }

  void CookiesOf(const std::string& url, ListDone done) override {
    webkit_cookie_manager_get_cookies(manager_, url.c_str(), cancel_, OnList, NewPending(std::move(done), nullptr));
  }

  void AllCookies(ListDone done) override {
    webkit_cookie_manager_get_all_cookies(manager_, cancel_, OnAllList, NewPending(std::move(done), nullptr));
  }

  void Add(const BrowserCookie& cookie, Done done) override {
    // A session cookie has no expiry (max age -1).
    SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                       cookie.path.c_str(), -1);
    if (soup == nullptr) {
      done(kCookieFailed);
      return;
    }
    soup_cookie_set_http_only(soup, cookie.httpOnly);
    soup_cookie_set_secure(soup, cookie.secure);
    soup_cookie_set_same_site_policy(soup, cookie.sameSite == 1   ? SOUP_SAME_SITE_POLICY_LAX
                                           : cookie.sameSite == 2 ? SOUP_SAME_SITE_POLICY_STRICT
                                                                  : SOUP_SAME_SITE_POLICY_NONE);
    // Negative, NaN and infinite values leave a session cookie. Fractions are cut off:
    // 1700000000.9 becomes 1700000000.
    if (cookie.expires >= 0 && std::isfinite(cookie.expires)) {
      if (GDateTime* expires = g_date_time_new_from_unix_utc(static_cast<gint64>(cookie.expires))) {
        soup_cookie_set_expires(soup, expires);
        g_date_time_unref(expires);
      }
    }
    webkit_cookie_manager_add_cookie(manager_, soup, cancel_, OnAdded, NewPending(nullptr, std::move(done)));
    soup_cookie_free(soup);
  }

  void DeleteAll(Done done) override {
    // A timespan of 0 clears cookies of every age.
    webkit_website_data_manager_clear(data_, WEBKIT_WEBSITE_DATA_COOKIES, 0, cancel_, OnCleared,
                                      NewPending(nullptr, std::move(done)));
  }

  void Watch(std::function<void()> changed) override {
    // Dropping the old handler first keeps at most one connection; otherwise one change would call
    // the watcher twice.
    if (changedHandler_ != 0) {
      g_signal_handler_disconnect(manager_, changedHandler_);
      changedHandler_ = 0;
    }
    changed_ = std::move(changed);
    if (changed_) changedHandler_ = g_signal_connect(manager_, "changed", G_CALLBACK(OnChanged), this);
  }

 private:
  Pending* NewPending(ListDone listDone, Done done) {
    return new Pending{alive_, manager_, data_, std::move(listDone), std::move(done)};
  }

  static void Finish(Pending* pending, int error, std::vector<BrowserCookie> cookies) {
    // Frees the Pending on every path, the early return included. After the flag check only
    // `owned` is used, so a completion may destroy the jar.
    std::unique_ptr<Pending> owned(pending);
    if (!*owned->alive) return;
    if (owned->listDone) owned->listDone(error, std::move(cookies));
    if (owned->done) owned->done(error);
  }

  static void FinishList(GAsyncResult* result, gpointer data, bool all) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GList* list = all ? webkit_cookie_manager_get_all_cookies_finish(pending->manager, result, &error)
                      : webkit_cookie_manager_get_cookies_finish(pending->manager, result, &error);
    // Read before g_clear_error, which resets the pointer to null.
    const int status = error != nullptr ? kCookieFailed : 0;
    g_clear_error(&error);
    // The list is taken even when the jar is gone, because TakeList is what frees it.
    Finish(pending, status, TakeList(list));
  }

  static void OnList(GObject*, GAsyncResult* result, gpointer data) { FinishList(result, data, false); }
  static void OnAllList(GObject*, GAsyncResult* result, gpointer data) { FinishList(result, data, true); }

  static void OnAdded(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    const gboolean added = webkit_cookie_manager_add_cookie_finish(pending->manager, result, &error);
    g_clear_error(&error);
    Finish(pending, added ? 0 : kCookieFailed, {});
  }

  static void OnCleared(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    const gboolean cleared = webkit_website_data_manager_clear_finish(pending->data, result, &error);
    g_clear_error(&error);
    Finish(pending, cleared ? 0 : kCookieFailed, {});
  }

  static void OnChanged(WebKitCookieManager*, gpointer data) {
    auto* self = static_cast<WebKitBrowserCookies*>(data);
    if (self->changed_) {
      // Runs a copy, since the watcher may call Watch and replace `changed_` while it is still
      // executing.
      auto changed = self->changed_;
      changed();
    }
  }

  // Must stay declared before `manager_`, whose initializer reads it.
  WebKitWebsiteDataManager* data_;
  WebKitCookieManager* manager_;
  GCancellable* cancel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> changed_;
  // 0 means not connected; GLib's handler ids are never 0.
  gulong changedHandler_ = 0;
};

}  // namespace

std::unique_ptr<BrowserCookies> MakeWebKitBrowserCookies(WebKitWebContext* context) {
  if (context == nullptr) return nullptr;
  return std::make_unique<WebKitBrowserCookies>(context);
}

}  // namespace platform
