// The forwarding's error answers at the steps that a real client and a real
// platform cannot make fail: ForwardRequest runs in this process on a
// message whose header reads fail at a chosen step, one end of a socket pair
// whose other end the test reads, and scripted HTTP drivers whose answer
// queries fail.
#include "Sysweld/Meridock.m/hub_forward.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/Meridock.m/hub_program.h"
#include "platform/tcp_socket.h"

namespace {

using http_testing::Answer;
using http_testing::ScriptedDriver;

// The hub's end of a connection whose other end the test reads.
struct Connection {
  Connection() {
    platform::UniqueFd hub;
    EXPECT_FALSE(platform::TcpSocketPair(hub, client));
    auto record = std::make_unique<QALSocketRecord>();
    record->socket = std::move(hub);
    record->role = kQALRoleAccepted;
    record->state = 0;  // connected
    socket = std::make_unique<QALSockets>(std::move(record));
    auto* protocol = new QALSysSHProtocol();
    socket->SetExternalProtocol(protocol);
    protocol->Release();
    socket->SetTransferTimeout(20000);
  }
  // What the hub wrote so far.
  std::string Sent() {
    std::string sent;
    char buffer[4096];
    long got;
    while ((got = ::recv(client.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) sent.append(buffer, got);
    return sent;
  }
  platform::UniqueFd client;
  std::unique_ptr<QALSockets> socket;
};

// A parsed request whose header reads fail for one kind (6: every line after
// the request line, 2: the user agent): at the length or at the text.
class FailingMessage : public QALSysHTTPRequest {
 public:
  int failKind = 0;
  bool failLength = false;
  const char* method = nullptr;  // replaces the parsed method when set

  int GetHeaderLength(int kind, std::size_t* length) override {
    if (kind == failKind && failLength) return -1;
    return QALSysHTTPRequest::GetHeaderLength(kind, length);
  }
  int GetHeader(int kind, char* buffer, std::size_t length) override {
    if (kind == failKind && !failLength) return -1;
    return QALSysHTTPRequest::GetHeader(kind, buffer, length);
  }
  const char* GetMethod() override { return method != nullptr ? method : QALSysHTTPRequest::GetMethod(); }
};

// A scripted driver whose answer query `gFailQuery` fails (0: none) once the
// request is over: the stack's own look at the answer inside the request
// succeeds, the forwarding's asking afterwards fails.
unsigned gFailQuery = 0;
class FailingDriver : public ScriptedDriver {
 public:
  FailingDriver() : ScriptedDriver(0, 'W') {}
  ZYLSysResult GetResponseHeaders(char** value, std::size_t* length, std::size_t* index, unsigned query,
                                  const char* name) override {
    if (gFailQuery != 0 && query == gFailQuery && !InClientCall()) return E_FAIL;
    return ScriptedDriver::GetResponseHeaders(value, length, index, query, name);
  }
};

QALHttpDriver* MakeFailing(const char*, short, short) {
  auto* driver = new FailingDriver();
  for (int i = 0; i < 4; ++i) {
    driver->answers.push_back(Answer("200 OK", "Content-Length: 2\r\nX-A: 1\r\n", "ok"));
  }
  return driver;
}

class HubForwardSteps : public ::testing::Test {
 protected:
  HubForwardSteps()
      : previousW_(QALHttpRegisterDriverConstructor('W', MakeFailing)),
        previousD_(QALHttpRegisterDriverConstructor('D', MakeFailing)) {}
  ~HubForwardSteps() override {
    QALHttpRegisterDriverConstructor('W', previousW_);
    QALHttpRegisterDriverConstructor('D', previousD_);
    gFailQuery = 0;
    HubUnsetEnv("VIZOZIZAVARA_DUZ_IZI");  // the transient row's identity base
  }

 private:
  QALHttpDriverConstructor previousW_;
  QALHttpDriverConstructor previousD_;
};

struct Step {
  const char* name;
  const char* target;
  int failKind;
  bool failLength;
  const char* method;
  unsigned failQuery;
  const char* body;  // what the client gets after the head
};

// Each step's 502 text, byte for byte; with nothing made to fail the
// scripted platform's answer is relayed. ("Error in SetUserAgent" and
// "Error in BeginRequest" have no row: the communication client takes any
// agent, and begins a request whenever URL and method are set, memory
// allowing.)
TEST_F(HubForwardSteps, EachFailingStepAnswersItsText) {
  const Step steps[] = {
      {"all headers length", "https://p.test/a", 6, true, nullptr, 0,
       "Error in GetRqHeaderSize QALSysSHRqHdAllWithoutVerb"},
      {"all headers text", "https://p.test/a", 6, false, nullptr, 0,
       "Error in GetRqHeaderSize QALSysSHRqHdAllWithoutVerb"},
      {"agent length", "https://p.test/a", 2, true, nullptr, 0, "Error in GetRqHeaderSize QALSysSHRqHdUserAgent"},
      {"agent text", "https://p.test/a", 2, false, nullptr, 0, "Error in GetRqHeader QALSysSHRqHdUserAgent"},
      {"no URL", "", 0, false, nullptr, 0, "Error in SetUrl"},
      {"no method", "https://p.test/a", 0, false, "", 0, "Error in SetMethod"},
      {"answer headers", "https://p.test/a", 0, false, nullptr, 22, "Error in server responce header"},
      {"status number", "https://p.test/api/transient?tgt=T&service=x", 0, false, nullptr, 0x20000013u,
       "Wong or no status code"},
      {"nothing fails", "https://p.test/a", 0, false, nullptr, 0, "ok"},
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: agent/1\r\nContent-Length: 0\r\n\r\n";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FailingMessage message;
    ASSERT_EQ(message.Parse(request.data(), request.size(), request.size()), 0);
    message.failKind = step.failKind;
    message.failLength = step.failLength;
    message.method = step.method;
    gFailQuery = step.failQuery;
    Connection connection;
    int stop = 0;
    const int result = ForwardRequest(step.target, &message, connection.socket.get(), &stop);
    const std::string sent = connection.Sent();
    const std::size_t blank = sent.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << sent;
    const std::string body = sent.substr(blank + 4);
    EXPECT_EQ(body, step.body);
    const bool ok = std::strcmp(step.body, "ok") == 0;
    EXPECT_EQ(sent.rfind(ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << sent;
    EXPECT_EQ(result < 0, !ok);
    EXPECT_EQ(stop, 0);
  }
}

}  // namespace
