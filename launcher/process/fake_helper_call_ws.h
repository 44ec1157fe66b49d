// The fake helper's web-service call, for the tests that send a request
// through a helper program to a local stand-in of a platform service: the
// action "CallWS" of a "run" operation posts its "arg" text to its "url" over
// HTTPS and answers the response body.
//
// It acts only when FAKE_HELPER_CA_FILE names the PEM certificate of the
// authority the service's certificate must chain to; FAKE_HELPER_CONNECT_TO
// ("host:port") then names where to connect instead of the URL's host, while
// the certificate is still checked against the URL's host name. Test code
// only: it is included by the fake helper program and by nothing else.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"

namespace fake_helper {

// Answers larger than this are refused.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

struct HttpsUrl {
  std::string host;
  std::string port = "443";
  std::string path = "/";
};

inline bool SplitHttpsUrl(const std::string& url, HttpsUrl& out) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) out.path = rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  return !out.host.empty() && !out.port.empty();
}

// Sends a request `method` with `body` to `url` and hands the body of its
// answer to `sink` as it arrives, part by part (the answer is never held
// whole). True when the answer is a 200 whose every part `sink` took; a sink
// that answers false ends the exchange.
inline bool HttpsStream(const std::string& method, const std::string& url, const std::string& body, const char* caFile,
                        const char* connectTo, const std::function<bool(const char*, std::size_t)>& sink) {
  HttpsUrl target;
  if (!SplitHttpsUrl(url, target)) return false;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context || SSL_CTX_load_verify_locations(context.get(), caFile, nullptr) != 1) return false;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(context.get()), BIO_free_all);
  SSL* ssl = nullptr;
  if (!bio || BIO_get_ssl(bio.get(), &ssl) != 1 || ssl == nullptr) return false;
  if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
    return false;
  }
  const std::string address = connectTo != nullptr ? std::string(connectTo) : target.host + ":" + target.port;
  BIO_set_conn_hostname(bio.get(), address.c_str());
  if (BIO_do_connect(bio.get()) <= 0 || BIO_do_handshake(bio.get()) <= 0) return false;
  const std::string request = method + " " + target.path + " HTTP/1.1\r\nHost: " + target.host + ":" + target.port +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const int n = BIO_write(bio.get(), request.data() + sent, static_cast<int>(request.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // The header block first (at most kMaxHeaderBytes), then the body.
  constexpr std::size_t kMaxHeaderBytes = 64u << 10;
  std::string head;
  bool inBody = false;
  char buffer[65536];
  for (int n; (n = BIO_read(bio.get(), buffer, sizeof buffer)) > 0;) {
    if (inBody) {
      if (!sink(buffer, static_cast<std::size_t>(n))) return false;
      continue;
    }
    head.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > kMaxHeaderBytes) return false;
      continue;
    }
    // "HTTP/1.x 200 ..." before the headers' end.
    const bool ok = end >= 12 && head.compare(0, 7, "HTTP/1.") == 0 && head.compare(8, 5, " 200 ") == 0;
    if (!ok) return false;
    inBody = true;
    if (head.size() > end + 4 && !sink(head.data() + end + 4, head.size() - end - 4)) return false;
  }
  return inBody;
}

// The body of a 200 answer to a request `method` with `body` to `url`; none
// on any failure or beyond kMaxAnswerBytes.
inline std::optional<std::string> HttpsExchange(const std::string& method, const std::string& url,
                                                const std::string& body, const char* caFile, const char* connectTo) {
  std::string answer;
  const bool ok = HttpsStream(method, url, body, caFile, connectTo, [&answer](const char* data, std::size_t size) {
    answer.append(data, size);
    return answer.size() <= kMaxAnswerBytes;
  });
  if (!ok) return std::nullopt;
  return answer;
}

inline std::optional<std::string> HttpsPost(const std::string& url, const std::string& body, const char* caFile,
                                            const char* connectTo) {
  return HttpsExchange("POST", url, body, caFile, connectTo);
}

// The reply to a "run" operation with the action "CallWS", or null when the
// message is another operation or the call is not configured.
inline JSON::ValuePtr CallWebServiceReply(const std::string& message) {
  const char* caFile = std::getenv("FAKE_HELPER_CA_FILE");
  if (caFile == nullptr) return nullptr;
  JSON::Driver driver;
  if (!driver.Parse(message)) return nullptr;
  const JSON::ValuePtr args = JSON::GetMember(driver.GetRoot(), "args");
  const JSON::ValuePtr action = args ? args->GetElement(0) : nullptr;
  const JSON::ValuePtr name = JSON::GetMember(action, "action");
  if (!name || name->GetString() != "CallWS") return nullptr;
  const JSON::ValuePtr url = JSON::GetMember(action, "url");
  const JSON::ValuePtr arg = JSON::GetMember(action, "arg");
  const std::optional<std::string> body =
      HttpsPost(url ? url->GetString() : "", arg ? arg->GetString() : "", caFile, std::getenv("FAKE_HELPER_CONNECT_TO"));
  auto reply = JSON::MakeObject();
  reply->Set("rc", JSON::MakeNumber(body ? "0" : "2"));
  reply->Set("content", body ? JSON::MakeString(*body, false) : JSON::MakeNull());
  return reply;
}

}  // namespace fake_helper
