// The browser host's UI thread and its requests (see the header).
#include "platform/browser_host.h"

#include <utility>

namespace platform {

// One request: completed once, by its task, by its deadline or by the end
// of the UI thread, whichever comes first.
struct BrowserHost::Request {
  std::mutex mutex;  // guards the fields below
  std::condition_variable finishedChanged;
  bool finished = false;
  BrowserCallResult result;

  // True for the call that completed it.
  bool Complete(BrowserCallResult::Status status, int value) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (finished) return false;
    finished = true;
    result.status = status;
    result.value = value;
    finishedChanged.notify_all();
    return true;
  }
  bool Finished() {
    const std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
};

BrowserHost::BrowserHost(Factory factory) : factory_(std::move(factory)) {}

BrowserHost::~BrowserHost() {
  Stop();
  bool lost;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lost = displayLost_;
  }
  // The UI thread is still inside the backend (see Stop): it is not
  // destroyed under it, nor are its windows on a display that is gone.
  if (lost) {
    static_cast<void>(backend_.release());
    return;
  }
  if (thread_.joinable()) thread_.join();
}

bool BrowserHost::Start(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::kNew) {
    state_ = State::kStarting;
    thread_ = std::thread([this] { Run(); });
  }
  changed_.wait_for(lock, deadline, [this] { return state_ != State::kStarting; });
  if (state_ != State::kEnded) return state_ == State::kRunning;
  // A thread parked on a lost display never ends (see Stop).
  if (displayLost_) return false;
  lock.unlock();
  // A thread that could not open its display is gone before we answer.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return false;
}

bool BrowserHost::Alive() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kRunning;
}

bool BrowserHost::IsUiThread() const { return std::this_thread::get_id() == uiThread_; }

std::string BrowserHost::Version() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

unsigned BrowserHost::TextDpi() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return textDpi_;
}

void BrowserHost::AddEndHook(std::function<void()> hook) {
  const std::lock_guard<std::mutex> lock(mutex_);
  endHooks_.push_back(std::move(hook));
}

void BrowserHost::Run() {
  uiThread_ = std::this_thread::get_id();
  backend_ = factory_ ? factory_() : nullptr;
  if (backend_ != nullptr) backend_->SetDisplayLostHandler([this] { DisplayLost(); });
  const bool open = backend_ != nullptr && backend_->Open();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (open) {
      version_ = backend_->Version();
      textDpi_ = backend_->TextDpi();
      state_ = State::kRunning;
    } else {
      state_ = State::kEnded;
    }
    changed_.notify_all();
  }
  if (!open) {
    backend_.reset();
    return;
  }
  backend_->Run();

  std::vector<std::function<void()>> hooks;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    hooks.swap(endHooks_);
  }
  for (auto& hook : hooks) hook();
  std::set<std::shared_ptr<Request>> pending;
  {
    // From here on nothing more is posted; what was posted is skipped.
    const std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::kEnded;
    pending.swap(pending_);
    changed_.notify_all();
  }
  backend_->Shutdown();
  for (const auto& request : pending) request->Complete(BrowserCallResult::kGone, 0);
}

void BrowserHost::DisplayLost() {
  std::set<std::shared_ptr<Request>> pending;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    displayLost_ = true;
    state_ = State::kEnded;
    pending.swap(pending_);
    changed_.notify_all();
  }
  for (const auto& request : pending) request->Complete(BrowserCallResult::kGone, 0);
}

BrowserCallResult BrowserHost::CallAsync(std::function<void(BrowserBackend&, Completion)> task,
                                         std::chrono::milliseconds deadline) {
  auto request = std::make_shared<Request>();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kRunning) return {};
    pending_.insert(request);
    // Posting under the lock: the UI thread marks the end under it too, so no
    // request is handed to a loop that has stopped.
    backend_->Post([this, request, task = std::move(task)] {
      {
        const std::lock_guard<std::mutex> stateLock(mutex_);
        if (state_ != State::kRunning) return;
      }
      if (request->Finished()) return;  // its caller gave up before it started
      task(*backend_, [this, request](int value) {
        request->Complete(BrowserCallResult::kDone, value);
        const std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(request);
      });
    });
  }
  std::unique_lock<std::mutex> lock(request->mutex);
  if (!request->finishedChanged.wait_for(lock, deadline, [&] { return request->finished; })) {
    request->finished = true;
    request->result.status = BrowserCallResult::kTimedOut;
  }
  const BrowserCallResult result = request->result;
  lock.unlock();
  const std::lock_guard<std::mutex> hostLock(mutex_);
  pending_.erase(request);
  return result;
}

BrowserCallResult BrowserHost::Call(std::function<int(BrowserBackend&)> task, std::chrono::milliseconds deadline) {
  return CallAsync([task = std::move(task)](BrowserBackend& backend, Completion done) { done(task(backend)); },
                   deadline);
}

bool BrowserHost::Post(std::function<void(BrowserBackend&)> task) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::kRunning) return false;
  backend_->Post([this, task = std::move(task)] {
    {
      const std::lock_guard<std::mutex> stateLock(mutex_);
      if (state_ != State::kRunning) return;
    }
    task(*backend_);
  });
  return true;
}

void BrowserHost::Stop() {
  Post([](BrowserBackend& backend) { backend.Quit(); });
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (displayLost_) {
      // The UI thread never returns from the toolkit's call that met the
      // loss of the display: it ends with the process.
      if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.detach();
      return;
    }
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace platform
