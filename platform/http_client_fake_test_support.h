// A scriptable fake of the HTTP client layer (platform/http_client.h) for
// tests of its callers: handles and notices behave as the real layer's, and
// each operation that can pend does what the script says next. Notices come
// on the fake's own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/http_client.h"

namespace platform::testing {

// Operations answer on the caller's thread, while notices go through one queue that the fake's own
// thread empties in order. An operation that can pend takes the next scripted behaviour, queues
// the notices it calls for and returns false with the pending error. The thread looks up the
// handle's callback at delivery and runs it with the mutex released. Closing a handle, or
// replacing its callback, waits until that handle's running callback has returned, unless the call
// comes from the fake's thread itself.
class FakeHttpBackend : public HttpBackend {
 public:
  enum class Behaviour {
    kComplete,           // pends, then completes with success
    kNeverComplete,      // pends for ever (until its handle closes)
    kTimeOut,            // pends, then completes with 12002
    kConnectionClosed,   // pends, notice 51, then completes with 12030
    kIncorrectHandle,    // fails at once with 12018 (also OpenRequest)
  };

  FakeHttpBackend() : thread_([this] { Run(); }) {}
  // Notices still queued are dropped, since the thread checks the stop flag before the queue. It
  // joins that thread, so it must not run inside a callback.
  ~FakeHttpBackend() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The behaviour of the next operation that can pend (kComplete after the
  // script ran out).
  void Script(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(behaviour);
  }
  bool IsOpen(HttpHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.count(handle) != 0;
  }
  std::size_t OpenCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.size();
  }

  HttpHandle OpenSession(const HttpSessionSettings&) override { return Add(0, nullptr); }
  HttpHandle Connect(HttpHandle session, const std::string&, std::uint16_t, void* context) override {
    if (!Exists(session)) return 0;
    return Add(session, context);
  }
  HttpHandle OpenRequest(HttpHandle connection, const std::string&, const std::string&, std::uint32_t,
                         void* context) override {
    if (!Exists(connection)) return 0;
    // Takes the script's front entry only if it is kIncorrectHandle. With kTimeOut in front, this
    // request opens and its first pending operation times out instead.
    if (Next(true) == Behaviour::kIncorrectHandle) return Fail(http_error::kIncorrectHandleType), 0;
    const HttpHandle handle = Add(connection, context);
    Notify(handle, http_notice::kHandleCreated, handle, 0);
    return handle;
  }
  bool SetStatusCallback(HttpHandle handle, HttpStatusCallback callback) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) return Fail(http_error::kInvalidHandle);
    found->second.callback = std::move(callback);
    // After this the old callback is no longer running for this handle. Notices still queued go to
    // the new one.
    WaitForDelivery(lock, handle);
    return Fail(0), true;
  }
  bool SetOption(HttpHandle handle, HttpOption, std::uint64_t) override { return Check(handle); }
  bool SetTextOption(HttpHandle handle, HttpOption, const std::string&) override { return Check(handle); }
  bool AddRequestHeaders(HttpHandle handle, std::string_view, std::uint32_t) override { return Check(handle); }
  bool SendRequest(HttpHandle handle, std::optional<std::uint64_t>) override { return Pend(handle, 1); }
  bool Write(HttpHandle handle, const void*, std::size_t length, std::size_t* written) override {
    // Zero for now: the count arrives as the result of the completion notice.
    if (written != nullptr) *written = 0;
    return Pend(handle, length);
  }
  bool EndRequest(HttpHandle handle) override { return Pend(handle, 1); }
  bool QueryRawHeaders(HttpHandle handle, bool, std::string* block) override {
    if (!Check(handle)) return false;
    *block = "HTTP/1.1 200 OK\r\n\r\n";
    return true;
  }
  bool QueryDataAvailable(HttpHandle handle, std::uint32_t* count) override {
    *count = 0;
    return Pend(handle, 0);
  }
  bool Read(HttpHandle handle, void*, std::size_t, std::size_t* read) override {
    if (read != nullptr) *read = 0;
    // A successful completion carries 0 bytes, so a reader sees an empty body.
    return Pend(handle, 0);
  }
  bool CloseHandle(HttpHandle handle) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) return Fail(http_error::kInvalidHandle);
    // The notice takes its own copy of the callback, because the object is gone by the time it is
    // delivered.
    if (found->second.callback) {
      queue_.push_back({found->second.callback, {handle, found->second.context, http_notice::kHandleClosing}});
    }
    // Notices queued earlier for this handle find no object from here on and are dropped, so only
    // the closing notice still reaches the callback.
    objects_.erase(found);
    changed_.notify_all();
    // A close from inside a callback must not wait: the thread that would empty the queue is the
    // one waiting.
    if (std::this_thread::get_id() != thread_.get_id()) {
      // Returns once no notice of this handle is queued or being delivered, so the caller may then
      // free its context.
      changed_.wait(lock, [&] {
        if (delivering_ == handle) return false;
        for (const Queued& queued : queue_) {
          if (queued.notice.handle == handle) return false;
        }
        return true;
      });
    }
    return Fail(0), true;
  }

 private:
  struct Object {
    HttpHandle parent = 0;
    void* context = nullptr;
    HttpStatusCallback callback;
    int generation = 0;  // a pending operation's notices belong to one
  };
  struct Queued {
    HttpStatusCallback callback;  // set only for a closing notice
    HttpNotice notice;
    int generation = 0;
  };

  // Returns false so that a caller can set the error and fail in one statement; success is written
  // as Fail(0), true.
  static bool Fail(std::uint32_t error) {
    SetHttpLastError(error);
    return false;
  }
  HttpHandle Add(HttpHandle parent, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    const HttpHandle handle = NextHttpHandle();
    Object object;
    object.parent = parent;
    object.context = context;
    // The child copies its parent's callback as it is now; a later change on the parent does not
    // reach it. The count check keeps operator[] from adding an entry for a parent closed
    // meanwhile.
    if (parent != 0 && objects_.count(parent) != 0) object.callback = objects_[parent].callback;
    objects_[handle] = object;
    Fail(0);
    return handle;
  }
  // The lock is released on return, so the handle may close before the caller's next step; Notify
  // therefore looks it up again.
  bool Exists(HttpHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (objects_.count(handle) == 0) return Fail(http_error::kInvalidHandle);
    return true;
  }
  bool Check(HttpHandle handle) { return Exists(handle) && (Fail(0), true); }
  Behaviour Next(bool onlyHandleErrors) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty()) return Behaviour::kComplete;
    if (onlyHandleErrors && script_.front() != Behaviour::kIncorrectHandle) return Behaviour::kComplete;
    const Behaviour next = script_.front();
    script_.pop_front();
    return next;
  }
  void Notify(HttpHandle handle, std::uint32_t status, std::uint64_t result, std::uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) return;
    // The null callback tells Run to look it up at delivery, while the context is the one held
    // now.
    queue_.push_back({nullptr, {handle, found->second.context, status, true, result, error},
                      found->second.generation});
    changed_.notify_all();
  }
  // Returns false in each case; the last error tells an operation that pends from one that failed
  // at once. A notice may be delivered before this call returns.
  bool Pend(HttpHandle handle, std::uint64_t result) {
    if (!Exists(handle)) return false;
    switch (Next(false)) {
      case Behaviour::kComplete:
        Notify(handle, http_notice::kRequestComplete, result, 0);
        break;
      case Behaviour::kNeverComplete:
        break;
      case Behaviour::kTimeOut:
        Notify(handle, http_notice::kRequestComplete, 0, http_error::kTimeout);
        break;
      case Behaviour::kConnectionClosed:
        Notify(handle, http_notice::kConnectionClosed, 0, 0);
        Notify(handle, http_notice::kRequestComplete, 0, http_error::kConnectionAborted);
        break;
      case Behaviour::kIncorrectHandle:
        return Fail(http_error::kIncorrectHandleType);
    }
    return Fail(http_error::kPending);
  }
  void WaitForDelivery(std::unique_lock<std::mutex>& lock, HttpHandle handle) {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    changed_.wait(lock, [&] { return delivering_ != handle; });
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      // For a notice dropped below, this is the only wake-up a waiting close gets. The mutex is
      // still held, so the waiter cannot look before delivering_ is set for a notice that does go
      // out.
      changed_.notify_all();  // a close may wait for this handle's queue to empty
      HttpStatusCallback callback = next.callback;
      if (!callback) {
        auto found = objects_.find(next.notice.handle);
        if (found == objects_.end()) continue;  // closed: its notices are dropped
        callback = found->second.callback;
      }
      if (!callback) continue;
      delivering_ = next.notice.handle;
      // The callback may call back into the fake, which would deadlock on a mutex held here.
      lock.unlock();
      callback(next.notice);
      lock.lock();
      delivering_ = 0;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<HttpHandle, Object> objects_;
  std::deque<Behaviour> script_;
  std::deque<Queued> queue_;
  // The handle whose callback is running, 0 when none is.
  HttpHandle delivering_ = 0;
  bool stop_ = false;
  // Declared last: its thread starts in the constructor and uses the members above, which must be
  // built first.
  std::thread thread_;
};

}  // namespace platform::testing
