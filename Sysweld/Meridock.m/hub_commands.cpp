/*
 * Splits the requests reaching the hub between commands it runs itself and traffic it forwards. A
 * command passes fixed gates in order: the Host and Origin rule, the exact match for Exit, the
 * refusal of credentials in the query, then the reading of the query fields and the prefix table.
 * Login commands also take a form body before they run. The branches that run an operation send
 * its result through one reply helper, which closes the socket; refusals close it too. The port
 * that commands are checked against is shared state and must be set before a command can pass.
 */
#include "Sysweld/Meridock.m/hub_commands.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"
#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/Meridock.m/hub_forward.h"
#include "Sysweld/Meridock.m/hub_program.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

namespace {

// Row arguments for QALSysSHSendAnswer, not HTTP status codes: 32, for example, reaches the client
// as 413.
constexpr int kRowBadRequest = 7;
constexpr int kRowForbidden = 9;
constexpr int kRowNotFound = 10;
constexpr int kRowTooLarge = 32;
constexpr std::size_t kMaxCredentialsBody = 64 * 1024;

// Stays 0 until HubSetCommandPort runs, and HubCommandAllowed refuses port 0, so no command runs
// before that.
std::atomic<std::uint16_t> g_commandPort{0};

// An answer of the hub's own (403, 400, 404...) after which the socket closes.
void RefuseAndClose(QALSockets* socket, int row, const char* body) {
  QALSysSHSendAnswer(row, body, std::strlen(body), nullptr, kQALSysSHSendNow | kQALSysSHNoKeepAlive, &socket, nullptr);
  socket->Close();
}

// Keeps a malformed value (nullopt) apart from an empty one. ReadCredentials refuses the first,
// while QueryField turns both into an empty string.
std::optional<std::string> Decoded(std::string_view value) {
  if (value.empty()) return std::string();
  std::string decoded;
  if (QALSysCodeUrlSpan(value, &decoded, kQALSysUrlDecode) < 0) return std::nullopt;
  return decoded;
}

// A query field, read whole and decoded; absent (or undecodable) is empty.
std::string QueryField(QALSysHTTPRequest* message, const char* name, bool* present = nullptr) {
  if (present != nullptr) *present = false;
  // Measuring: 0 for a field without value, a failure with the value's
  // length for one with a value, a failure and no length when absent.
  std::size_t length = 0;
  if (message->GetQueryParameter(name, nullptr, 0, &length) != kQALSysOk && length == 0) return std::string();
  // Set before the value is read, so a field counts as present even when its value is empty or
  // cannot be decoded.
  if (present != nullptr) *present = true;
  if (length == 0) return std::string();
  std::string raw(length + 1, '\0');
  if (message->GetQueryParameter(name, raw.data(), raw.size(), &length) != kQALSysOk) return std::string();
  raw.resize(length);
  return Decoded(raw).value_or(std::string());
}

// Relies on presence alone: "Password=" with no value still counts, so the credentials check in
// HubHandleCommand catches it.
bool QueryHas(QALSysHTTPRequest* message, const char* name) {
  bool present = false;
  QueryField(message, name, &present);
  return present;
}

// One request's arguments. The user and password are filled only by ReadCredentials, never from
// the query; hasArgValue tells an empty ArgValue from an absent one.
struct Fields {
  std::string url, user, password, params, service, argName, argValue;
  bool hasArgValue = false;
  unsigned flags = 0;
  bool boolean = false;
};

Fields ReadQueryFields(QALSysHTTPRequest* message) {
  Fields fields;
  fields.url = QueryField(message, "Url");
  bool present = false;
  const std::string identity = QueryField(message, "IdrennaUrl", &present);
  // Presence decides, not content: an empty "IdrennaUrl=" still replaces a filled Url.
  if (present) fields.url = identity;
  fields.params = QueryField(message, "Params");
  fields.service = QueryField(message, "Service");
  // Absent or non-numeric text gives 0. Only decimal is read, so "0x10" is 0 as well.
  fields.flags = static_cast<unsigned>(std::strtoul(QueryField(message, "Flags").c_str(), nullptr, 10));
  // Only a number equal to 1 is true; "true" parses as 0 and so is false.
  fields.boolean = std::atoi(QueryField(message, "Bool").c_str()) == 1;
  fields.argName = QueryField(message, "ArgName");
  fields.argValue = QueryField(message, "ArgValue", &fields.hasArgValue);
  return fields;
}

// The credentials of a login from its form body. False (the answer sent)
// when the body is not a form or is too large.
bool ReadCredentials(QALSysHTTPRequest* message, QALSockets* socket, Fields& fields) {
  int method = 0;
  message->GetMethodIndex(&method);
  // The user and password stay empty here, and OrNull later hands them to the login as null
  // pointers.
  if (method != kQALSysMethPost) return true;  // the login with the panel
  std::size_t length = 0;
  message->GetHeaderLength(3, &length);
  std::string type(length + 1, '\0');
  message->GetHeader(3, type.data(), type.size());
  type.resize(std::strlen(type.c_str()));
  std::string_view value(type);
  // Reduces the header to its bare media type: if the text carries the header's name, that goes
  // first, then any parameters. "Content-Type: application/x-www-form-urlencoded; charset=utf-8"
  // becomes "application/x-www-form-urlencoded".
  if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) value.remove_prefix(colon + 1);
  value = HubTrim(value.substr(0, value.find(';')));
  std::string body;
  bool tooLarge = false;
  // The body is read before its type is judged, so a body that is both too large and not a form
  // gets the too-large answer.
  while (true) {
    void* piece = nullptr;
    std::size_t size = 0;
    const int received = message->Receive(socket, &piece, 65536, &size);
    // Each received piece belongs to this loop and is released with free on every way out of the
    // iteration, the early return and the breaks included.
    std::unique_ptr<void, decltype(&std::free)> owned(piece, &std::free);
    // A failed receive closes the socket without sending an answer.
    if (received != kQALSysOk) {
      socket->Close();
      return false;
    }
    if (piece == nullptr || size == 0) break;
    // Checked before appending, so the body never grows past the limit: 65536 bytes in total pass,
    // one more is refused.
    if (body.size() + size > kMaxCredentialsBody) {
      tooLarge = true;
      break;
    }
    body.append(static_cast<const char*>(piece), size);
  }
  if (tooLarge) {
    RefuseAndClose(socket, kRowTooLarge, "Request body too large");
    return false;
  }
  if (!HubEqualsNoCase(value, "application/x-www-form-urlencoded")) {
    RefuseAndClose(socket, kRowBadRequest, "Credentials come as application/x-www-form-urlencoded");
    return false;
  }
  std::size_t at = 0;
  // The end is capped at the body's size, so the last pair moves the position one past it and ends
  // the loop. For "a=1&b=2" (7 bytes) the pairs start at 0 and 4, then the position becomes 8. An
  // empty body gives one empty pair, which matches no name.
  while (at <= body.size()) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string_view pair = std::string_view(body).substr(at, end - at);
    const std::size_t equals = pair.find('=');
    // Only the first "=" splits, so "Password=a=b" yields "a=b". Names are compared undecoded and
    // with case, and a repeated field keeps its last value.
    const std::string_view name = pair.substr(0, equals);
    const std::string_view raw = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (name == "UserName" || name == "Password") {
      const std::optional<std::string> decoded = Decoded(raw);
      if (!decoded) {
        RefuseAndClose(socket, kRowBadRequest, "Bad form encoding");
        return false;
      }
      (name == "UserName" ? fields.user : fields.password) = *decoded;
    }
    at = end + 1;
  }
  return true;
}

// The pointer borrows the string's buffer, so the string must outlive the call it is passed to.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The fixed head gives no content length, so closing the socket is what marks the end of the body.
void Reply(QALSockets* socket, const std::string& body) {
  std::string answer(HubCommandReplyHead);
  answer += body;
  socket->BasicSend(answer.data(), answer.size());
  socket->Close();
}

std::string Number(int result) { return std::to_string(result); }

// LoginLattix: notes the application's base URL once, logs in, and notes the
// dashboard's URL from the tenant's services.
int RunLoginLattix(ZYLSysLoginRequest& login, const Fields& fields) {
  int count = 0;
  std::string known;
  // A non-empty "Url" already noted is kept, so a later login to another application does not
  // replace it. The noting happens before the login and does not depend on its result.
  if (ZYLSysTSGetArg("Url", &count, &known) != 0 || count == 0 || known.empty()) {
    std::size_t at = fields.url.find("lxqLogin.jsp?");
    if (at == std::string::npos) at = fields.url.find("lxqLogin.jsp");
    if (at != std::string::npos) ZYLSysTSAddArg("Url", std::string_view(fields.url).substr(0, at));
  }
  const int result =
      login.LoginLattix(OrNull(fields.url), OrNull(fields.user), OrNull(fields.password), OrNull(fields.params), 0,
                        nullptr);
  ZYLSysTenantData tenant;
  // Runs whatever the login returned. A failure here is only traced, and the caller still gets the
  // login's own result.
  const int found = ZYLSysGetCurrentTenantDataNoCAS(&tenant);
  if (found < 0) {
    HubTrace("server: ZYLSysGetCurrentTenantDataNoCAS FAILED, Error=<%d>", found);
  } else {
    ZYLSysTSAddArg("PanorelUrl", tenant.urls[1]);
  }
  return result;
}

// Whatever follows the prefix is ignored, so a query or a longer name still matches:
// "/VqHub/LoginCaX?Url=u1" runs the LoginCa branch.
bool Prefix(const char* target, const char* prefix) { return std::strncmp(target, prefix, std::strlen(prefix)) == 0; }

}  // namespace

void HubSetCommandPort(std::uint16_t port) { g_commandPort.store(port); }

bool HubCommandAllowed(std::string_view headerLines, std::uint16_t port) {
  int hosts = 0;
  bool hostGood = false;
  bool origin = false;
  HubForEachLine(headerLines, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = HubTrim(line.substr(0, colon));
    const std::string_view value = HubTrim(line.substr(colon + 1));
    if (HubEqualsNoCase(name, "Origin")) origin = true;
    if (!HubEqualsNoCase(name, "Host")) return;
    ++hosts;
    const std::string suffix = ":" + std::to_string(port);
    // The size test keeps the subtraction from wrapping and demands a non-empty host. What
    // precedes the port must equal an accepted name in full, so "127.0.0.1.evil.example:5000"
    // fails although its port fits.
    hostGood = value.size() > suffix.size() && value.substr(value.size() - suffix.size()) == suffix &&
               (value.substr(0, value.size() - suffix.size()) == "127.0.0.1" ||
                HubEqualsNoCase(value.substr(0, value.size() - suffix.size()), "localhost"));
  });
  // Each Host line overwrites hostGood, so the count must be exactly 1 for the flag to speak for
  // the whole request.
  return port != 0 && hosts == 1 && hostGood && !origin;
}

int HubRequestCallback(QALSysHTTPRequest* message, QALSockets* socket, int* status, int* stop, void* userData) {
  if (message == nullptr || socket == nullptr || status == nullptr || stop == nullptr) return kQALSysFail;
  *status = 0;
  *stop = 0;
  if (userData == nullptr) {
    *stop = -1;
    return kQALSysFail;
  }
  std::size_t length = 0;
  message->GetURI(nullptr, 0, &length, kQALSysUriWithQuery);
  if (length == 0) return kQALSysFail;
  std::string target(length + 1, '\0');
  if (const int result = message->GetURI(target.data(), target.size(), &length, kQALSysUriWithQuery)) return result;
  target.resize(std::strlen(target.c_str()));
  // Only a target that starts with the path matches; an absolute URL with "/VqHub/" further in is
  // forwarded.
  if (target.compare(0, 7, "/VqHub/") == 0) return HubHandleCommand(target.c_str(), message, socket, stop);
  // Inside a tunnel the client names the host only in its CONNECT.
  if (const auto* authority = static_cast<const std::string*>(message->GetUserData())) {
    // Whoever sets the message's user data must store a pointer to a std::string there, since the
    // cast cannot check it.
    target = HubTunnelUrl(*authority, target);
  }
  return ForwardRequest(target.c_str(), message, socket, stop);
}

int HubHandleCommand(const char* target, QALSysHTTPRequest* message, QALSockets* socket, int* stop) {
  if (target == nullptr || message == nullptr || socket == nullptr || stop == nullptr) return kQALSysFail;
  std::size_t length = 0;
  message->GetHeaderLength(6, &length);
  std::string headers(length + 1, '\0');
  message->GetHeader(6, headers.data(), headers.size());
  headers.resize(std::strlen(headers.c_str()));
  if (!HubCommandAllowed(headers, g_commandPort.load())) {
    HubTrace("server: Command refused: not from this hub's own address, or from a web page");
    RefuseAndClose(socket, kRowForbidden, "Forbidden");
    return kQALSysFail;
  }
  // Compared whole, unlike the prefixes below: "/VqHub/Exit?x=1" does not stop the hub and falls
  // through to the 404.
  if (std::strcmp(target, "/VqHub/Exit") == 0) {
    HubTrace("server: Command </VqHub/Exit>");
    *stop = -1;
    return kQALSysFail;
  }
  // Must come before the fields are read and any command is traced, so that a query with
  // credentials runs nothing.
  if (QueryHas(message, "UserName") || QueryHas(message, "Password")) {
    HubTrace("server: Command refused: credentials in the query");
    RefuseAndClose(socket, kRowBadRequest, "Credentials are not taken from the query");
    return kQALSysFail;
  }
  // Set ahead of the dispatch, so the login calls below find the argument present.
  ZYLSysTSAddArg("LoginWithUI", std::string_view());
  ZYLSysLoginRequest login(1, nullptr);
  Fields fields = ReadQueryFields(message);

  // No prefix in this chain begins another, so the order of the branches does not affect which one
  // runs.
  if (Prefix(target, "/VqHub/GetCookie")) {
    HubTrace("server: Command </VqHub/GetCookie>");
    std::string text;
    const int result = QALSysGetCookie(fields.url.c_str(), OrNull(fields.params), &text, fields.flags);
    // The result line is sent on failure too; with no cookie text the answer ends right after the
    // newline.
    Reply(socket, Number(result) + "\n" + text);
    return result;
  }
  if (Prefix(target, "/VqHub/LoginCa")) {
    HubTrace("server: Command </VqHub/LoginCas>");
    if (!ReadCredentials(message, socket, fields)) return kQALSysFail;
    const int result =
        login.LoginCas(OrNull(fields.url), OrNull(fields.user), OrNull(fields.password), OrNull(fields.params));
    Reply(socket, Number(result));
    return result;
  }
  if (Prefix(target, "/VqHub/LoginLattix")) {
    HubTrace("server: Command </VqHub/LoginLattix>");
    if (!ReadCredentials(message, socket, fields)) return kQALSysFail;
    const int result = RunLoginLattix(login, fields);
    Reply(socket, Number(result));
    return result;
  }
  if (Prefix(target, "/VqHub/GetTransient")) {
    HubTrace("server: Command </VqHub/GetTransient>");
    QALUnicodeString url, text;
    const int result = login.GetTransient(OrNull(fields.service), &url, &text, 0);
    Reply(socket, Number(result) + "\n" + url.ToStdString());
    return result;
  }
  if (Prefix(target, "/VqHub/SetSecurityContext")) {
    HubTrace("server: Command </VqHub/SetSecurityContext>");
    const int result = login.SetSecurityContext(OrNull(fields.url), OrNull(fields.params), fields.boolean);
    Reply(socket, Number(result));
    return result;
  }
  if (Prefix(target, "/VqHub/BurnCookie")) {
    HubTrace("server: Command </VqHub/BurnCookie>");
    const int result = QALSysBurnCookies();
    Reply(socket, Number(result));
    return result;
  }
  if (Prefix(target, "/VqHub/ZYLSysTSAd")) {
    HubTrace("server: Command </VqHub/ZYLSysTSAddArg> ArgName=<%s> / ArgValue=<%s>", fields.argName.c_str(),
             ZYLSysArgIsSecret(fields.argName) ? "***" : fields.argValue.c_str());
    // Without ArgValue a null pointer is passed, with "ArgValue=" an empty string. The cast picks
    // the overload that takes a pointer.
    const int result = fields.hasArgValue ? ZYLSysTSAddArg(fields.argName, fields.argValue)
                                          : ZYLSysTSAddArg(fields.argName, static_cast<const QALUnicodeString*>(nullptr));
    Reply(socket, Number(result));
    return result;
  }
  HubTrace("server: Command unknown");
  RefuseAndClose(socket, kRowNotFound, "Not found");
  return kQALSysFail;
}
