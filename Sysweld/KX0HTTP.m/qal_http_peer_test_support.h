// Test support of the HTTP socket and the socket driver: a raw-socket peer
// in Python that answers each connection with scripted pieces of bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "Sysweld/KX0HTTP.m/http_test_support.h"

namespace http_testing {

// A raw-socket peer in Python: its spec is a Python list of answers, one
// per connection accepted in turn; on each it reads the request header (and `body` more bytes), appends what
// it read to the file "requests", sends each piece of `pieces` (a pause
// between them, 10 ms or `pause` seconds, so that they tend to arrive as
// separate segments; a peer that drips), then
// closes, or with end "stall" waits until the client closes.
inline constexpr const char* kPeerProgram = R"PY(
import socket, sys, time
answers = eval(open(sys.argv[1]).read())
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
server.settimeout(30)
print(server.getsockname()[1], flush=True)
for spec in answers:
    try:
        c, _ = server.accept()
    except OSError:
        break
    c.settimeout(30)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            d = c.recv(65536)
            if not d: break
            data += d
        while len(data) - data.find(b"\r\n\r\n") - 4 < spec.get("body", 0):
            d = c.recv(65536)
            if not d: break
            data += d
        with open(sys.argv[2], "ab") as f:
            f.write(data)
        for piece in spec["pieces"]:
            c.sendall(piece)
            time.sleep(spec.get("pause", 0.01))
        if spec.get("end") == "stall":
            while c.recv(65536): pass
    except OSError:
        pass
    c.close()
)PY";

class PythonPeer {
 public:
  PythonPeer(const ScratchFolder& folder, const std::string& spec) {
    const std::string program = folder.Write("peer.py", kPeerProgram);
    const std::string specFile = folder.Write("peer.spec", spec);
    requests_ = folder.Path() + "/requests";
    pipe_ = popen(("python3 '" + program + "' '" + specFile + "' '" + requests_ + "'").c_str(), "r");
    char line[32] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
    EXPECT_GT(port_, 0);
  }
  ~PythonPeer() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  // Waits for the peer's end and answers what it read.
  std::string Requests() {
    if (pipe_ != nullptr) pclose(pipe_);
    pipe_ = nullptr;
    std::ifstream file(requests_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  std::string requests_;
};

}  // namespace http_testing
