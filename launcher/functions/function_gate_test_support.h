// Test support: a process of its own (Python's fcntl) holding the update
// marker, the named object an update program holds while it runs, until the
// holder is destroyed.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>

namespace gate_test {

class UpdateMarkerHolder {
 public:
  // Holds the marker file `path`; Held() tells whether the lock is taken.
  explicit UpdateMarkerHolder(const std::string& path) {
    const std::string command = "python3 -c 'import fcntl, os, sys, time\n"
                                "f = open(sys.argv[1], \"a\")\n"
                                "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                "print(os.getpid(), flush=True)\n"
                                "time.sleep(120)' '" +
                                path + "'";
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ != nullptr && std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = 0;
  }
  ~UpdateMarkerHolder() { Release(); }
  UpdateMarkerHolder(const UpdateMarkerHolder&) = delete;
  UpdateMarkerHolder& operator=(const UpdateMarkerHolder&) = delete;

  bool Held() const { return pid_ > 0; }

  // Ends the holder; its lock goes with it.
  void Release() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    pid_ = 0;
    if (pipe_ != nullptr) ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

}  // namespace gate_test
