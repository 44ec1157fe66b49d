// The login requests: the hub-off road logs in within this process, one login
// at a time, by the form login until a panel exists.
#include "Sysweld/KX0HTTP.m/zyl_sys_login_request.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "platform/file_system.h"

namespace {

std::atomic<bool> g_loginBusy{false};
std::mutex g_loginMutex;

// Sets the busy flag; false when another login holds it.
bool TakeBusy() { return !g_loginBusy.exchange(true); }

class BusyRelease {
 public:
  ~BusyRelease() { g_loginBusy.store(false); }
};

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string Argument(const char* name, bool* present) {
  std::string value;
  int count = 0;
  *present = ZYLSysTSGetArg(name, &count, &value) == 0;
  return value;
}

}  // namespace

std::string ZYLSysLoginUrlOf(std::string url) {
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
  const std::string item = "tenant=" + ZYLSysFormEncode(tenant);
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return ZYLSysJoinQuery(url, item);
  return url.insert(query + 1, item + "&");
}

std::string ZYLSysSecurityContextPage(const std::string& url, bool selectRole, bool cloud, const std::string& tenant,
                                      bool preferred) {
  if (!selectRole) return url;
  std::string page = url;
  if (page.empty() || page.back() != '/') page += '/';
  page += "common/lxqSecurityContextSelection.jsp";
  const char* choice = preferred ? "preferred=true" : "disableAutoLogin=true";
  if (cloud) return page + "?tenant=" + ZYLSysFormEncode(tenant) + "&" + choice;
  return page + "?" + choice;
}

bool ZYLSysReadTransientAnswer(std::string_view body, std::string* url) {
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

ZYLSysLoginRequest::ZYLSysLoginRequest(unsigned char creator, void* parentWindow)
    : creator_(creator), parentWindow_(parentWindow), hubOn_(IsZYLCommunicationHubOn()) {}

ZYLSysResult ZYLSysLoginRequest::LoginCas(const char* url, const char* user, const char* password,
                                          const char* parameters) {
  const std::string loginUrl = url != nullptr ? ZYLSysLoginUrlOf(url) : ZYLSysLoginUrl(false);
  if (loginUrl.empty()) return E_FAIL;
  // The hub's own road for client processes is not offered yet: a client
  // asks the hub through its commands.
  if (hubOn_) return E_NOTIMPL;
  if (!TakeBusy()) return E_FAIL;
  BusyRelease release;
  const std::lock_guard<std::mutex> lock(g_loginMutex);
  const std::string query = (ZYLSysGetAuthCheckMethod() & kZYLSysAuthServiceCygnet) != 0
                                ? (loginUrl.find("service=") == std::string::npos
                                       ? ZYLSysJoinQuery(loginUrl, "service=Cygnet")
                                       : loginUrl)
                                : ZYLSysJoinQuery(loginUrl, "redirect_authn_status=true");
  std::string name = user != nullptr ? user : "";
  std::string secret = password != nullptr ? password : "";
  bool present = false;
  if (std::string value = Argument("User", &present); present && !value.empty()) name = value;
  if (std::string value = Argument("Password", &present); present && !value.empty()) secret = value;
  Argument("LoginWithUI", &present);
  ZYLSysResult result;
  if (ZYLSysLoginRecordMode() || !usePanel_ || !present) {
    result = ZYLSysCASFormLogin(query.c_str(), user != nullptr || !name.empty() ? name.c_str() : nullptr,
                                password != nullptr || !secret.empty() ? secret.c_str() : nullptr, nullptr);
  } else {
    CWebPanelApp app(false, creator_, parentWindow_, 0);
    if (!app.HasPanel()) {
      result = E_FAIL;  // the panel could not be made
    } else {
      CWebPanelApp::SetURL(query.c_str());
      CWebPanelApp::SetComment(parameters);
      result = app.LoginCAS(name.c_str(), secret.c_str());
      if (result == 1) result = 0;
    }
  }
  if (result >= 0 && result != 2) {
    const std::string root = ZYLSysGetCASRootUrl();
    if (!root.empty()) ZYLSysLoginSessionDump("IDRENNA", root.c_str());
    ZYLSysLoginCredentialsUpdate(this, credentialsUpdate_);
  }
  return result;
}

ZYLSysResult ZYLSysLoginRequest::LoginLattix(const char* url, const char*, const char*, const char*, int, void*) {
  if (url == nullptr || *url == '\0') return E_FAIL;
  if (hubOn_) return E_NOTIMPL;
  // The data-management login needs the panel, which this build cannot show.
  return E_FAIL;
}

ZYLSysResult ZYLSysLoginRequest::GetTransient(const char* service, QALUnicodeString* url, QALUnicodeString* root,
                                              int value) {
  credentialsUpdate_ = static_cast<std::uint32_t>(value);
  std::string base = root != nullptr ? root->ToStdString() : "";
  if (base.empty()) base = ZYLSysGetCASRootUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string target = base + "/api/authenticated/cas/transient";
  if (service != nullptr && *service != '\0') target += "?service=" + ZYLSysFormEncode(service);
  ZYLSysResult result = E_FAIL;
  for (int attempt = 0; attempt < 3; ++attempt) {
    QALHttpClient client;
    void* data = nullptr;
    int length = 0;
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
      if (!ZYLSysReadTransientAnswer(body, &found)) return E_FAIL;
      if (url != nullptr) *url = QALUnicodeString::FromUTF8(found);
      return 0;
    }
    result = LoginCas(nullptr, nullptr, nullptr, nullptr);
    if (result < 0 || result == 2) return result;
  }
  return result;
}

ZYLSysResult ZYLSysLoginRequest::SetSecurityContext(const char* url, const char*, bool) {
  if (hubOn_) return E_NOTIMPL;
  if (url == nullptr) return E_FAIL;
  // The role selection page needs the panel, which this build cannot show.
  return E_FAIL;
}
