// Test support of the driver family: a driver that plays scripted answers
// instead of using a network, and records every request it was asked to
// send (verb, URL, the header lines at the moment they went out, the body
// bytes as written); and a trace capture whose tracer a driver can own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_manager.h"
#include "platform/environment.h"

namespace http_testing {

// One answer of the scripted network.
struct ScriptedAnswer {
  // Status line and header lines, each ending "\r\n", then "\r\n".
  std::string headers;
  std::string body;
  // When not 0, CloseRequest answers this network error instead.
  ZYLSysResult closeError = 0;
  // What the authentication step answers to a 401 or 407.
  ZYLSysResult authenticate = S_FALSE;
};

// A response with the given status line text and header lines.
inline ScriptedAnswer Answer(const std::string& status, const std::string& lines = "", const std::string& body = "") {
  return ScriptedAnswer{"HTTP/1.1 " + status + "\r\n" + lines + "\r\n", body};
}

// A network error at CloseRequest.
inline ScriptedAnswer NetworkError(std::uint32_t error) {
  ScriptedAnswer answer;
  answer.closeError = static_cast<ZYLSysResult>(0x80070000u | error);
  return answer;
}

// What the driver sent for one opened request.
struct SentRequest {
  std::string verb;
  std::string url;
  std::string path;
  unsigned flags = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::size_t> writes;
  int attempts = 0;

  const std::string* Find(const std::string& name) const {
    for (const auto& header : headers) {
      if (header.first == name) return &header.second;
    }
    return nullptr;
  }
  std::string Header(const std::string& name) const {
    const std::string* value = Find(name);
    return value != nullptr ? *value : std::string("<none>");
  }
};

class ScriptedDriver : public QALHttpDriverBase {
 public:
  // A driver of the kind ('D' socket-style, 's' copy, 'W' WinINet-style)
  // seeing the hub on `hubPort` (0: off). Its count is 1: release it.
  static ScriptedDriver* Create(int hubPort = 0, char kind = 'D') { return new ScriptedDriver(hubPort, kind); }

  std::deque<ScriptedAnswer> answers;
  std::vector<SentRequest> requests;
  // Host -> the Cookie line a request to it carries.
  std::map<std::string, std::string> cookies;
  // At most this many bytes are taken per write (0: all).
  std::size_t writeLimit = 0;
  int getThreads = 0, releasedWorkers = 0, startedWorkers = 0, startedDownloads = 0, closedConnections = 0;
  int authenticateCalls = 0;
  int headerQueries = 0;
  int startedCallbacks = 0;

  void SetHubPort(int port) { hubPort_ = port; }
  // The driver owns the tracer from now on.
  void SetTracer(ZYLSysTracer* tracer) {
    ZYLSysTrace::ReleaseTracer(&tracer_);
    tracer_ = tracer;
  }
  // Gives the driver a response without a request (analysis tests).
  void SetResponseHeaders(const std::string& text) { StoreRawResponseHeaders(text); }
  void SetLastStatus(int status) { lastStatus_ = status; }
  std::int64_t TransferMode() const { return transferMode_; }
  bool ConnectionClosed() const { return connectionState_ != nullptr && connectionState_->closed; }
  void MakeConnectionState() { connectionState_.reset(new QALHttpConnectionState); }
  std::int32_t SendTimeout() const { return sendTimeout_; }
  std::int32_t ReceiveTimeout() const { return receiveTimeout_; }
  std::uint32_t SecurityFlags() const { return securityFlags_; }
  const std::string& UserName() const { return userName_; }
  QALHttpHeaderMap& Headers() { return headers_; }
  void SetUrlScheme(std::int64_t scheme) { urlScheme_ = scheme; }
  void SetIgnoreCertErrorsForbidden(bool value) { ignoreCertErrorsForbidden_ = value; }
  void MarkHeadersSent() { requestState_ |= kQALHttpStateHeadersSent; }
  void StartChunkedBody() {
    requestState_ = kQALHttpStateChunked | kQALHttpStateHeadersSent;
    requests.emplace_back();
  }

  char GetType() override { return kind_; }

  ZYLSysResult AnalysePath(const char* url, std::string* host, int* port, std::string* path,
                           std::string* extraHeaders) override {
    QALHttpUrl parsed(url, std::strlen(url));
    if (parsed.status != 0 || parsed.components.hostName == nullptr) return E_INVALIDARG;
    *host = parsed.components.hostName;
    *port = parsed.components.port;
    *path = std::string(parsed.components.urlPath != nullptr ? parsed.components.urlPath : "") +
            (parsed.components.extraInfo != nullptr ? parsed.components.extraInfo : "");
    extraHeaders->clear();
    urlScheme_ = parsed.components.schemeNumber == 4 ? kQALHttpSchemeHttps : kQALHttpSchemeHttp;
    return 0;
  }

  ZYLSysResult VqHttpOpenRequest(const char* verb, const char* path, const char**, unsigned flags) override {
    SentRequest request;
    request.flags = flags;
    request.verb = verb != nullptr ? verb : "";
    request.url = currentUrl_;
    request.path = path != nullptr ? path : "";
    requests.push_back(request);
    return 0;
  }

  ZYLSysResult BeginSendRequest(int sendLength, std::size_t size, int chunked) override {
    if (chunked != 0) {
      headers_.Set("Transfer-Encoding", "chunked");
      requestState_ |= kQALHttpStateChunked;
    } else if (sendLength == 1) {
      headers_.Set("Content-Length", std::to_string(size));
    }
    requestState_ |= kQALHttpStateHeadersSent;
    SentRequest& request = requests.back();
    request.headers = headers_.Entries();
    request.body.clear();
    request.writes.clear();
    ++request.attempts;
    pending_ = true;
    return 0;
  }

  ZYLSysResult VqHttpInternetWriteFile(const void* data, std::size_t length, std::size_t* written) override {
    const std::size_t taken = writeLimit != 0 && length > writeLimit ? writeLimit : length;
    requests.back().body.append(static_cast<const char*>(data), taken);
    requests.back().writes.push_back(length);
    *written = taken;
    return 0;
  }

  ZYLSysResult CloseRequest() override {
    if (!pending_) return 0;
    pending_ = false;
    if (answers.empty()) {
      ADD_FAILURE() << "no scripted answer left for request " << requests.size();
      return E_FAIL;
    }
    const ScriptedAnswer answer = answers.front();
    answers.pop_front();
    if (answer.closeError != 0) return answer.closeError;
    SetResponseHeaders(answer.headers);
    body_ = answer.body;
    authenticate_ = answer.authenticate;
    return 0;
  }

  ZYLSysResult GetBody(unsigned, std::size_t* length, char** body) override {
    char* copy = static_cast<char*>(std::malloc(body_.size() + 1));
    std::memcpy(copy, body_.data(), body_.size());
    copy[body_.size()] = '\0';
    *body = copy;
    *length = body_.size();
    return 0;
  }

  ZYLSysResult Authenticate(const char*, int, const char*, std::size_t) override {
    ++authenticateCalls;
    return authenticate_;
  }

  ZYLSysResult GetResponseHeaders(char** value, std::size_t* length, std::size_t* index, unsigned query,
                                  const char* name) override {
    ++headerQueries;
    return QALHttpDriverBase::GetResponseHeaders(value, length, index, query, name);
  }
  ZYLSysResult GetThreads() override { return ++getThreads, 0; }
  ZYLSysResult StartThreads(bool go, ZYLSysResult) override {
    ++(go ? startedWorkers : releasedWorkers);
    return 0;
  }
  ZYLSysResult StartDLThread(bool, ZYLSysResult) override { return ++startedDownloads, 0; }
  ZYLSysResult StartCBThread(bool, ZYLSysResult) override { return ++startedCallbacks, 0; }
  ZYLSysResult CloseConnection() override { return ++closedConnections, 0; }

 protected:
  ZYLSysResult RequestCookies(const char* url, std::string* text) override {
    QALHttpUrl parsed(url, std::strlen(url));
    if (parsed.status != 0 || parsed.components.hostName == nullptr) return kQALSysNoCookie;
    const auto found = cookies.find(parsed.components.hostName);
    if (found == cookies.end()) return kQALSysNoCookie;
    *text = found->second;
    return 0;
  }

 protected:
  ScriptedDriver(int hubPort, char kind) : QALHttpDriverBase(nullptr, 1, 1), kind_(kind) {
    hubPort_ = hubPort;
    ManageUerAgent(nullptr);
  }

  char kind_;

 private:
  bool pending_ = false;
  std::string body_;
  ZYLSysResult authenticate_ = S_FALSE;
};

// Holds a scripted driver's reference for a test.
using DriverHolder = QALSysRefHolder<ScriptedDriver>;

// A trace manager of the test's own writing to a file; MakeTracer gives a
// tracer of it (for a driver to own), Lines() the messages written so far.
class TraceCapture {
 public:
  explicit TraceCapture(const char* name = "HTTPTEST") : name_(name) {
    std::string previous;
    const bool had = platform::GetEnvironmentVariable("QALTraceDir", previous);
    platform::SetEnvironmentVariable("QALTraceDir", scratch_.Path());
    EXPECT_EQ(0, manager_.Configure(("-f trace.txt " + name_).c_str(), nullptr));
    platform::SetEnvironmentVariable("QALTraceDir", had ? previous : "");
  }
  ZYLSysTracer* MakeTracer() { return new ZYLSysTracer(manager_, name_.c_str()); }
  std::string FilePath() const { return manager_.Output(14)->DisplayName(); }

  // Each message without the line's prefix.
  std::vector<std::string> Lines() const {
    std::vector<std::string> messages;
    std::istringstream in(Run("cat '" + FilePath() + "'"));
    std::string line;
    std::getline(in, line);  // the file's header
    const std::string tag = "[" + name_ + "]";
    while (std::getline(in, line)) {
      const std::size_t named = line.find(tag);
      if (named == std::string::npos) {
        if (!messages.empty()) messages.back() += "\n" + line;  // a message with a line break
        continue;
      }
      const std::size_t thread = line.find("][", named);
      std::size_t start = line.find(']', thread + 2) + 1;
      if (line[start] == '(') start = line.find(')', start) + 1;
      messages.push_back(line.substr(start + 1));
    }
    return messages;
  }

 private:
  std::string name_;
  ScratchFolder scratch_;
  ZYLSysTraceManager manager_;
};

}  // namespace http_testing
