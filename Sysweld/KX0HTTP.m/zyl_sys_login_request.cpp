// The login requests: with the hub on, the hub's command; with it off, the
// login within this process, one at a time, through the facade's panel or by
// the form login.
#include "Sysweld/KX0HTTP.m/zyl_sys_login_request.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "platform/file_system.h"

namespace {

// Builds the URLs of a login and carries it out on one of two roads, chosen when the request
// object is made. With the hub on, AskHub turns the call into one HTTP request and returns the
// number it answers. With it off, BusyFlag admits a single login to the process, and the panel or
// the form login does the work. Negative results are failures, 1 from the panel becomes 0, and 2
// is passed on without the after-login steps. GetTransient leaves its value in credentialsUpdate_,
// which later logins hand to the credentials update.
std::atomic<bool> g_loginBusy{false};
std::mutex g_loginMutex;  // held while a panel login runs

// The busy flag of the hub-off logins: a second login is refused, not queued.
class BusyFlag {
 public:
  // exchange() sets the flag and returns its old value in one step, so of two threads arriving
  // together just one sees false and holds it.
  BusyFlag() : held_(!g_loginBusy.exchange(true)) {}
  ~BusyFlag() { Release(); }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  bool Held() const { return held_; }
  // Clears held_ as well, so the destructor after an early Release() cannot free a flag that
  // another login has taken since. A refused BusyFlag has held_ false and leaves the holder's flag
  // alone.
  void Release() {
    if (held_) g_loginBusy.store(false);
    held_ = false;
  }

 private:
  bool held_;
};

// The largest form body of credentials the hub takes.
constexpr std::size_t kMaxCredentialsBody = 64 * 1024;

// The hub's answer to a login command: its number in decimal, nothing else
// (a line end may follow).
bool ReadHubNumber(std::string_view body, ZYLSysResult* result) {
  // One line feed is dropped, so "2\n" reads as 2. "2\r\n" keeps its "\r" and is refused below.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars stops at the first character that is no digit and still reports success: "0 but"
  // parses as 0. The test of `end` is what refuses such a text instead of taking it for a
  // successful login.
  if (body.empty() || error != std::errc() || end != body.data() + body.size()) return false;
  // Refused rather than narrowed: cut to 32 bits, 4294967296 would become 0, which callers take
  // for success.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *result = static_cast<ZYLSysResult>(value);
  return true;
}

bool EndsWith(std::string_view text, std::string_view end) {
  // The length is tested first because substr() throws when its offset is beyond the text, which
  // the unsigned subtraction would give for a short `text`.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Presence and value are told apart: an argument with an empty value still sets `present`. Some
// callers need no more than that and drop the returned text.
std::string Argument(const char* name, bool* present) {
  std::string value;
  int count = 0;
  *present = ZYLSysTSGetArg(name, &count, &value) == 0;
  return value;
}

// Where the hub is on, a login is the hub's command: every query value
// percent-encoded, the user name and password only in a form-encoded POST
// body (never in a URL, where every log would keep them), the hub's
// Proxy-Authorization added by the client's send path. The hub's number, the
// client's failure, or E_FAIL for a refusal or an answer that is no number.
ZYLSysResult AskHub(const char* host, const char* command, const char* url, const char* user,
                    const char* password, const char* parameters, const bool* selectRole) {
  // A null `url` is sent as an empty Url item, while null `parameters` or `selectRole` leave their
  // item out altogether.
  std::string target = std::string("http://") + host + ":" + std::to_string(GetZYLCommunicationHubPort()) +
                       "/VqHub/" + command + "?Url=" + ZYLSysArgPercentEncode(url != nullptr ? url : "");
  if (parameters != nullptr) target += "&Params=" + ZYLSysArgPercentEncode(parameters);
  if (selectRole != nullptr) target += std::string("&Bool=") + (*selectRole ? "1" : "0");
  std::string form;
  if (user != nullptr) form = "UserName=" + ZYLSysArgPercentEncode(user);
  // The "&" depends on the form so far, so a password without a user name does not begin with an
  // empty item.
  if (password != nullptr) form += (form.empty() ? "" : "&") + ("Password=" + ZYLSysArgPercentEncode(password));
  // Measured after the encoding, which can triple a text. The refusal comes before a client
  // exists, so nothing is sent.
  if (form.size() > kMaxCredentialsBody) return E_INVALIDARG;
  QALHttpClient client;
  void* data = nullptr;
  int length = 0;
  const ZYLSysResult sent =
      user == nullptr && password == nullptr
          ? client.Get(target.c_str(), kQALHttpFlagKeepConnection, &data, &length, nullptr)
          : client.PostData(target.c_str(), kQALHttpFlagKeepConnection, form.data(), form.size(), 0, nullptr, &data,
                            &length);
  std::string body;
  // The answer is copied and its buffer freed before `sent` is looked at, so the failure return
  // does not leak it.
  if (data != nullptr && length > 0) body.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
  std::free(data);
  if (sent != 0) return sent;
  // The hub refuses (400, 403, 404, 413) with a text that is no result.
  if (ZYLSysHttpStatusCode(client) != 200) return E_FAIL;
  // The hub's own number may be E_FAIL too ("-2147467259"), so the caller cannot tell a failed
  // login from an unreadable answer.
  ZYLSysResult result = E_FAIL;
  return ReadHubNumber(body, &result) ? result : E_FAIL;
}

bool ForceLoginPanel() {
  // Read at the first call and kept, so a later change of the environment has no effect in this
  // process.
  static const bool force = QALGetEnvU("ZYLSysDlgForceTVXLoginPanel");
  return force;
}

// The dumps and the credentials update after a login that did not fail.
void AfterLogin(ZYLSysLoginRequest* request, std::uint32_t value, const char* lattixUrl) {
  const std::string root = ZYLSysGetCASRootUrl();
  if (lattixUrl != nullptr) {
    // The application's URL up to the last "/" before its query.
    std::string base = lattixUrl;
    const std::size_t slash = base.rfind('/', base.find('?'));
    if (slash != std::string::npos) base.resize(slash);
    ZYLSysLoginSessionDump("KELVAULT", base.c_str());
  }
  if (!root.empty()) ZYLSysLoginSessionDump("IDRENNA", root.c_str());
  // The update's result is dropped: a login that succeeded stays one even when the update is not
  // available.
  ZYLSysLoginCredentialsUpdate(request, value);
}

}  // namespace

std::string ZYLSysLoginUrlOf(std::string url) {
  // An empty URL stays empty instead of becoming "/login"; LoginCas relies on this to notice that
  // it has nowhere to go.
  if (url.empty() || EndsWith(url, "/login")) return url;
  if (url.back() != '/') url += '/';
  return url + "login";
}

std::string ZYLSysLoginUrl(bool addRedirect) {
  std::string root = ZYLSysGetCASRootUrl();
  if (root.empty()) return {};
  std::string url = ZYLSysLoginUrlOf(root);
  if (addRedirect && (ZYLSysGetAuthCheckMethod() & kZYLSysAuthServiceCygnet) == 0) {
    url = ZYLSysJoinQuery(url, "redirect_authn_status=true");
  }
  return url;
}

std::string ZYLSysJoinQuery(std::string url, std::string_view item) {
  const std::size_t fragment = url.find('#');
  std::string tail = fragment == std::string::npos ? "" : url.substr(fragment);
  if (fragment != std::string::npos) url.resize(fragment);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += item;
  return url + tail;
}

std::string ZYLSysLoginWithTenant(std::string url, const std::string& tenant) {
  if (tenant.empty() || url.find("tenant=") != std::string::npos) return url;
  // Encoded, so that a tenant "a&b" goes in as "a%26b" and does not start another query item.
  const std::string item = "tenant=" + ZYLSysFormEncode(tenant);
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return ZYLSysJoinQuery(url, item);
  // Inserted right behind the "?", with "&" before the old query: "?x=1" becomes "?tenant=T1&x=1".
  return url.insert(query + 1, item + "&");
}

std::string ZYLSysSecurityContextPage(const std::string& url, bool selectRole, bool cloud, const std::string& tenant,
                                      bool preferred) {
  // Without a role selection the other arguments do not matter, and the URL is returned without
  // even a "/" added.
  if (!selectRole) return url;
  std::string page = url;
  if (page.empty() || page.back() != '/') page += '/';
  page += "common/lxqSecurityContextSelection.jsp";
  const char* choice = preferred ? "preferred=true" : "disableAutoLogin=true";
  if (cloud) return page + "?tenant=" + ZYLSysFormEncode(tenant) + "&" + choice;
  return page + "?" + choice;
}

bool ZYLSysReadTransientAnswer(std::string_view body, std::string* url) {
  // The size is checked before parsing. `*url` is written on success alone, so on each false
  // return the caller's old value survives.
  if (body.empty() || body.size() > kZYLSysSsoMaxAnswer) return false;
  ZYLSysJSON document;
  document.SetMaxTextSize(kZYLSysSsoMaxAnswer);
  ZYLSysJSONValue value;
  if (document.Parse(value, body) != 0) return false;
  const ZYLSysJSONValue& member = value.GetMember("xqvn_reauth_url");
  if (member.GetKind() != ZYLSysJSONKind::kString || member.GetString().empty()) return false;
  *url = member.GetString();
  return true;
}

ZYLSysResult ZYLSysLoginCredentialsUpdate(ZYLSysLoginRequest*, std::uint32_t value) {
  ZYLSysLoadResult bound;
  ZYLSysLoadFunction(bound, "KX0GROUP", "ZYLSysCredentialsUpdate");
  // The function is looked up by name on every call, so one registered later is still found. It
  // must have exactly the signature of `Update`, since the cast checks nothing.
  if (bound.function == nullptr) return E_FAIL;
  using Update = ZYLSysResult (*)(std::uint32_t);
  return reinterpret_cast<Update>(bound.function)(value);
}

bool ZYLSysLoginRecordMode() {
  static const bool on = [] {
    std::string path;
    return QALGetEnvU("QMB_TVX_REC", &path) && !path.empty() && platform::PathExists(path);
  }();
  return on;
}

// hubOn_ is fixed here, so one request object keeps to the same road for all its logins.
ZYLSysLoginRequest::ZYLSysLoginRequest(unsigned char creator, void* parentWindow)
    : creator_(creator), parentWindow_(parentWindow), hubOn_(IsZYLCommunicationHubOn()) {}

// Runs inside a panel login, with the busy flag already held. If GetTransient finds itself refused
// and tries LoginCas, that nested login gets E_FAIL from the flag, so the panel login goes on
// without a transient. The call also sets credentialsUpdate_ to 0.
int ZYLSysLoginConsumeNewTransient(ZYLSysLoginRequest* request, CWebPanelApp* facade) {
  if (request == nullptr) return -1;
  bool present = false;
  Argument("NeedNewTransient", &present);
  if (!present) return 0;
  std::string root = ZYLSysGetCASRootUrl();
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string service = root + "/api/user/authn/status";
  QALUnicodeString url;
  QALUnicodeString noRoot;
  // A transient that could not be had (no URL) leaves the panel's own page.
  if (request->GetTransient(service.c_str(), &url, &noRoot, 0) >= 0 && !url.IsEmpty() && facade != nullptr) {
    facade->ConsumeTransient(url);
  }
  // Removed whether or not a transient was had, so the argument counts for one login.
  ZYLSysTSRemoveArg("NeedNewTransient");
  return 0;
}

ZYLSysResult ZYLSysLoginRequest::LoginCas(const char* url, const char* user, const char* password,
                                          const char* parameters) {
  const std::string loginUrl = url != nullptr ? ZYLSysLoginUrlOf(url) : ZYLSysLoginUrl(false);
  if (loginUrl.empty()) return E_FAIL;
  // The hub's number goes back as it is; the dumps and the credentials update are not run on this
  // road.
  if (hubOn_) return AskHub("127.0.0.1", "LoginCas", loginUrl.c_str(), user, password, parameters, nullptr);
  // The flag must be tested before the mutex is locked. A nested call from the same thread, by way
  // of the transient, is then refused; at the mutex, which is not recursive, it would block on
  // itself.
  BusyFlag busy;
  if (!busy.Held()) return E_FAIL;
  const std::lock_guard<std::mutex> lock(g_loginMutex);
  CWebPanelApp app(passwordRequired_, creator_, parentWindow_, extraExStyle_);
  // With the Cygnet bit set the URL gets "service=Cygnet" unless it names a service already;
  // otherwise it gets the redirect item.
  const std::string query = (ZYLSysGetAuthCheckMethod() & kZYLSysAuthServiceCygnet) != 0
                                ? (loginUrl.find("service=") == std::string::npos
                                       ? ZYLSysJoinQuery(loginUrl, "service=Cygnet")
                                       : loginUrl)
                                : ZYLSysJoinQuery(loginUrl, "redirect_authn_status=true");
  std::string name = user != nullptr ? user : "";
  std::string secret = password != nullptr ? password : "";
  bool present = false;
  // A run-time argument that is not empty wins over the caller's parameter.
  if (std::string value = Argument("User", &present); present && !value.empty()) name = value;
  if (std::string value = Argument("Password", &present); present && !value.empty()) secret = value;
  // Has to stay the last lookup: `present` is reused, and the choice of road below reads it as
  // "LoginWithUI exists".
  Argument("LoginWithUI", &present);
  ZYLSysResult result;
  if (ZYLSysLoginRecordMode() || !usePanel_ || !present) {
    // Null tells the form login that neither the caller nor an argument gave a value; an empty
    // text from the caller is passed on as empty.
    result = ZYLSysCASFormLogin(query.c_str(), user != nullptr || !name.empty() ? name.c_str() : nullptr,
                                password != nullptr || !secret.empty() ? secret.c_str() : nullptr, nullptr);
  } else if (!app.HasPanel()) {
    result = E_FAIL;  // the panel could not be made
  } else {
    ZYLSysLoginConsumeNewTransient(this, &app);
    // URL and comment are static members, shared by the whole process, which is one reason why two
    // panel logins must not overlap.
    CWebPanelApp::SetURL(query.c_str());
    CWebPanelApp::SetComment(parameters);
    app.extraStyle = extraStyle_;
    app.extraExStyle = extraExStyle_;
    result = app.LoginCAS(name.c_str(), secret.c_str());
    if (result == 1) result = 0;
  }
  // The busy flag and the mutex are still held here, so a login started on another thread by the
  // credentials update is refused.
  if (result >= 0 && result != 2) AfterLogin(this, credentialsUpdate_, nullptr);
  return result;
}

ZYLSysResult ZYLSysLoginRequest::LoginLattix(const char* url, const char* user, const char* password,
                                             const char* platform, int, const char* comment) {
  if (url == nullptr || *url == '\0') return E_FAIL;
  ZYLSysLoginRecordMode();
  // Made on both roads, since the user name and password it captured are read from it after the
  // login.
  CWebPanelApp app(passwordRequired_, creator_, parentWindow_, extraExStyle_);
  ZYLSysResult result;
  if (hubOn_) {
    result = AskHub("127.0.0.1", "LoginLattix", url, user, password, platform, nullptr);
  } else {
    // The tenant is added on this road alone; the hub is sent the URL as the caller gave it.
    const std::string target = ZYLSysLoginWithTenant(url, ZYLSysGetCurrentTenantId());
    BusyFlag busy;
    if (!busy.Held()) return E_FAIL;
    CWebPanelApp::SetURL(target.c_str());
    CWebPanelApp::SetComment(comment);
    app.extraStyle = extraStyle_;
    app.extraExStyle = extraExStyle_;
    const std::string casLogin = ZYLSysLoginUrl(false);
    if (ZYLSysLoginRecordMode() && !casLogin.empty() && !ForceLoginPanel()) {
      // LoginCas takes the busy flag itself and would return E_FAIL if it were still held here.
      busy.Release();
      result = LoginCas(casLogin.c_str(), user, password, comment);
    } else if (!app.HasPanel()) {
      result = E_FAIL;  // the panel could not be made
    } else {
      ZYLSysLoginConsumeNewTransient(this, &app);
      const std::lock_guard<std::mutex> lock(g_loginMutex);
      result = app.LoginLattix(user, password, platform);
      if (result == 1) result = 0;
    }
  }
  // Beyond this point the login counts as done, on either road, and what it left is recorded in
  // status_, user_ and password_.
  if (result < 0 || result == 2) return result;
  ZYLSysTenantDataSingletonInitCASOnce();
  const std::string root = ZYLSysGetCASRootUrl();
  AfterLogin(this, credentialsUpdate_, url);
  status_ = 1;
  if (!root.empty()) CWebPanelApp::SetCASLogin(true);
  if (CWebPanelApp::IsCASLogin()) {
    // After a CAS login the placeholder is recorded in place of the password; the user name is
    // asked of the CAS and replaced too if the check fails or gives none.
    password_ = QALUnicodeString(kZYLSysPlaceholderPassword);
    QALUnicodeString name, email;
    std::string answer;
    const bool known = !root.empty() &&
                       CheckIfCASValid(QALUnicodeString::FromUTF8(root), &name, &email, &answer, false) >= 0 &&
                       !name.IsEmpty();
    user_ = known ? name : QALUnicodeString(kZYLSysPlaceholderUser);
  } else {
    // With the hub on nothing is captured in this process, so both come back empty and the
    // placeholders step in.
    user_ = app.LoginLattixGetUserName();
    password_ = app.LoginLattixGetUserPassword();
    if (user_.IsEmpty()) user_ = QALUnicodeString(kZYLSysPlaceholderUser);
    if (password_.IsEmpty()) password_ = QALUnicodeString(kZYLSysPlaceholderPassword);
  }
  return result;
}

ZYLSysResult ZYLSysLoginRequest::GetTransient(const char* service, QALUnicodeString* url, QALUnicodeString* root,
                                              int value) {
  // Kept before the first request, because the logins in the loop below pass it on to the
  // credentials update.
  credentialsUpdate_ = static_cast<std::uint32_t>(value);
  std::string base = root != nullptr ? root->ToStdString() : "";
  if (base.empty()) base = ZYLSysGetCASRootUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string target = base + "/api/authenticated/cas/transient";
  if (service != nullptr && *service != '\0') target += "?service=" + ZYLSysFormEncode(service);
  ZYLSysResult result = E_FAIL;
  // A login follows each answer other than 200, the third included, and no request comes after
  // that one. The function can therefore return 0 with `*url` untouched, and callers must look at
  // the URL as well.
  for (int attempt = 0; attempt < 3; ++attempt) {
    QALHttpClient client;
    void* data = nullptr;
    int length = 0;
    // Redirects are not followed, so one shows up as a status other than 200 and leads to a login.
    // The result of Get is not used; the status decides.
    client.Get(target.c_str(), 1u | kQALHttpFlagKeepConnection | kQALHttpFlagNoRedirect, &data, &length, nullptr);
    std::string body;
    if (data != nullptr && length > 0) body.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
    std::free(data);
    char* status = nullptr;
    std::size_t statusLength = 0;
    const ZYLSysResult queried = client.GetResponseHeaders(&status, &statusLength, nullptr, 19, nullptr);
    const int code = queried >= 0 && status != nullptr ? std::atoi(status) : 0;
    std::free(status);
    if (queried < 0) return queried;
    if (code == 200) {
      std::string found;
      // A 200 without a usable URL ends the attempts at once, with no login.
      if (!ZYLSysReadTransientAnswer(body, &found)) return E_FAIL;
      if (url != nullptr) *url = QALUnicodeString::FromUTF8(found);
      return 0;
    }
    // Without a URL the login goes to the environment's root, even when the caller passed another
    // `root`.
    result = LoginCas(nullptr, nullptr, nullptr, nullptr);
    if (result < 0 || result == 2) return result;
  }
  return result;
}

ZYLSysResult ZYLSysLoginRequest::SetSecurityContext(const char* url, const char* parameters, bool selectRole) {
  // Asked before `url` is checked, so with the hub on a null URL is sent as an empty item instead
  // of being refused here.
  if (hubOn_) return AskHub("localhost", "SetSecurityContext", url, nullptr, nullptr, parameters, &selectRole);
  if (url == nullptr) return E_FAIL;
  BusyFlag busy;
  if (!busy.Held()) return E_FAIL;
  const std::lock_guard<std::mutex> lock(g_loginMutex);
  CWebPanelApp app(passwordRequired_, creator_, parentWindow_, extraExStyle_);
  // There is no form road for a role selection, so without a panel it fails.
  if (!app.HasPanel()) return E_FAIL;  // the panel could not be made
  bool preferred = false;
  Argument("Prfctx", &preferred);
  const std::string tenant = ZYLSysGetCurrentTenantId();
  const std::string page = ZYLSysSecurityContextPage(url, selectRole, ZYLSysIsCloudTenantId(tenant), tenant, preferred);
  CWebPanelApp::SetURL(page.c_str());
  CWebPanelApp::SetComment(parameters);
  app.extraStyle = extraStyle_;
  app.extraExStyle = extraExStyle_;
  const int result = app.SetSecurityContextLattix();
  return result == 1 ? 0 : result;
}
