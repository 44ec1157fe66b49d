// The HTTP client and the choice of its driver (see the header).
#include "Sysweld/KX0HTTP.m/qal_http_client.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_vq_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_wdriver.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"

namespace {

// The drivers of the system register here; tests replace them.
std::array<std::atomic<QALHttpDriverConstructor>, 256>& Constructors() {
  // The table is built once, on first use, and never freed, so it can still be read while static
  // objects are destroyed. It has one slot for each unsigned char value; a null slot means that no
  // driver is registered for that kind.
  static auto* table = [] {
    auto* built = new std::array<std::atomic<QALHttpDriverConstructor>, 256>{};
    (*built)[static_cast<unsigned char>(kQALHttpSocketDriverKind)].store(&QALHttpMakeVqDriver);
    // The default driver of every client.
    (*built)[static_cast<unsigned char>('W')].store(&QALHttpMakeWDriver);
    return built;
  }();
  return *table;
}

// "HTTPDriver", read once per process.
struct DriverSetting {
  // Whether the variable exists is kept apart from its value, because QALHttpUrlDriverKind asks
  // only for this flag, while CreateDriver looks at both.
  bool set = false;
  std::string value;
};
const DriverSetting& HttpDriverSetting() {
  static const DriverSetting setting = [] {
    DriverSetting read;
    // Runs inside the initialiser of a static, so threads that arrive together share one reading,
    // and a later change of the variable has no effect in this process.
    read.set = QALGetEnvU("HTTPDriver", &read.value);
    return read;
  }();
  return setting;
}

// Serialises every driver choice of the process.
std::mutex& SelectionMutex() {
  // Never freed, so a client used during static destruction can still lock it.
  static auto* mutex = new std::mutex;
  return *mutex;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// Swaps the slot atomically and answers the constructor it held, so a test can put that one back
// afterwards. Drivers already made are not touched.
QALHttpDriverConstructor QALHttpRegisterDriverConstructor(char kind, QALHttpDriverConstructor constructor) {
  return Constructors()[static_cast<unsigned char>(kind)].exchange(constructor);
}

// A kind without a constructor gives null. CreateDriver then leaves the client without a driver,
// while SelectDriver keeps the one it has.
QALHttpDriver* QALHttpMakeDriver(char kind, const char* userAgent, short major, short minor) {
  const QALHttpDriverConstructor constructor = Constructors()[static_cast<unsigned char>(kind)].load();
  return constructor != nullptr ? constructor(userAgent, major, minor) : nullptr;
}

char QALHttpUrlDriverKind(const char* url, bool driverSet) {
  if (url == nullptr) return 0;
  if (!driverSet) return 'W';
  if (StartsWith(url, "ws://")) return 'z';
  if (StartsWith(url, "https://")) return 's';
  if (StartsWith(url, "http://")) return 'D';
  return 0;
}

// ---- Construction and destruction -------------------------------------------------

QALHttpClient::QALHttpClient(const char* userAgent, short major, short minor)
    : QALHttpClient(false, userAgent, major, minor) {}

QALHttpClient::QALHttpClient(bool noCookieCache, const char* userAgent, short major, short minor) {
  // The hub state is read before the next call changes the hub's environment. SelectDriver later
  // uses hubOn_ to keep the first driver for the client's whole life.
  hubOn_ = IsZYLCommunicationHubOn();
  SetZYLCommunicationHubEnv("");
  CreateDriver(userAgent, major, minor, noCookieCache);
}

void QALHttpClientBase::CreateDriver(const char* userAgent, short major, short minor, bool noCookieCache) {
  // Only the preparation of the cookie cache depends on this test; the cookie hook and the driver
  // follow in every case.
  if (!noCookieCache && !QALHttpTools::IsCookieShareSession(nullptr)) {
    const bool webViewDisabled = ZYLSysUsesLegacyPanel();
    // The private cookie cache is loaded once by the cookie store when the
    // web view is there; the login panel's stand-in has none.
    if (!webViewDisabled) static_cast<void>(IsWebview2EnvAvailable());
  }
  // The HTTP layer's requests take their Cookie line from the store.
  QALSysRegisterCookieHook();
  const DriverSetting& setting = HttpDriverSetting();
  // An unset variable or the value "HTTP2" gives 'W'; any other value, such as "HTTP1", gives 'D'.
  const char kind = setting.set && setting.value != "HTTP2" ? 'D' : 'W';
  driver_ = QALHttpMakeDriver(kind, userAgent, major, minor);
}

QALHttpClientBase::~QALHttpClientBase() {
  if (driver_ != nullptr) {
    // The threads are released while the client's reference still keeps the driver alive; after
    // Release the pointer may no longer be used.
    driver_->ReleaseThreads();
    driver_->Release();
    driver_ = nullptr;
  }
  if (callback_ != nullptr) {
    callback_->Release();
    callback_ = nullptr;
  }
}

// ---- Driver choice ---------------------------------------------------------------

ZYLSysResult QALHttpClientBase::SelectDriver(const char* url) {
  // The lock is shared by all clients, so two of them never choose or replace drivers at the same
  // time. Every path answers 0: when no better driver can be made, the current one goes on
  // serving.
  std::lock_guard<std::mutex> lock(SelectionMutex());
  const char kind = driver_ != nullptr ? driver_->GetType() : 0;
  // With the hub on, the driver is neither replaced nor given a new request id.
  if (hubOn_ || driver_ == nullptr) return 0;
  const char urlKind = QALHttpUrlDriverKind(url, HttpDriverSetting().set);
  // A driver of the right kind is kept, with its settings, and only gets a fresh request id.
  if (kind == urlKind) {
    driver_->SetRequestId(QALHttpTools::NextRequestId());
    return 0;
  }
  const std::string userAgent = driver_->UserAgent();
  const short major = driver_->HttpMajorVersion();
  const short minor = driver_->HttpMinorVersion();
  QALHttpDriver* made = nullptr;
  if (urlKind == 'D' || urlKind == 'W') {
    made = QALHttpMakeDriver(urlKind, userAgent.c_str(), major, minor);
  } else if (urlKind == 's') {
    // The builder for 's' is looked up by name at run time and receives the current driver to copy
    // from, so that driver must not be released before the call. If the function is not found, a
    // 'W' driver is made from the user agent and HTTP version instead.
    ZYLSysLoadResult bound;
    ZYLSysLoadFunction(bound, "QALSysTS", "QALBuildHttpDriverWithCopy");
    if (bound.function != nullptr) {
      made = reinterpret_cast<QALHttpBuildDriverWithCopy>(bound.function)(driver_);
    } else {
      made = QALHttpMakeDriver('W', userAgent.c_str(), major, minor);
    }
  }
  // Null here covers the kinds 'z' and 0, a kind with no registered constructor and a builder that
  // answered null. The current driver stays and takes the next request id.
  if (made == nullptr) {
    driver_->SetRequestId(QALHttpTools::NextRequestId());
    return 0;
  }
  // A replacement continues under the old driver's request id instead of drawing a new one. The id
  // has to be read before the Release below.
  made->SetRequestId(driver_->RequestId());
  driver_->Release();
  driver_ = made;
  return 0;
}

// Makes the driver choice ahead of a request, without sending anything. The client's callback is
// not handed over here; RunVerb and OpenRequest do that after their own choice.
ZYLSysResult QALHttpClientBase::PrepareDriver(const char* url) {
  if (driver_ == nullptr) return -1;
  SelectDriver(url);
  return 0;
}

// ---- Verb sequence ----------------------------------------------------------------

ZYLSysResult QALHttpClientBase::RunVerb(const char* url, unsigned flags, FlagRule rule, bool noBody,
                                        const DriverVerb& call) {
  if (driver_ == nullptr) return -1;
  std::string redirect;
  const char* target = url;
  ZYLSysResult result = 0;
  for (int attempt = 0;; ++attempt) {
    SelectDriver(target);
    // Repeated on each pass, since SelectDriver may have put in a new driver that does not know
    // the callback. The buffer argument is the callback pointer itself, and 8 is its size.
    if (callback_ != nullptr) driver_->SetOptions(kQALHttpOptionSetCallback, callback_, 8);
    if (noBody) {
      const std::int32_t readBody = 0;
      driver_->SetOptions(kQALHttpOptionBodyMode, &readBody, 4);
    }
    unsigned sent = flags;
    // Only a low digit of exactly 1 is rewritten: 0x11 becomes 0x10 plus the keep-connection flag,
    // while 0x13 goes through unchanged.
    if (rule == FlagRule::kRewrite && (flags & 0xFu) == 1) sent = (flags - 1) | kQALHttpFlagKeepConnection;
    // The caller's flags are dropped altogether under this rule.
    if (rule == FlagRule::kHead) sent = kQALHttpFlagKeepConnection;
    result = call(driver_, target, sent);
    driver_->ClearInClientCall();
    // A second request to switch is not followed: its code goes back to the caller as the result.
    if (result != kQALHttpSwitchToRedirectUrl || attempt == 1) break;
    // The driver may have been replaced by the choice: its own redirect URL.
    const char* location = driver_->GetRedirectUrl();
    // The text is copied because the next SelectDriver may release the driver that supplied it.
    // The copy lives outside the loop, so target stays valid during the second pass.
    if (location != nullptr) redirect = location;
    // With no location, target is null; the driver choice then yields kind 0 and the current
    // driver is kept.
    target = location != nullptr ? redirect.c_str() : nullptr;
  }
  return result;
}

ZYLSysResult QALHttpClientBase::Get(const char* url, unsigned flags, int* keepAlive) {
  return Get(url, flags, nullptr, nullptr, keepAlive);
}

// The lambda must use target and not url, since they differ on the redirect pass. It may capture
// by reference because RunVerb calls it only before returning.
ZYLSysResult QALHttpClientBase::Get(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive) {
  return RunVerb(url, flags, FlagRule::kRewrite, false, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Get(target, sent, body, bodyLength, keepAlive);
  });
}

ZYLSysResult QALHttpClientBase::GetRange(const char* url, unsigned flags, int mode, int start,
                                         std::size_t countOrEnd, int* keepAlive) {
  return GetRange(url, flags, mode, start, countOrEnd, nullptr, nullptr, keepAlive);
}

ZYLSysResult QALHttpClientBase::GetRange(const char* url, unsigned flags, int mode, int start,
                                         std::size_t countOrEnd, void** body, int* bodyLength, int* keepAlive) {
  // The range arguments are passed through unchecked and are the same on a redirect pass.
  return RunVerb(url, flags, FlagRule::kRewrite, false, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->GetRange(target, sent, mode, start, countOrEnd, body, bodyLength, keepAlive);
  });
}

ZYLSysResult QALHttpClientBase::Post(const char* url, unsigned flags, int contentType, QALHttpStreamer* streamer,
                                     int* keepAlive) {
  return Post(url, flags, contentType, streamer, keepAlive, nullptr, nullptr);
}

// Here keepAlive comes before body and bodyLength, while in Get and Delete it comes last. Both
// keepAlive and bodyLength are int pointers, so the compiler does not notice if they are swapped.
ZYLSysResult QALHttpClientBase::Post(const char* url, unsigned flags, int contentType, QALHttpStreamer* streamer,
                                     int* keepAlive, void** body, int* bodyLength) {
  return RunVerb(url, flags, FlagRule::kRewrite, false, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    // A redirect pass hands over the same streamer. The client does not call Rewind itself, so
    // starting the body again is left to the driver.
    return driver->PostStream(target, sent, contentType, streamer, keepAlive, body, bodyLength);
  });
}

ZYLSysResult QALHttpClientBase::PostData(const char* url, unsigned flags, int contentType, int* keepAlive) {
  return PostData(url, flags, nullptr, 0, contentType, keepAlive, nullptr, nullptr);
}

ZYLSysResult QALHttpClientBase::PostData(const char* url, unsigned flags, const void* data, std::size_t length,
                                         int contentType, int* keepAlive) {
  return PostData(url, flags, data, length, contentType, keepAlive, nullptr, nullptr);
}

// The data is not copied here and may be sent again after a redirect, so the buffer must stay
// valid until the call returns.
ZYLSysResult QALHttpClientBase::PostData(const char* url, unsigned flags, const void* data, std::size_t length,
                                         int contentType, int* keepAlive, void** body, int* bodyLength) {
  return RunVerb(url, flags, FlagRule::kRewrite, false, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Post(target, sent, data, length, contentType, keepAlive, body, bodyLength);
  });
}

ZYLSysResult QALHttpClientBase::Put(const char* url, unsigned flags, int contentType, int* keepAlive) {
  return Put(url, flags, nullptr, 0, contentType, keepAlive, nullptr, nullptr);
}

ZYLSysResult QALHttpClientBase::Put(const char* url, unsigned flags, const void* data, std::size_t length,
                                    int contentType, int* keepAlive, void** body, int* bodyLength) {
  // The true argument makes RunVerb set the driver's body mode to 0 before the call, on both
  // passes.
  return RunVerb(url, flags, FlagRule::kRewrite, true, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Put(target, sent, data, length, contentType, keepAlive, body, bodyLength);
  });
}

ZYLSysResult QALHttpClientBase::Patch(const char* url, unsigned flags, int contentType, int* keepAlive) {
  return Patch(url, flags, nullptr, 0, contentType, keepAlive, nullptr, nullptr);
}

ZYLSysResult QALHttpClientBase::Patch(const char* url, unsigned flags, const void* data, std::size_t length,
                                      int contentType, int* keepAlive, void** body, int* bodyLength) {
  return RunVerb(url, flags, FlagRule::kRewrite, true, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Patch(target, sent, data, length, contentType, keepAlive, body, bodyLength);
  });
}

// Answers the same code whatever the arguments, and even without a driver, where the verbs answer
// -1.
ZYLSysResult QALHttpClientBase::NoFunction(const char*, unsigned, void*) { return kQALHttpNoFunction; }

ZYLSysResult QALHttpClientBase::NoFunction2(const char*, unsigned, void*) { return kQALHttpNoFunction; }

ZYLSysResult QALHttpClientBase::Head(const char* url) { return Head(url, kQALHttpNoStatRecord); }

// The 0 passed as flags has no effect, since the kHead rule replaces it with the keep-connection
// flag.
ZYLSysResult QALHttpClientBase::Head(const char* url, ZYLSysStat* record) {
  return RunVerb(url, 0, FlagRule::kHead, true, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Head(target, sent, record);
  });
}

ZYLSysResult QALHttpClientBase::Options(const char* url, unsigned flags) {
  return RunVerb(url, flags, FlagRule::kRewrite, false, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Options(target, sent);
  });
}

ZYLSysResult QALHttpClientBase::Delete(const char* url, unsigned flags, int* keepAlive) {
  return Delete(url, flags, nullptr, nullptr, keepAlive);
}

ZYLSysResult QALHttpClientBase::Delete(const char* url, unsigned flags, void** body, int* bodyLength,
                                       int* keepAlive) {
  // Unlike Get, the flags reach the driver as given: a low digit of 1 is not turned into the
  // keep-connection flag.
  return RunVerb(url, flags, FlagRule::kUnchanged, true, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Delete(target, sent, body, bodyLength, keepAlive);
  });
}

ZYLSysResult QALHttpClientBase::Link(const char* url, unsigned flags, int* keepAlive) {
  return Link(url, flags, nullptr, nullptr, keepAlive);
}

ZYLSysResult QALHttpClientBase::Link(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive) {
  return RunVerb(url, flags, FlagRule::kUnchanged, true, [&](QALHttpDriver* driver, const char* target, unsigned sent) {
    return driver->Link(target, sent, body, bodyLength, keepAlive);
  });
}

// ---- Forwarded operations ------------------------------------------------------------

ZYLSysResult QALHttpClientBase::SetCallback(QALHttpCallback* callback) {
  if (driver_ == nullptr) return E_FAIL;
  // The new reference is taken before the old one is released, so setting the same callback again
  // cannot destroy it. Without a driver the call has already failed and no reference is taken.
  if (callback != nullptr) callback->AddRef();
  if (callback_ != nullptr) callback_->Release();
  callback_ = callback;
  // Null is forwarded too. This is the only place that tells the driver to drop a callback, as
  // RunVerb and OpenRequest pass on only one that is set.
  return driver_->SetOptions(kQALHttpOptionSetCallback, callback, 8);
}

// The condition groups as (no driver or flag 0): both give -1, anything else 0. No request is
// made.
ZYLSysResult QALHttpClientBase::Probe(int flag) { return driver_ == nullptr || flag == 0 ? -1 : 0; }

ZYLSysResult QALHttpClientBase::OpenRequest(const char* verb, const char* url, unsigned flags,
                                            const char** acceptTypes) {
  if (driver_ == nullptr) return -1;
  // The stepwise calls below do not choose a driver, so the choice made here serves the whole
  // request. A verb or PrepareDriver call in between could replace the driver and lose the open
  // request.
  SelectDriver(url);
  if (callback_ != nullptr) driver_->SetOptions(kQALHttpOptionSetCallback, callback_, 8);
  return driver_->OpenRequest(verb, url, flags, acceptTypes);
}

ZYLSysResult QALHttpClientBase::AddRequestHeaders(const char* headers, unsigned mode) {
  return driver_ != nullptr ? driver_->AddRequestHeaders(headers, mode) : -1;
}

ZYLSysResult QALHttpClientBase::SendRequest(const void* buffer, std::size_t size) {
  // The last argument is 1 only for a real body: a null buffer or a size of 0 gives 0.
  return driver_ != nullptr ? driver_->SendRequest(buffer, size, buffer != nullptr && size != 0 ? 1 : 0) : -1;
}

ZYLSysResult QALHttpClientBase::SendRawData(const void* buffer, std::size_t length) {
  return driver_ != nullptr ? driver_->SendRawData(buffer, length) : -1;
}

ZYLSysResult QALHttpClientBase::CloseRequest() { return driver_ != nullptr ? driver_->CloseRequest() : -1; }

ZYLSysResult QALHttpClientBase::GetResponseHeaders(char** value, std::size_t* length, std::size_t* index,
                                                   unsigned query, const char* name) {
  return driver_ != nullptr ? driver_->GetResponseHeaders(value, length, index, query, name) : -1;
}

ZYLSysResult QALHttpClientBase::DownloadEx(unsigned flags, std::size_t* length, char** body, int* done) {
  return driver_ != nullptr ? driver_->DownloadEx(flags, length, body, done) : -1;
}

ZYLSysResult QALHttpClientBase::GetOptions(unsigned id, void* buffer, std::size_t* length) {
  return driver_ != nullptr ? driver_->GetOptions(id, buffer, length) : -1;
}

ZYLSysResult QALHttpClientBase::SetOptions(unsigned id, const void* buffer, std::size_t length) {
  if (driver_ == nullptr) return -1;
  if (id == kQALHttpOptionKeepErrorBody) {
    // The size and pointer are checked before the copy, which reads exactly 4 bytes. A refused
    // value reaches neither the client's field nor the driver.
    if (length != 4 || buffer == nullptr) return E_INVALIDARG;
    std::memcpy(&keepErrorBody_, buffer, 4);
  }
  // The keep-error-body option goes to the driver as well, and the client keeps its own copy even
  // if the driver refuses it.
  return driver_->SetOptions(id, buffer, length);
}

// The base offers no body: E_FAIL with a driver, -1 without, and the output arguments are left
// untouched.
ZYLSysResult QALHttpClientBase::GetBody(std::size_t*, char**) { return driver_ != nullptr ? E_FAIL : -1; }

ZYLSysResult QALHttpClient::GetBody(std::size_t* length, char** body) {
  return driver_ != nullptr ? driver_->GetBodyKnownLength(length, body) : -1;
}

// The text comes from the current driver, which the next verb may replace, so a caller should copy
// it first, as RunVerb does.
const char* QALHttpClientBase::GetRedirectUrl() const {
  return driver_ != nullptr ? driver_->GetRedirectUrl() : nullptr;
}
