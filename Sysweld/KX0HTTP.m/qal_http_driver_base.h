// QALHttpDriverBase: the request side that every concrete driver shares.
//
// Opening a request (URL clean-up, per-request reset, cookies, worker
// hand-out), the request-header entry point, sending a body from a buffer,
// from a streamer or from the callback, chunked framing, the re-send decision
// after network errors, the options, and the look-up of response headers.
// The body download and worker control come with the download workers; the
// network operations with the concrete drivers.
//
// Beyond a plain reading:
// - A network error that asks for the request to be sent again (12032, or a
//   settled dialog) re-sends it at most twice; the third failure is answered
//   (a server that closes every connection before answering would otherwise
//   be asked for ever).
// - Header look-ups find a header only at the start of a line.
// - Send and receive time-outs default to 300 000 ms of silence.
// - The ignore-certificate-errors policy is read from the registry store
//   (platform/registry.h): "PreventIgnoreCertErrors" under
//   HKLM\SOFTWARE\Policies\Microsoft\Windows\CurrentVersion\Internet Settings,
//   else the same key under HKCU, once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"

class ZYLSysTracer;

// URL schemes of a request (the numbers of the URL components).
inline constexpr std::int64_t kQALHttpSchemeHttp = 3;
inline constexpr std::int64_t kQALHttpSchemeHttps = 4;

// Request state bits.
inline constexpr std::uint32_t kQALHttpStateChunked = 0x1;
inline constexpr std::uint32_t kQALHttpStateHeadersSent = 0x10;

// Body pieces from a buffer are at most this long; a chunk with its framing
// at most 65535 bytes.
inline constexpr std::size_t kQALHttpPieceSize = 65515;

// Re-sends after network errors per request.
inline constexpr int kQALHttpMaxNetworkResends = 2;

class QALHttpDriverBase : public QALHttpDriver {
 public:
  QALHttpDriverBase(const char* userAgent, short major, short minor);

  ZYLSysResult OpenRequest(const char* verb, const char* url, unsigned flags, const char** acceptTypes) override;
  ZYLSysResult AddRequestHeaders(const char* text, unsigned mode) override;
  ZYLSysResult ModeWrite(int sendLength) override;
  ZYLSysResult SendRequest(const void* data, std::size_t size, int sendLength) override;
  ZYLSysResult SendRequest(QALHttpStreamer* streamer) override;
  ZYLSysResult SendRawData(const void* data, std::size_t length) override;
  ZYLSysResult GetResponseHeaders(char** value, std::size_t* length, std::size_t* index, unsigned query,
                                  const char* name) override;
  ZYLSysResult GetOptions(unsigned id, void* buffer, std::size_t* length) override;
  ZYLSysResult SetOptions(unsigned id, const void* buffer, std::size_t length) override;

  // 0 to send again, otherwise the final code (also written back).
  ZYLSysResult IsResendRequest(ZYLSysResult* code);

  // ---- Operations the base adds
  virtual ZYLSysResult ReadFileNetwork(void* /*buffer*/, std::size_t /*size*/, std::size_t* /*read*/) {
    return E_NOTIMPL;
  }
  // Lower-cases the header names of the text in place; -1 without a text.
  virtual ZYLSysResult GetRawResponseHeaders(char** text, std::size_t* length);
  // Writes bytes to the network; *written is what the network took.
  virtual ZYLSysResult VqHttpInternetWriteFile(const void* data, std::size_t length, std::size_t* written) = 0;
  virtual ZYLSysResult QueryDataAvailableNetwork(std::size_t* /*available*/) { return E_NOTIMPL; }
  virtual ZYLSysResult VqHttpOpenRequest(const char* verb, const char* path, const char** acceptTypes,
                                         unsigned flags) = 0;
  virtual ZYLSysResult ZYLHttpSetSecurityOptions() { return E_NOTIMPL; }
  virtual ZYLSysResult GetAndApplySecurityContext() { return E_NOTIMPL; }
  virtual ZYLSysResult RequestCreate(const char* verb, const char* path, const char* modifiers, unsigned flags,
                                     const char** acceptTypes);
  virtual ZYLSysResult DisplayDlg(std::uint32_t error);
  virtual ZYLSysResult WebSocketSend(const void* /*data*/, std::size_t /*length*/, bool /*text*/, bool /*final*/) {
    return E_NOTIMPL;
  }
  // WebSocket drivers (kind 'Z') only; no driver of this system opens one.
  // Receives into the buffer; *type is the received buffer's type (see
  // QALHttpWSMessage); kQALHttpAbort when the socket was closed.
  virtual ZYLSysResult WebSocketReceive(void* /*buffer*/, std::size_t /*size*/, std::size_t* /*received*/,
                                        int* /*type*/) {
    return E_NOTIMPL;
  }
  // Closes the WebSocket with a status, a reason and a time limit.
  virtual ZYLSysResult WebSocketClose(int /*status*/, const char* /*reason*/, int /*timeoutMs*/) { return E_NOTIMPL; }
  // The WebSocket handle's state: open, ended (its end is then signalled
  // with SignalWebSocketEnd).
  virtual bool WebSocketHandleOpen() { return false; }
  virtual bool WebSocketHandleEnded() { return false; }
  virtual void SignalWebSocketEnd() {}

  short HttpMajorVersion() const override { return majorVersion_; }
  short HttpMinorVersion() const override { return minorVersion_; }

  // Read access for the tests.
  std::uint32_t RequestState() const { return requestState_; }
  bool FinalChunkWritten() const { return finalChunk_; }
  bool IgnoreCertErrorsForbidden() const { return ignoreCertErrorsForbidden_; }
  bool HasBody() const { return hasBody_ != 0; }

  // The process's PreventIgnoreCertErrors policy, read once.
  static bool PreventIgnoreCertErrorsPolicy();
  // The policy as the registry store holds it now: the machine's value, or
  // the user's when the machine has none.
  static bool ReadPreventIgnoreCertErrors();

 protected:
  ~QALHttpDriverBase() override = default;

  // Keeps a response's raw headers (status line and header lines), names
  // lower-cased: what a concrete driver does when they arrive.
  void StoreRawResponseHeaders(std::string text);
  // The Cookie line a request to `url` carries: the cookie store's.
  virtual ZYLSysResult RequestCookies(const char* url, std::string* text);
  // The write of one piece with the timing observer's notifications around it.
  ZYLSysResult TimedWrite(const void* data, std::size_t length, std::size_t* written);
  // After a send that completed: CloseRequest and AfterSend of the current
  // request (no body read); answers AfterSend's result and the status.
  ZYLSysResult CloseAndAnalyse(int* status, int* keepAlive);

  std::uint32_t requestState_ = 0;
  bool finalChunk_ = false;
  std::string requestModifiers_;
  std::int32_t hasBody_ = 0;
  std::int64_t urlScheme_ = kQALHttpSchemeHttp;
  std::uint32_t securityFlags_ = 0;
  std::uint64_t parentWindow_ = 0;
  std::string requestBuffer_;
  std::uint16_t port_ = 80;
  short majorVersion_ = 1;
  short minorVersion_ = 1;
  std::int32_t callbackAutoDelete_ = 0;
  bool ignoreCertErrorsForbidden_ = false;
  // Where the last indexed header look-up ended, so that walking every line
  // of one name (index 0, 1, 2 ...) reads the block once, not once per line.
  struct HeaderWalk {
    std::string name;
    std::size_t nextIndex = 0;
    std::size_t from = 0;
    std::size_t blockSize = 0;
  } headerWalk_;
};
