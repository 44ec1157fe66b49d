// Single sign-on without a panel (see the header).
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"
#include "platform/user.h"
#include "platform/user_path.h"

namespace {

constexpr unsigned kWholeBody = 1;
constexpr unsigned kHeaderMode = kQALHttpHeaderJoinComma;
constexpr unsigned kStatusCodeQuery = 19;
constexpr unsigned kSetCookieQuery = 43;
constexpr unsigned kLocationQuery = 33;
constexpr unsigned kFollow = kWholeBody | kQALHttpFlagKeepConnection;
// For requests whose first answer matters: the session check must see a redirect as something
// other than 200, and the form post must leave its own headers readable.
constexpr unsigned kNoFollow = kFollow | kQALHttpFlagNoRedirect;
const char* const kFormAccept =
    "Accept: text/plain, application/x-ms-application, image/jpeg, application/xaml+xml, image/gif, image/pjpeg, "
    "application/x-ms-xbap, application/vnd\r\n";
const char* const kDefaultSuccess = "You have successfully logged into the Central Authentication Service";
constexpr std::string_view kAuthnStatus = "api/user/authn/status";

// Held for a whole form login, so logins in this process run one after another.
std::mutex g_formLoginMutex;
std::atomic<unsigned> g_dumpCounter{0};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One GET; the body (at most kZYLSysSsoMaxAnswer bytes kept) goes to `body`.
ZYLSysResult Get(QALHttpClient& client, const std::string& url, unsigned flags, std::string* body, bool* hasBody) {
  void* data = nullptr;
  int length = 0;
  const ZYLSysResult result = client.Get(url.c_str(), flags, &data, &length, nullptr);
  // Both outputs are set whatever the result, because the form login tells a failure with a body
  // from one without.
  body->clear();
  *hasBody = data != nullptr && length > 0;
  if (*hasBody) {
    // A longer answer is cut at the limit, not refused. The copy lets the client's buffer be freed
    // below.
    body->assign(static_cast<const char*>(data),
                 std::min(static_cast<std::size_t>(length), kZYLSysSsoMaxAnswer));
  }
  std::free(data);
  return result;
}

// The answer's redirect target: the client's kept redirect URL, else the
// Location header made absolute against `base`.
std::string RedirectOf(QALHttpClient& client, const std::string& base) {
  if (const char* kept = client.GetRedirectUrl(); kept != nullptr && *kept != '\0') return kept;
  char* value = nullptr;
  std::size_t length = 0;
  std::string location;
  if (client.GetResponseHeaders(&value, &length, nullptr, kLocationQuery, nullptr) >= 0 && value != nullptr) {
    location.assign(value, length);
  }
  std::free(value);
  // The reported length may take in line ends or a closing NUL, which would spoil the URL.
  while (!location.empty() && (location.back() == '\r' || location.back() == '\n' || location.back() == '\0')) {
    location.pop_back();
  }
  if (!location.empty() && location.front() == '/') {
    const std::size_t scheme = base.find("://");
    const std::size_t slash = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
    location = base.substr(0, slash) + location;
  }
  return location;
}

// A login URL may carry a password: https, or plain http to this machine only.
bool SafeLoginUrl(std::string_view url) {
  // Only the scheme is compared in lower case, so the first 32 characters are enough. The host
  // below is compared as written.
  std::string lower(url.substr(0, std::min<std::size_t>(url.size(), 32)));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("https://", 0) == 0) return true;
  if (lower.rfind("http://", 0) != 0) return false;
  std::string_view rest = url.substr(7);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information is refused, since "localhost:80@other" cut at its first colon would read as
  // "localhost" while the request goes to "other".
  if (Contains(authority, "@")) return false;
  std::string_view host = authority;
  // A bracketed address has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]". With no closing bracket, npos + 1 wraps to 0 and the empty host is refused.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The dump's result is dropped, so a dump that fails cannot turn a completed login into an error.
bool Success(const char* loginUrl) {
  if (QALGetEnvU("QMB_TVX_JSESSION_DIR")) ZYLSysLoginSessionDump("IDRENNA", loginUrl);
  return true;
}

// Reads the environment at every call; the "once" comes from callers that keep the value in a
// static.
std::string EnvOnce(const char* name) {
  std::string value;
  QALGetEnvU(name, &value);
  return value;
}

}  // namespace

std::string ZYLSysGetCASRootUrl() {
  std::string root;
  if (!QALGetEnvU("VIZOZIZAVARA_DUZ_IZI", &root) || root.empty()) return {};
  if (root.back() != '/') root += '/';
  return root;
}

unsigned ZYLSysGetAuthCheckMethod() {
  static const unsigned bits = [] {
    const std::string text = EnvOnce("ZYL_AUTHCHECKMETHOD");
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be a decimal number, otherwise no bit is set: "4x" gives 0, "12" gives
    // bits 8 and 4, and "20" gives 4 because only the low four bits are kept.
    if (text.empty() || end == nullptr || *end != '\0' || value > 0xFFFFFFFFul) return 0u;
    return static_cast<unsigned>(value) & 0xFu;
  }();
  return bits;
}

QALUnicodeString ZYLSysGetCASCookieName() {
  // The tenant must be settled before the first call, as the name is never built again. Tenant
  // "AB1" gives "CASTGC_ab1"; an empty tenant leaves the plain name.
  static const std::string name = [] {
    std::string result = "CASTGC";
    if ((ZYLSysGetAuthCheckMethod() & kZYLSysAuthPlainCookie) == 0 && ZYLSysIsCloudTenant()) {
      std::string tenant = ZYLSysGetCurrentTenantId();
      std::transform(tenant.begin(), tenant.end(), tenant.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!tenant.empty()) result += "_" + tenant;
    }
    return result;
  }();
  return QALUnicodeString::FromUTF8(name);
}

int ZYLSysHttpStatusCode(QALHttpClientBase& client) {
  char* value = nullptr;
  std::size_t length = 0;
  const ZYLSysResult result = client.GetResponseHeaders(&value, &length, nullptr, kStatusCodeQuery, nullptr);
  if (result < 0 || value == nullptr) {
    std::free(value);
    std::printf("*** ERROR: Could not get HTTP status code\n");
    std::fflush(stdout);
    return 0;
  }
  // The value ends at the first NUL or at the reported length, whichever comes first, so it need
  // not be terminated.
  const std::string text(value, strnlen(value, length));
  std::free(value);
  const int status = std::atoi(text.c_str());
  // Text that is not a number becomes 0 in atoi and is caught here too. Callers can take 0 as "no
  // status".
  if (status < 100) {
    std::printf("*** ERROR: (%s) is not a valid HTTP status code\n", text.c_str());
    std::fflush(stdout);
    return 0;
  }
  return status;
}

ZYLSysResult CheckIfCASValid(const QALUnicodeString& root, QALUnicodeString* user, QALUnicodeString* email,
                             std::string* body, bool keepBody) {
  // Outputs are cleared before anything can fail, so no caller sees values of an earlier check.
  if (user != nullptr) *user = QALUnicodeString();
  if (email != nullptr) *email = QALUnicodeString();
  if (body != nullptr) body->clear();
  static ZYLSysTracer* tracer = nullptr;
  QALHttpTools::GetArchTracer(&tracer);
  if (tracer != nullptr) tracer->Print("[%08u]CheckIfCASValid", 0u);
  std::string url = root.ToStdString();
  if (url.empty()) return E_FAIL;
  if (tracer != nullptr) tracer->Print("[%08u]CheckIfCASValid CASURL=<%s>", 0u, QALHttpMaskForTrace(url).c_str());
  if (url.back() != '/') url += '/';
  url += "api/authenticated/user/me";
  QALHttpClient client;
  client.AddRequestHeaders("Accept: application/json\r\n", kHeaderMode);
  const std::uint32_t timeout = 3000;
  for (unsigned option : {2u, 5u, 6u}) client.SetOptions(option, &timeout, sizeof timeout);
  std::string answer;
  bool hasBody = false;
  std::string name, mail;
  // Stands for a failed request and for any status other than 200.
  ZYLSysResult result = kZYLSysSessionExpired;
  // Redirects are not followed: a service that sends an expired session to its login page would
  // otherwise end in a 200 and look valid.
  if (Get(client, url, kNoFollow, &answer, &hasBody) >= 0 && ZYLSysHttpStatusCode(client) == 200) {
    if (tracer != nullptr) tracer->Print("[%08u]CheckIfCASValid CAS IS VALID", 0u);
    ZYLSysJSON document;
    document.SetMaxTextSize(kZYLSysSsoMaxAnswer);
    ZYLSysJSONValue value;
    result = document.Parse(value, std::string_view(answer));
    const ZYLSysJSONValue& fields = value.GetMember("fields");
    name = fields.GetMember("username").GetString();
    mail = fields.GetMember("email").GetString();
  }
  // Both fields are required, and this replaces a parse error as well. An answer with a username
  // but no email counts as expired, yet `user` is still filled below, so callers must go by the
  // result and not by the strings.
  if (name.empty() || mail.empty()) result = kZYLSysSessionExpired;
  if (user != nullptr) *user = QALUnicodeString::FromUTF8(name);
  if (email != nullptr) *email = QALUnicodeString::FromUTF8(mail);
  // The body is handed over for an expired session too, whenever the answer had one.
  if (keepBody && body != nullptr && hasBody) *body = answer;
  return result;
}

ZYLSysResult ZYLSysCASCheckRoot(QALUnicodeString* user, QALUnicodeString* email, std::string* body, bool keepBody) {
  return CheckIfCASValid(QALUnicodeString::FromUTF8(ZYLSysGetCASRootUrl()), user, email, body, keepBody);
}

bool ZYLSysFindLoginTicket(std::string_view page, std::string* ticket) {
  struct Pattern {
    std::string_view start;
    std::string_view end;
  };
  // The end mark matches the quoting of the start: \"lt\":\"T1\" and "lt":"T1" both give T1, with
  // no backslash left in the ticket.
  static const Pattern kPatterns[] = {
      {"\\\"lt\\\":\\\"", "\\\""},
      {"\"lt\":\"", "\""},
  };
  for (const Pattern& pattern : kPatterns) {
    const std::size_t at = page.find(pattern.start);
    if (at == std::string_view::npos) continue;
    const std::size_t from = at + pattern.start.size();
    const std::size_t to = page.find(pattern.end, from);
    // A start mark without its end gives up at once; the later forms are not tried, and `ticket`
    // stays untouched.
    if (to == std::string_view::npos) return false;
    *ticket = std::string(page.substr(from, to - from));
    return true;
  }
  // A form field: name="lt" and the next value=".
  const std::size_t name = page.find("name=\"lt\"");
  if (name == std::string_view::npos) return false;
  // The search starts at the field's name, so a value earlier in the page is not taken. The 7
  // below is the length of value=" itself.
  const std::size_t value = page.find("value=\"", name);
  if (value == std::string_view::npos) return false;
  const std::size_t from = value + 7;
  const std::size_t to = page.find('"', from);
  if (to == std::string_view::npos) return false;
  *ticket = std::string(page.substr(from, to - from));
  return true;
}

// A form value is encoded as the hub's query values are.
std::string ZYLSysFormEncode(std::string_view value) { return ZYLSysArgPercentEncode(value); }

ZYLSysResult ZYLSysCASFormLogin(const char* loginUrl, const char* user, const char* password, const char* success) {
  if (loginUrl == nullptr || user == nullptr || password == nullptr) return E_INVALIDARG;
  // Checked before the first request, so neither the page nor the password travels to a refused
  // URL.
  if (!SafeLoginUrl(loginUrl)) return E_INVALIDARG;
  const std::lock_guard<std::mutex> lock(g_formLoginMutex);
  const std::string url = loginUrl;
  const std::string_view successText = success != nullptr ? success : kDefaultSuccess;
  std::string page;
  std::string redirect;
  {
    QALHttpClient client;
    client.AddRequestHeaders(kFormAccept, kHeaderMode);
    bool hasBody = false;
    const ZYLSysResult got = Get(client, url, kFollow, &page, &hasBody);
    // Must be read while this client lives; the post below uses a new one.
    redirect = RedirectOf(client, url);
    if (got < 0 && hasBody) return E_FAIL;
    // An answer without a body still counts as logged in when the redirect carries a service
    // ticket.
    if (got < 0 || !hasBody) return Contains(redirect, "ticket=ST") ? 0 : E_ACCESSDENIED;
  }
  // Already logged in?
  if (Contains(page, successText)) return Success(loginUrl) ? 0 : E_FAIL;
  if (!redirect.empty()) {
    // At the status address the body decides and must be exactly AUTHENTICATED; elsewhere a
    // redirect to the profile page is the sign. The password has not been sent in either case.
    const bool status = Contains(redirect, kAuthnStatus);
    if ((status && page == "AUTHENTICATED") || (!status && Contains(redirect, "my-profile"))) {
      return Success(loginUrl) ? 0 : E_FAIL;
    }
    // Returns directly and not through Success, so this path writes no session dump.
    if (Contains(redirect, "ticket=ST")) return 0;
  }
  std::string ticket;
  if (!ZYLSysFindLoginTicket(page, &ticket)) return E_FAIL;
  // Each value is encoded on its own, so a "&" or "=" in a password cannot start another form
  // field.
  const std::string form = "username=" + ZYLSysFormEncode(user) + "&password=" + ZYLSysFormEncode(password) +
                           "&lt=" + ZYLSysFormEncode(ticket) + "&_eventId=submit";
  QALHttpClient poster;
  poster.AddRequestHeaders(kFormAccept, kHeaderMode);
  poster.AddRequestHeaders("Cache-control: no-cache\r\n", kHeaderMode);
  void* answer = nullptr;
  int answerLength = 0;
  // The answer's body is not used: the login is judged by the cookie or the redirect it sets.
  poster.PostData(url.c_str(), kNoFollow, form.data(), form.size(), 0, nullptr, &answer, &answerLength);
  std::free(answer);
  bool loggedIn = false;
  if (!Contains(url, "redirect_authn_status=true")) {
    // The "=" keeps a plain "CASTGC" from matching a tenant's "CASTGC_ab1=".
    const std::string wanted = ZYLSysGetCASCookieName().ToStdString() + "=";
    std::size_t index = 0;
    // Walks the Set-Cookie headers one by one until the wanted cookie turns up or none is left;
    // the guard ends the loop after 256 calls.
    for (int guard = 0; guard < 256 && !loggedIn; ++guard) {
      char* value = nullptr;
      std::size_t length = 0;
      const std::size_t before = index;
      const ZYLSysResult result = poster.GetResponseHeaders(&value, &length, &index, kSetCookieQuery, nullptr);
      if (result < 0 || value == nullptr) {
        std::free(value);
        break;
      }
      loggedIn = Contains(std::string_view(value, strnlen(value, length)), wanted);
      std::free(value);
      // When the client did not advance the index, step it here, or the same header would be read
      // again.
      if (index == before) ++index;
    }
  } else {
    // The post did not follow its redirect, so a second client does, and the login counts only if
    // the final body is exactly AUTHENTICATED.
    const std::string next = RedirectOf(poster, url);
    if (!next.empty()) {
      QALHttpClient reader;
      reader.AddRequestHeaders(kFormAccept, kHeaderMode);
      std::string text;
      bool hasBody = false;
      loggedIn = Get(reader, next, kFollow, &text, &hasBody) >= 0 && text == "AUTHENTICATED";
    }
  }
  if (!loggedIn) return E_ACCESSDENIED;
  return Success(loginUrl) ? 0 : E_FAIL;
}

ZYLSysResult ZYLSysWriteTextFile(const char* path, std::string_view text) {
  if (path == nullptr || *path == '\0') return E_FAIL;
  platform::UniqueFd file;
  // Each step returns nonzero on failure and the chain stops there, so nothing is written to a
  // file that could not be emptied.
  if (platform::OpenForAppend(path, file) || platform::TruncateToStart(file.Get()) ||
      platform::WriteAll(file.Get(), text.data(), text.size())) {
    return E_FAIL;
  }
  return 0;
}

ZYLSysResult ZYLSysLoginSessionDump(const char* service, const char* url) {
  // Kept from the first call on, so a later change of the variable does not move the dumps.
  static const std::string folder = EnvOnce("QMB_TVX_JSESSION_DIR");
  if (folder.empty() || service == nullptr || url == nullptr) return 0;
  // Only a folder of this user's, writable by nobody else.
  std::string reason;
  platform::FileInfo info;
  const std::uint32_t uid = platform::CurrentUserId();
  // 022 is the write bit of group and others: mode 0755 passes, 0775 leaves 020 and is refused.
  if (platform::CheckPathOfUser(folder, uid, reason) || platform::GetFileInfo(folder, info, false) ||
      !info.isDirectory || info.owner != uid || (info.permissions & 022) != 0) {
    return E_ACCESSDENIED;
  }
  char numbers[32];
  // The remainders keep the fields at five and four digits: process 123456 with counter 7 gives
  // "23456_0007_".
  std::snprintf(numbers, sizeof numbers, "%05d_%04d_",
                static_cast<int>(platform::CurrentProcessId() % 100000u),
                static_cast<int>(g_dumpCounter.load() % 10000u));
  const std::string prefix = folder + (folder.back() == '/' ? "" : "/") + numbers + service;
  ZYLSysWriteTextFile((prefix + "_URL.txt").c_str(), url);
  std::string cookies;
  // From here the result is that of the cookies alone; a URL file that could not be written does
  // not change it.
  ZYLSysResult result = QALSysGetCookie(url, nullptr, &cookies, 2);
  if (result >= 0 && !cookies.empty()) {
    result = ZYLSysWriteTextFile((prefix + "_COOKIES.txt").c_str(), cookies);
    // Moves on only after a dump with cookies; the prefix was built before, so both files of one
    // dump share a number.
    ++g_dumpCounter;
  }
  return result;
}
