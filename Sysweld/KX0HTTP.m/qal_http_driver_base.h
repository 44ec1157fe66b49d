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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_workers.h"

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

// Flags of GetBody and DownloadEx: one piece per call instead of the whole
// body; bit 0 says the body is chunked.
inline constexpr unsigned kQALHttpStepMode = 0x1000u;
inline constexpr unsigned kQALHttpChunkedBody = 0x1u;
// A whole body read into memory starts with at most this many bytes and grows
// as bytes come (an announced length is only a hint).
inline constexpr std::size_t kQALHttpFirstBodyAllocation = 1u << 20;
// DownloadEx in step mode when the body is longer than announced.
inline constexpr ZYLSysResult kQALHttpInvalidSize = static_cast<ZYLSysResult>(0x80080011u);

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

  // ---- Body download and worker control (qal_http_driver_base_download.cpp)
  //
  // A request takes a download worker (and a callback worker when a callback
  // is set) in GetThreads; StartThreads(true) after the response headers lets
  // the download worker read the body ahead into the input queue, which the
  // body readers drain; StartThreads(false), or ReleaseThreads at the
  // client's end, sends unstarted workers back to their pools. A HEAD
  // response (direct-read flag) is read from the network without a worker.
  //
  // Beyond a plain reading:
  // - GetThreads first gives back the workers of the previous request that
  //   were taken and never started, so a long-lived client never drains its
  //   pools.
  // - A worker of the previous request that was started and whose body was
  //   not read to its end is stopped, and GetThreads waits (at most the
  //   receive time-out) until it has left this driver, so that it never reads
  //   from the next request's connection.
  // - ReleaseThreads (the client's end) also stops a started worker that
  //   still reads this driver's answer, whatever it waits for, and cuts the
  //   driver's connection: a caller that has gone holds no worker, no place
  //   of its server and no transfer (the worker is home within a look of
  //   the layer, kHttpAbandonLookMs). Not for an asynchronous request, whose
  //   callback still wants the answer.
  // - A body read whole starts with at most kQALHttpFirstBodyAllocation bytes
  //   and grows as bytes come; beyond QALHttpBodyCap() it answers -4 and the
  //   connection is closed.
  // - A queue read waits at most the receive time-out (kQALHttpQueueTimeout).
  ZYLSysResult GetThreads() override;
  ZYLSysResult StartDLThread(bool go, ZYLSysResult code) override;
  ZYLSysResult StartCBThread(bool go, ZYLSysResult code) override;
  ZYLSysResult StartULThread(bool go, ZYLSysResult code);
  ZYLSysResult StartThreads(bool go, ZYLSysResult code) override;
  ZYLSysResult StopThreads() override;
  ZYLSysResult ReleaseThreads() override;
  // 0 when the network asked for the request to be sent again (12032), so
  // that the workers wait for the re-sent request; else 1.
  ZYLSysResult IsResendRequestSimple(ZYLSysResult code);
  ZYLSysResult VqInternetQueryDataAvailable(unsigned* available) override;
  ZYLSysResult VqInternetReadFile(std::size_t* length, char** body, unsigned count, int* read) override;
  ZYLSysResult GetBody(unsigned flags, std::size_t* length, char** body) override;
  ZYLSysResult GetBodyKnownLength(std::size_t* length, char** body) override;
  // The caller's loop: call until *done is 1 (see GetBody for the flags).
  ZYLSysResult DownloadEx(unsigned flags, std::size_t* length, char** body, int* done) override;
  // WebSocket drivers (kind 'Z') only: the next message piece, or the next
  // whole message, waiting at most timeoutMs; *message is replaced (the
  // previous one freed).
  virtual ZYLSysResult DownloadWebSocketFragment(QALHttpWSMessage** message, unsigned timeoutMs);
  virtual ZYLSysResult DownloadWebSocket(QALHttpWSMessage** message, unsigned timeoutMs);
  // The queue side of the two reads above.
  virtual ZYLSysResult VqInternetQueryDataAvailableDLThread(unsigned* available);
  virtual ZYLSysResult VqInternetReadFileDLThread(std::size_t* length, char** body, unsigned count, int* read);

  // ---- Operations the base adds
  // The network read of the body: at most `size` bytes into the buffer; read
  // 0 at the body's end. The download worker calls it, and the direct read
  // (HEAD) after QueryDataAvailableNetwork.
  virtual ZYLSysResult ReadFileNetwork(void* /*buffer*/, std::size_t /*size*/, std::size_t* /*read*/) {
    return E_NOTIMPL;
  }
  // Lower-cases the header names of the text in place; -1 without a text.
  virtual ZYLSysResult GetRawResponseHeaders(char** text, std::size_t* length);
  // Writes bytes to the network; *written is what the network took.
  virtual ZYLSysResult VqHttpInternetWriteFile(const void* data, std::size_t length, std::size_t* written) = 0;
  // The direct read's availability query: the bytes the next ReadFileNetwork
  // gives (0 at the body's end).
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
  QALThreadHttpDownload* DownloadThread() const { return downloadThread_; }
  QALThreadHttpCallback* CallbackThread() const { return callbackThread_; }
  bool DownloadStarted() const { return downloadStarted_.load(); }
  std::uint32_t RequestState() const { return requestState_; }
  bool FinalChunkWritten() const { return finalChunk_; }
  bool IgnoreCertErrorsForbidden() const { return ignoreCertErrorsForbidden_; }
  bool HasBody() const { return hasBody_ != 0; }

  // The process's PreventIgnoreCertErrors policy, read once.
  static bool PreventIgnoreCertErrorsPolicy();
  // The policy as the registry store holds it now: the machine's value, or
  // the user's when the machine has none.
  static bool ReadPreventIgnoreCertErrors();

  bool WholeBodyHeld() override { return BodyAlreadyReceived(); }

 protected:
  ~QALHttpDriverBase() override;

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

  // Whether a worker is live (its thread runs); traced.
  bool IsThreadRunning(QALThreads* worker);
  // The hook after GetThreads; no driver of this system uses it.
  virtual ZYLSysResult AfterGetThreads() { return E_NOTIMPL; }
  // A started download worker of the previous request whose body was not
  // read to its end: stops it and waits until it has left this driver.
  void StopStaleDownload();
  // What a driver does to wake a worker blocked in a network read of this
  // driver (a socket driver shuts its connection down); nothing here.
  virtual void InterruptNetworkRead() {}
  // Whether the whole body of the current answer is already in the driver's
  // memory (it came with the header). Such a body is read directly on the
  // caller's thread: a download worker would only add two thread hand-offs.
  virtual bool BodyAlreadyReceived() { return false; }
  // Frees the pending block's data.
  void DropPendingBlock();
  // The receive time-out as a queue wait (-1: without limit).
  int QueueWaitMs() const { return receiveTimeout_ > 0 ? receiveTimeout_ : -1; }

  // The workers of the current request (owned by their pools).
  QALThreadHttpDownload* downloadThread_ = nullptr;
  QALThreadHttpCallback* callbackThread_ = nullptr;
  QALThreadHttpUpload* uploadThread_ = nullptr;
  std::atomic<bool> downloadStarted_{false};
  std::atomic<bool> callbackStarted_{false};
  std::atomic<bool> uploadStarted_{false};
  // Whether the reader has seen the end of the body the download worker was
  // started for (or no worker was started to read one).
  std::atomic<bool> bodyRead_{true};
  // The current answer's body is read on the caller's thread, its download
  // worker given back unused.
  bool workerSkipped_ = false;
  // The download worker's queue (while no callback worker holds it) and the
  // WebSocket output queue.
  QALSysRefHolder<ZYLSysBlockingQueue> inputQueue_;
  QALSysRefHolder<ZYLSysBlockingQueue> outputQueue_;
  // The data of the last block popped, read by VqInternetReadFileDLThread.
  char* pendingData_ = nullptr;
  std::size_t pendingSize_ = 0;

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
