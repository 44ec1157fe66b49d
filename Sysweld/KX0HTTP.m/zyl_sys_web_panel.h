// The login panel as the login facade drives it, and the URL tests that end
// a panel's browsing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class IWebPanelDlg;

// True when the login is finished and the panel may close.
using ZYLSysStopBrowse = std::function<bool(IWebPanelDlg*)>;

// Window style indexes of SetDlgStyle and GetDlgStyle.
inline constexpr int kZYLSysPanelStyle = -16;
inline constexpr int kZYLSysPanelExStyle = -20;

// The login panel. The order of the operations is the panels' slot order.
class IWebPanelDlg {
 public:
  virtual int ShowModal() = 0;                                              // 0
  virtual int SetDlgName(const QALUnicodeString& name) = 0;                 // 1
  virtual int SetURL(const char* url) = 0;                                  // 2
  virtual int SetURL(const QALUnicodeString& url) = 0;                      // 3
  virtual int SetUsername(const QALUnicodeString& user) = 0;                // 4
  virtual int SetPassword(const QALUnicodeString& password) = 0;            // 5
  virtual int SetPlatform(const QALUnicodeString& platform) = 0;            // 6
  virtual int SetComment(const char* comment) = 0;                          // 7
  virtual int SetComment(const QALUnicodeString& comment) = 0;              // 8
  virtual int SetHTML(const QALUnicodeString& html) = 0;                    // 9
  virtual int SetHtml(const char* html) = 0;                                // 10
  virtual int SetMode(unsigned mode) = 0;                                   // 11
  virtual int SetCallBackStopBrowse(ZYLSysStopBrowse stop) = 0;             // 12
  virtual int GetDlgName(QALUnicodeString& name) = 0;                       // 13
  virtual int GetURL(QALUnicodeString& url) = 0;                            // 14
  virtual int GetCurURL(QALUnicodeString& url) = 0;                         // 15
  virtual int GetCurNavURL(QALUnicodeString& url) = 0;                      // 16
  virtual int GetHTML(QALUnicodeString& html) = 0;                          // 17
  virtual int GetCookies(QALUnicodeString& cookies) = 0;                    // 18
  virtual QALUnicodeString GetUsername() = 0;                               // 19
  virtual QALUnicodeString GetPassword() = 0;                               // 20
  virtual void SetPasswordRequired(bool required) = 0;                      // 21
  virtual bool GetLogonDone() = 0;                                          // 22
  virtual void SetLogonDone(bool done) = 0;                                 // 23
  virtual ~IWebPanelDlg() = default;                                        // 24 (destroy)
  virtual int SetDlgStyle(std::uint32_t style, int index) = 0;              // 25
  virtual int GetDlgStyle(std::uint32_t* style, int index) = 0;             // 26
  virtual int CreateModeless() = 0;                                         // 27
  virtual void Destroy() = 0;                                               // 28
  virtual bool IsVisible() = 0;                                             // 29
  virtual int Restore() = 0;                                                // 30
  virtual int Close() = 0;                                                  // 31
};

// The platform's certified domain as the daemon has it: CERTIFIED_DOMAIN of
// the restricted launcher.conf beside the program (root's or ours, writable
// by no one else), the default when unset or not a domain name; read once.
std::string ZYLSysCertifiedDomain();
// The domain that a launcher.conf text sets, read as the daemon reads it ("#"
// starts a comment, the name is trimmed, the last line wins), in lower case.
std::string ZYLSysCertifiedDomainOf(std::string_view configText);
// An http or https address taken apart: scheme and host in lower case, the
// port with the scheme's default (80, 443) made explicit.
struct ZYLSysPanelUrl {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  std::string path;   // without the query
  std::string query;  // without "?" and fragment
};
// False for any other scheme, an address without a host or a bad port.
bool ZYLSysSplitPanelUrl(std::string_view url, ZYLSysPanelUrl* out);
// Whether `url` belongs to the login begun at `startUrl`: the one rule of
// every check of the login panels (page scripts and their guard, the login
// message, the autofill, client certificates, the legacy panel, the URL
// tests that end a login). Origins are compared whole (scheme, host and
// port, default ports explicit): the start URL's, the CAS root's when it is
// https, and https on port 443 inside `certifiedDomain` (none when empty). A
// login begun on plain http keeps plain http on its own origin only.
bool ZYLSysIsLoginOrigin(std::string_view url, std::string_view startUrl, std::string_view casRoot,
                         std::string_view certifiedDomain);
std::string ZYLSysHostOf(std::string_view url);
// The URL tests that end a login take only URLs of the login's origins
// (ZYLSysIsLoginOrigin with ZYLSysCertifiedDomain).
// The CAS login's end: the path ends in "/Cygnet" with a "ticket" query item.
bool ZYLSysIsTicketUrl(std::string_view url, std::string_view startUrl, std::string_view casRoot);
// The identity service's status page: the path ends in "api/user/authn/status".
bool ZYLSysIsAuthnStatusUrl(std::string_view url, std::string_view startUrl, std::string_view casRoot);
// The last path segment is `page` (e.g. "lxqNavigator.jsp").
bool ZYLSysIsPanelPage(std::string_view url, std::string_view page, std::string_view startUrl,
                       std::string_view casRoot);
