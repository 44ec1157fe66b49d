#include "launcher/web/http_server_standin.h"

#include <chrono>

#include "launcher/core/logger.h"

namespace {

std::string BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Released at process exit: a server still running is stopped; nothing is
// logged otherwise, as the logger may already be gone.
ZYLInsHttpServer::~ZYLInsHttpServer() {
  if (running.load()) {
    Stop();
  }
}

bool ZYLInsHttpServer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running.load()) {
    Logger::Info("[ZYLInsHttpServer::Run] Server already running...");
    return true;
  }
  running.store(true);
  loopEnded_ = false;
  Logger::Info("[ZYLInsHttpServer::Run] Stand-in server: no request is served until the local web service is built.");
  changed_.wait(lock, [this] { return stopping_; });
  loopEnded_ = true;
  changed_.notify_all();
  bool result = true;
  Logger::Info("[ZYLInsHttpServer::Run] Server stopped: [" + BoolText(result) + "]");
  return result;
}

bool ZYLInsHttpServer::Stop() {
  bool result = true;
  if (running.load()) {
    Logger::Info("[ZYLInsHttpServer::Stop] HTTP server stopping...");
    std::unique_lock<std::mutex> lock(mutex_);
    running.store(false);
    stopping_ = true;
    changed_.notify_all();
    result = changed_.wait_for(lock, std::chrono::milliseconds(5000), [this] { return loopEnded_; });
  } else {
    // A stop that comes before the loop started is kept, so that the loop
    // then ends at once instead of blocking for good.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    Logger::Info("[ZYLInsHttpServer::Stop] HTTP server is not running.");
  }
  Logger::Info("[ZYLInsHttpServer::Stop] HTTP server stop status: [" + BoolText(result) + "]");
  return result;
}

ZYLInsHttpServerWin::ZYLInsHttpServerWin() = default;
