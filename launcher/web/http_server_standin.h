// Stand-in for the daemon's loopback HTTP(S) server until the local web
// service is built: the same object and the same Run/Stop contract (Run
// blocks the calling thread until Stop), but it listens on nothing and
// answers no request. The launcher core and the shared data use only this
// interface, so the real server replaces this file without changes there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

class ZYLInsHttpServer {
 public:
  virtual ~ZYLInsHttpServer();

  // Runs the receive loop until Stop; true after a normal stop. A server
  // object runs once: after a Stop, Run returns at once.
  bool Run();
  // Ends the receive loop, waiting up to 5000 ms for it; true when it ended
  // (or did not run).
  bool Stop();

  // Read by the shared data through the launcher core's pointer.
  std::atomic<bool> running{false};
  int httpPort = -1;
  std::string httpBaseUrl;
  bool httpsActive = false;
  std::string httpsDomain;
  int httpsPort = -1;

 private:
  std::mutex mutex_;  // guards stopping_ and loopEnded_
  std::condition_variable changed_;
  bool stopping_ = false;
  bool loopEnded_ = true;
};

class ZYLInsHttpServerWin : public ZYLInsHttpServer {
 public:
  ZYLInsHttpServerWin();
};
