// The login facade (see the header).
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

namespace {

std::mutex g_facadeMutex;
std::mutex g_stateMutex;
std::string g_url;
std::string g_comment;
std::atomic<bool> g_success{false};
std::atomic<bool> g_casLogin{false};
std::atomic<ZYLSysPanelFactory> g_browserFactory{nullptr};
std::atomic<ZYLSysPanelFactory> g_legacyFactory{nullptr};

std::string Url() {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_url;
}

std::string Comment() {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_comment;
}

std::string CurrentNavigation(IWebPanelDlg* panel) {
  QALUnicodeString url;
  panel->GetCurNavURL(url);
  return url.ToStdString();
}

}  // namespace

void ZYLSysRegisterPanelFactory(bool legacy, ZYLSysPanelFactory factory) {
  (legacy ? g_legacyFactory : g_browserFactory).store(factory);
}

bool ZYLSysUsesLegacyPanel() {
  static const bool legacy = QALGetEnvU("ZYLSysDlgDisableWebView");
  return legacy;
}

bool ZYLSysIsEndOfBrowseLoginIdrenna(IWebPanelDlg* panel) {
  if (panel == nullptr) return true;
  const std::string url = CurrentNavigation(panel);
  if (!ZYLSysIsAuthnStatusUrl(url, Url(), ZYLSysGetCASRootUrl())) return false;
  QALUnicodeString html;
  if (panel->GetHTML(html) < 0) return false;
  const std::string text = html.ToStdString();
  return ZYLSysUsesLegacyPanel() ? text == "AUTHENTICATED" : text.find("AUTHENTICATED") != std::string::npos;
}

CWebPanelApp::CWebPanelApp(bool passwordRequired, unsigned char creator, void* parentWindow,
                           std::uint32_t extraExStyleForFactory)
    : creator_(creator) {
  {
    const std::lock_guard<std::mutex> lock(g_facadeMutex);
    if (!IsZYLCommunicationHubOn()) {
      const ZYLSysPanelFactory factory = (ZYLSysUsesLegacyPanel() ? g_legacyFactory : g_browserFactory).load();
      if (factory != nullptr) panel_.reset(factory(0, parentWindow, extraExStyleForFactory));
    }
    if (panel_) panel_->SetPasswordRequired(passwordRequired);
  }
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  g_url.clear();
  g_success = false;
  g_casLogin = false;
}

CWebPanelApp::~CWebPanelApp() {
  const std::lock_guard<std::mutex> lock(g_facadeMutex);
  panel_.reset();
}

int CWebPanelApp::SetURL(const char* url) {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  g_url = url != nullptr ? url : "";
  return 0;
}

int CWebPanelApp::SetComment(const char* comment) {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  g_comment = comment != nullptr ? comment : "";
  return 0;
}

bool CWebPanelApp::IsCASLogin() { return g_casLogin; }

int CWebPanelApp::Show() {
  for (const auto& [index, bits] : {std::pair<int, std::uint32_t>{kZYLSysPanelStyle, extraStyle},
                                    std::pair<int, std::uint32_t>{kZYLSysPanelExStyle, extraExStyle}}) {
    if (bits == 0) continue;
    std::uint32_t style = 0;
    panel_->GetDlgStyle(&style, index);
    panel_->SetDlgStyle(style | bits, index);
  }
  errno = 0;
  const int result = panel_->ShowModal();
  if (result == 1) return 1;
  panel_->SetLogonDone(false);
  if (result == 2) return 2;
  return static_cast<int>(0x80070000u | static_cast<unsigned>(errno & 0xFFFF));
}

bool CWebPanelApp::IsEndOfBrowseLoginCAS(IWebPanelDlg* panel) {
  if (panel == nullptr) return true;
  const std::string url = CurrentNavigation(panel);
  const std::string root = ZYLSysGetCASRootUrl();
  if (ZYLSysIsTicketUrl(url, Url(), root)) {
    g_success = true;
    g_casLogin = true;
    return true;
  }
  if (ZYLSysIsAuthnStatusUrl(url, Url(), root)) return ZYLSysIsEndOfBrowseLoginIdrenna(panel);
  return false;
}

int CWebPanelApp::LoginCAS(const char* user, const char* password) {
  if (!panel_) return 0;
  QALUnicodeString name, email, answer;
  if (ZYLSysCASUrlCheck(&name, &email, &answer, 0) == 0) {
    panel_->SetUsername(name);
    return 1;
  }
  const std::string url = Url();
  const QALUnicodeString wideUrl = QALUnicodeString::FromUTF8(url);
  panel_->SetURL(wideUrl);
  panel_->SetDlgName(wideUrl);
  panel_->SetComment(QALUnicodeString::FromUTF8(Comment()));
  panel_->SetUsername(QALUnicodeString(user));
  panel_->SetPassword(QALUnicodeString(password));
  int count = 0;
  std::string value;
  if (ZYLSysTSGetArg("User", &count, &value) == 0) panel_->SetUsername(QALUnicodeString::FromUTF8(value));
  if (ZYLSysTSGetArg("Password", &count, &value) == 0) panel_->SetPassword(QALUnicodeString::FromUTF8(value));
  panel_->SetMode(3);
  if (url.find("redirect_authn_status=true") != std::string::npos) {
    panel_->SetCallBackStopBrowse([](IWebPanelDlg* panel) { return ZYLSysIsEndOfBrowseLoginIdrenna(panel); });
  } else {
    panel_->SetCallBackStopBrowse([this](IWebPanelDlg* panel) { return IsEndOfBrowseLoginCAS(panel); });
  }
  return Show();
}

int CWebPanelApp::ConsumeTransient(const QALUnicodeString& url) {
  if (!panel_) return 0;
  panel_->SetURL(url);
  panel_->SetComment("");
  panel_->SetMode(3);
  panel_->SetCallBackStopBrowse([](IWebPanelDlg* panel) { return ZYLSysIsEndOfBrowseLoginIdrenna(panel); });
  return Show();
}
