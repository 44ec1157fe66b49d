// QALHttpClient: the object through which every part of the system issues an
// HTTP or HTTPS request, and the choice of its driver.
//
// A client owns exactly one driver at a time (reference counted). Before
// every verb it chooses the driver kind anew for the URL (SelectDriver), hands
// its callback to the driver, calls the driver's verb and, when the driver
// answers 1794 (switch to the redirect URL), tries once more with that URL.
// Everything else is forwarded to the driver unchanged. Every operation
// answers -1 when the client has no driver (SetCallback: E_FAIL).
//
// Driver choice:
// - "HTTPDriver" is read once per process. At construction a value other
//   than exactly "HTTP2" makes a socket driver ('D'), unset or "HTTP2" a
//   WinINet driver ('W').
// - Before each verb the URL's kind is: "ws://" 'z', "https://" 's',
//   "http://" 'D', anything else (also a null URL) 0; with "HTTPDriver"
//   unset, every URL but a null one gives 'W'. A driver of that kind already
//   held gets a new request id; kinds 'D' and 'W' make a new driver of that
//   kind, 's' asks the copy function "QALBuildHttpDriverWithCopy" of the
//   library "QALSysTS" (looked up by name; absent in this system, so a
//   WinINet driver is made). A new driver takes over the request id; without
//   one (kinds 'z' and 0, or none could be made) the driver stays and gets a
//   new request id. With the hub on the client keeps the driver it was built
//   with and nothing changes. One process-wide mutex serialises the choice.
// - Drivers are made through one constructor per kind letter, which the
//   driver of that kind registers (QALHttpRegisterDriverConstructor). A kind
//   without a constructor makes no driver: a client built so has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Sysweld/KX0HTTP.m/qal_http_callbacks.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

struct ZYLSysStat;

// Option ids the client itself looks at.
inline constexpr unsigned kQALHttpOptionSetCallback = 10000;
inline constexpr unsigned kQALHttpOptionBodyMode = 10001;
inline constexpr unsigned kQALHttpOptionKeepErrorBody = 0x80000000u;
// The answer of the two operations that have no function.
inline constexpr ZYLSysResult kQALHttpNoFunction = -10;

// Makes a driver of one kind (user agent, HTTP major and minor version); null
// without memory.
using QALHttpDriverConstructor = QALHttpDriver* (*)(const char* userAgent, short major, short minor);
// Registers the constructor of a kind letter; answers the previous one (null
// removes the kind).
QALHttpDriverConstructor QALHttpRegisterDriverConstructor(char kind, QALHttpDriverConstructor constructor);
// A new driver of the kind (count 1), or null when no constructor is
// registered or it made none.
QALHttpDriver* QALHttpMakeDriver(char kind, const char* userAgent, short major, short minor);
// The copy function's type, as the library "QALSysTS" would offer it.
using QALHttpBuildDriverWithCopy = QALHttpDriver* (*)(QALHttpDriver* current);
// The driver kind a URL asks for (see the top of this file); `driverSet`
// tells whether "HTTPDriver" is set.
char QALHttpUrlDriverKind(const char* url, bool driverSet);

class QALHttpClientBase {
 public:
  QALHttpClientBase(const QALHttpClientBase&) = delete;
  QALHttpClientBase& operator=(const QALHttpClientBase&) = delete;
  // Lets the driver's parked workers go back to their pools, then releases
  // the driver and the callback. Destroying a client ends its requests: a
  // worker still reading an answer for it is stopped and its connection cut
  // (QALHttpDriverBase::ReleaseThreads), so a client left in the middle of
  // an answer holds no worker, no place and no connection.
  virtual ~QALHttpClientBase();

  // Keeps a reference to the callback (null allowed), releases the old one
  // and hands it to the driver (option 10000).
  virtual ZYLSysResult SetCallback(QALHttpCallback* callback);
  // -1 without a driver or for flag 0, else 0; changes nothing.
  virtual ZYLSysResult Probe(int flag);
  // SelectDriver for the URL; 0.
  virtual ZYLSysResult PrepareDriver(const char* url);

  // ---- Verbs (the verb sequence). The short forms want no body.
  virtual ZYLSysResult Get(const char* url, unsigned flags, int* keepAlive);
  virtual ZYLSysResult Get(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive);
  virtual ZYLSysResult GetRange(const char* url, unsigned flags, int mode, int start, std::size_t countOrEnd,
                                int* keepAlive);
  virtual ZYLSysResult GetRange(const char* url, unsigned flags, int mode, int start, std::size_t countOrEnd,
                                void** body, int* bodyLength, int* keepAlive);
  virtual ZYLSysResult Post(const char* url, unsigned flags, int contentType, QALHttpStreamer* streamer,
                            int* keepAlive);
  virtual ZYLSysResult Post(const char* url, unsigned flags, int contentType, QALHttpStreamer* streamer,
                            int* keepAlive, void** body, int* bodyLength);
  // Sends no data.
  virtual ZYLSysResult PostData(const char* url, unsigned flags, int contentType, int* keepAlive);
  virtual ZYLSysResult PostData(const char* url, unsigned flags, const void* data, std::size_t length,
                                int contentType, int* keepAlive);
  virtual ZYLSysResult PostData(const char* url, unsigned flags, const void* data, std::size_t length,
                                int contentType, int* keepAlive, void** body, int* bodyLength);
  virtual ZYLSysResult Put(const char* url, unsigned flags, int contentType, int* keepAlive);
  virtual ZYLSysResult Put(const char* url, unsigned flags, const void* data, std::size_t length, int contentType,
                           int* keepAlive, void** body, int* bodyLength);
  virtual ZYLSysResult Patch(const char* url, unsigned flags, int contentType, int* keepAlive);
  virtual ZYLSysResult Patch(const char* url, unsigned flags, const void* data, std::size_t length,
                             int contentType, int* keepAlive, void** body, int* bodyLength);
  // The two operations without function: kQALHttpNoFunction at once.
  virtual ZYLSysResult NoFunction(const char* url, unsigned flags, void* argument);
  virtual ZYLSysResult NoFunction2(const char* url, unsigned flags, void* argument);
  // Asks for no file-status record.
  virtual ZYLSysResult Head(const char* url);
  // Clears the record, then fills it (see QALHttpDriver::Head).
  virtual ZYLSysResult Head(const char* url, ZYLSysStat* record);
  virtual ZYLSysResult Options(const char* url, unsigned flags);
  virtual ZYLSysResult Delete(const char* url, unsigned flags, int* keepAlive);
  virtual ZYLSysResult Delete(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive);
  virtual ZYLSysResult Link(const char* url, unsigned flags, int* keepAlive);
  virtual ZYLSysResult Link(const char* url, unsigned flags, void** body, int* bodyLength, int* keepAlive);

  // ---- Request by parts, forwarded to the driver.
  // SelectDriver for the URL, the callback option, then the driver's
  // OpenRequest (no flag rewriting, no second attempt).
  virtual ZYLSysResult OpenRequest(const char* verb, const char* url, unsigned flags, const char** acceptTypes);
  virtual ZYLSysResult AddRequestHeaders(const char* headers, unsigned mode);
  virtual ZYLSysResult SendRequest(const void* buffer, std::size_t size);
  virtual ZYLSysResult SendRawData(const void* buffer, std::size_t length);
  virtual ZYLSysResult CloseRequest();
  virtual ZYLSysResult GetResponseHeaders(char** value, std::size_t* length, std::size_t* index, unsigned query,
                                          const char* name);
  virtual ZYLSysResult DownloadEx(unsigned flags, std::size_t* length, char** body, int* done);
  virtual ZYLSysResult GetOptions(unsigned id, void* buffer, std::size_t* length);
  // Option 0x80000000 needs length 4 (else E_INVALIDARG, nothing stored) and
  // is also kept by the client.
  virtual ZYLSysResult SetOptions(unsigned id, const void* buffer, std::size_t length);
  // E_FAIL here; QALHttpClient reads the body with the announced length.
  virtual ZYLSysResult GetBody(std::size_t* length, char** body);
  virtual ZYLSysResult SelectDriver(const char* url);

  // The driver's kept redirect URL, or null.
  const char* GetRedirectUrl() const;

  // Read access (tests and the callers that need the driver itself).
  QALHttpDriver* Driver() const { return driver_; }
  std::int32_t KeepErrorBody() const { return keepErrorBody_; }
  bool HubOn() const { return hubOn_; }

 protected:
  QALHttpClientBase() = default;
  // Sets the client's driver for its construction.
  void CreateDriver(const char* userAgent, short major, short minor, bool noCookieCache);

  // Flags rule of a verb: the caller's low-four-bits-1 rewrite, unchanged, or
  // HEAD's fixed 0x400000.
  enum class FlagRule { kRewrite, kUnchanged, kHead };
  using DriverVerb = std::function<ZYLSysResult(QALHttpDriver* driver, const char* url, unsigned flags)>;
  // The verb sequence: choice, callback, body mode, flags, the call, and one
  // second attempt on 1794 with the redirect URL.
  ZYLSysResult RunVerb(const char* url, unsigned flags, FlagRule rule, bool noBody, const DriverVerb& call);

  QALHttpDriver* driver_ = nullptr;      // one reference
  QALHttpCallback* callback_ = nullptr;  // one reference
  std::int32_t keepErrorBody_ = 0;
  bool hubOn_ = false;
};

class QALHttpClient : public QALHttpClientBase {
 public:
  // userAgent null or empty: the drivers' agent. Every caller passes 1, 1.
  explicit QALHttpClient(const char* userAgent = nullptr, short major = 1, short minor = 1);
  ZYLSysResult GetBody(std::size_t* length, char** body) override;

 protected:
  // noCookieCache skips the one-time load of the private cookie cache.
  QALHttpClient(bool noCookieCache, const char* userAgent, short major, short minor);
};

class QALHttpClientEx : public QALHttpClient {
 public:
  QALHttpClientEx(bool noCookieCache, const char* userAgent = nullptr, short major = 1, short minor = 1)
      : QALHttpClient(noCookieCache, userAgent, major, minor) {}
};
