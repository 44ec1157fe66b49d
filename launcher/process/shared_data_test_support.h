// Test support for the shared data: the Python client of the global pipe
// (shared_data_client.py), run as root or as a test account, and the small
// text helpers the tests share.
#pragma once

#include <cstdio>
#include <string>

namespace shared_data_test {

// The system's Python, which test accounts can run (the build's may be
// private to root).
inline const std::string kPython = "/usr/bin/python3 ";
inline const std::string kClient = std::string(TEST_SOURCE_DIR) + "/launcher/process/shared_data_client.py";

// Runs a shell command and gives its standard output.
inline std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// The text as one single-quoted shell word.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The prefix that runs a command as `user`; empty for the test's own account.
inline std::string AsUser(const std::string& user) {
  return user.empty() ? std::string() : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
}

// The Python client with these arguments, as `user`.
inline std::string Client(const std::string& arguments, const std::string& user = "") {
  return Output(AsUser(user) + kPython + kClient + " " + arguments);
}

// How often `what` stands in `text`.
inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace shared_data_test
