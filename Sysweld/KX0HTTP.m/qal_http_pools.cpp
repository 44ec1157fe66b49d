// The pools of HTTP worker threads (see the header).
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_env.h"

int QALHttpPoolSizeFromValue(const char* value, int fallback) {
  if (value == nullptr) return fallback;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  // A number, possibly followed by other text (as atoi reads it); nothing
  // numeric or a size below 1 has no sound pool.
  if (end == value || number < 1) return kQALHttpDefaultConnections;
  if (errno == ERANGE || number > kQALHttpMaxConnections) return kQALHttpMaxConnections;
  return static_cast<int>(number);
}

int QALHttpGetMaxConnections() {
  struct Setting {
    bool set = false;
    std::string value;
  };
  static const Setting setting = [] {
    Setting read;
    read.set = QALGetEnvU("ZYLSysMaxHTTPConnectionNumber", &read.value);
    return read;
  }();
  static std::atomic<int> stored{kQALHttpDefaultConnections};
  if (!setting.set) return stored.load();
  const int size = QALHttpPoolSizeFromValue(setting.value.c_str(), stored.load());
  stored.store(size);
  return size;
}

// ---- Factories -------------------------------------------------------------------

namespace {

template <class Worker>
QALHttpWorker* CreateWorker(const char* name) {
  auto* worker = new Worker(name);
  worker->Start();
  return worker;
}

void DestroyWorker(QALHttpWorker* worker) {
  if (worker == nullptr) return;
  if (auto* download = dynamic_cast<QALThreadHttpDownload*>(worker)) {
    download->Quit();
  } else if (auto* callback = dynamic_cast<QALThreadHttpCallback*>(worker)) {
    callback->Quit();
  } else if (auto* upload = dynamic_cast<QALThreadHttpUpload*>(worker)) {
    upload->Quit();
  }
  worker->Join();
  delete worker;
}

const QALHttpThreadFactory kFactories[] = {
    {[] { return CreateWorker<QALThreadHttpCallback>("HttpCallback"); }, DestroyWorker},
    {[] { return CreateWorker<QALThreadHttpDownload>("HttpDownload"); }, DestroyWorker},
    {[] { return CreateWorker<QALThreadHttpUpload>("HttpUpload"); }, DestroyWorker},
};

// The process's pools. They are closed at exit (their parked workers quit and
// are joined) but their objects stay, so that a worker busy at that moment
// finds its pool closed instead of freed memory.
class ProcessPools {
 public:
  ~ProcessPools() {
    // Workers a request let go just before the end come home first: the
    // gate closed, they would find no pool and be lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQALHttpPoolCloseWaitMs);
    for (auto& slot : pools_) {
      QALHttpThreadPool* pool = slot.load();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (pool != nullptr) pool->AwaitWokenWorkers(left > 0 ? static_cast<int>(left) : 0);
    }
    gate_.store(false);
    for (auto& slot : pools_) {
      QALHttpThreadPool* pool = slot.load();
      if (pool != nullptr) pool->Destroy(0);
    }
  }
  bool Open() const { return gate_.load(); }
  QALHttpThreadPool* Of(QALHttpWorkerKind kind) {
    if (!gate_.load()) return nullptr;
    std::atomic<QALHttpThreadPool*>& slot = pools_[static_cast<int>(kind)];
    QALHttpThreadPool* pool = slot.load();
    if (pool != nullptr) return pool;
    std::lock_guard<std::mutex> lock(building_);
    pool = slot.load();
    if (pool == nullptr && gate_.load()) {
      pool = new QALHttpThreadPool(kind, QALHttpGetMaxConnections());
      slot.store(pool);
    }
    return pool;
  }

 private:
  std::atomic<bool> gate_{true};
  std::mutex building_;
  std::atomic<QALHttpThreadPool*> pools_[3] = {};
};

ProcessPools& Pools() {
  static ProcessPools pools;
  return pools;
}

}  // namespace

const QALHttpThreadFactory& QALHttpThreadFactoryOf(QALHttpWorkerKind kind) {
  return kFactories[static_cast<int>(kind)];
}

bool QALHttpThreadPoolGate::Exists() { return Pools().Open(); }

// ---- Pools -----------------------------------------------------------------------

QALHttpThreadPool::QALHttpThreadPool(QALHttpWorkerKind kind, int size)
    : kind_(kind), size_(size < 1 ? 1 : size), queue_(ZYLSysBlockingQueue::Create(true, 0)) {
  if (queue_ == nullptr) return;
  const QALHttpThreadFactory& factory = QALHttpThreadFactoryOf(kind_);
  for (int i = 0; i < size_; ++i) {
    QALHttpWorker* worker = factory.create();
    worker->SetPool(this);
    GiveBack(worker);
  }
}

QALHttpThreadPool::~QALHttpThreadPool() { Destroy(); }

QALHttpThreadPool* QALHttpThreadPool::Of(QALHttpWorkerKind kind) { return Pools().Of(kind); }

QALThreadHttpDownload* QALHttpThreadPool::TakeDownload(const std::string& origin, int timeoutMs, bool* timedOut) {
  QALHttpThreadPool* pool = Of(QALHttpWorkerKind::kDownload);
  return pool != nullptr ? static_cast<QALThreadHttpDownload*>(pool->Take(origin, timeoutMs, timedOut)) : nullptr;
}

QALThreadHttpCallback* QALHttpThreadPool::TakeCallback(const std::string& origin, int timeoutMs, bool* timedOut) {
  QALHttpThreadPool* pool = Of(QALHttpWorkerKind::kCallback);
  return pool != nullptr ? static_cast<QALThreadHttpCallback*>(pool->Take(origin, timeoutMs, timedOut)) : nullptr;
}

QALHttpWorker* QALHttpThreadPool::Take(const std::string& origin, int timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (queue_ == nullptr) return nullptr;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  Waking waiter;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return nullptr;
    if (!origin.empty()) {
      // The origin's share first: a worker of the pool is taken only once
      // the origin may hold one more. A place freed while this taker waits
      // is handed to it (already counted as held); a place granted as the
      // time runs out is kept.
      OriginShare& share = perOrigin_[origin];
      if (share.held < HostShare() && share.waiters.empty()) {
        ++share.held;
      } else {
        waiter = std::make_shared<ShareWaiter>();
        share.waiters.push_back(waiter);
      }
    }
    if (waiter == nullptr) {
      // A parked worker, in the same hold of the lock.
      void* item = nullptr;
      if (queue_->Pop(&item, 0) == 1 && item != nullptr) {
        auto* worker = static_cast<QALHttpWorker*>(item);
        Lend(worker, origin);
        return worker;
      }
    }
  }
  if (waiter != nullptr) {
    bool answered = false;
    {
      std::unique_lock<std::mutex> own(waiter->mutex);
      if (timeoutMs < 0) {
        waiter->wake.wait(own, [&] { return waiter->answered; });
        answered = true;
      } else {
        answered = waiter->wake.wait_until(own, deadline, [&] { return waiter->answered; });
      }
    }
    // Answered, the giver set the place and its worker before it answered:
    // the taker leaves without mutex_. Every other end is looked at under
    // it: a place granted as the time ran out is kept; a place that came
    // alone (its taker found no worker in time) waits for one below, unless
    // the pool closed meanwhile, which hands the place to nobody.
    if (answered && waiter->worker != nullptr) return waiter->worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiter->worker != nullptr) return waiter->worker;
      if (!waiter->granted || closed_) {
        if (waiter->granted) {
          static_cast<void>(ReleasePlace(origin));
        } else {
          LeaveLine(origin, waiter);
          if (!answered && timedOut != nullptr) *timedOut = true;
        }
        return nullptr;
      }
    }
  }
  // The origin's place is held while the pool's queue is waited for.
  const auto unhold = [&] {
    if (origin.empty()) return;
    Waking next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      next = ReleasePlace(origin);
    }
    Wake(next);
  };
  int waitMs = -1;
  if (timeoutMs >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    waitMs = left > 0 ? static_cast<int>(left) : 0;
  }
  void* item = nullptr;
  QALHttpWorker* worker = nullptr;
  const int popped = queue_->Pop(&item, waitMs);
  if (popped == 1 && item != nullptr) {
    worker = static_cast<QALHttpWorker*>(item);
  } else if (popped == 0) {
    unhold();
    if (timedOut != nullptr) *timedOut = true;
    return nullptr;
  } else {
    worker = QALHttpThreadFactoryOf(kind_).create();
    worker->SetPool(this);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Lend(worker, origin);
  return worker;
}

void QALHttpThreadPool::Lend(QALHttpWorker* worker, const std::string& origin) {
  worker->SetParked(false);
  worker->ClearWoken();
  lent_.push_back(worker);
  if (!origin.empty()) lentOrigin_[worker] = origin;
}

void QALHttpThreadPool::LeaveLine(const std::string& origin, const Waking& waiter) {
  const auto found = perOrigin_.find(origin);
  if (found == perOrigin_.end()) return;
  OriginShare& share = found->second;
  share.waiters.erase(std::remove(share.waiters.begin(), share.waiters.end(), waiter), share.waiters.end());
  if (share.held <= 0 && share.waiters.empty()) perOrigin_.erase(found);
}

void QALHttpThreadPool::Wake(const Waking& waiter) {
  if (waiter == nullptr) return;
  {
    std::lock_guard<std::mutex> own(waiter->mutex);
    waiter->answered = true;
  }
  waiter->wake.notify_one();
}

ZYLSysResult QALHttpThreadPool::GiveBack(QALHttpWorker* worker) {
  if (queue_ == nullptr || worker == nullptr) return E_POINTER;
  Waking next;
  ZYLSysResult result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return E_POINTER;
    const auto origin = lentOrigin_.find(worker);
    if (origin != lentOrigin_.end()) {
      next = ReleasePlace(origin->second);
      if (next != nullptr) {
        // The oldest waiter of the same origin takes the worker with the
        // place: it stays lent, to that origin, as if parked and taken at
        // once.
        worker->ClearWoken();
        next->worker = worker;
      } else {
        lentOrigin_.erase(origin);
      }
    }
    if (next == nullptr) {
      lent_.erase(std::remove(lent_.begin(), lent_.end(), worker), lent_.end());
      worker->SetParked(true);
      if (queue_->Push(worker, -1) != 1) {
        worker->SetParked(false);
        result = E_POINTER;
      }
    }
  }
  Wake(next);
  return result;
}

int QALHttpThreadPool::WaitingFor(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = perOrigin_.find(origin);
  return found == perOrigin_.end() ? 0 : static_cast<int>(found->second.waiters.size());
}

QALHttpThreadPool::Waking QALHttpThreadPool::ReleasePlace(const std::string& origin) {
  const auto found = perOrigin_.find(origin);
  if (found == perOrigin_.end()) return nullptr;
  OriginShare& share = found->second;
  if (!share.waiters.empty() && !closed_) {
    Waking next = std::move(share.waiters.front());
    share.waiters.pop_front();
    next->granted = true;
    return next;
  }
  if (--share.held <= 0 && share.waiters.empty()) perOrigin_.erase(found);
  return nullptr;
}

void QALHttpThreadPool::AwaitWokenWorkers(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  const auto anyWoken = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lent_.begin(), lent_.end(), [](const QALHttpWorker* worker) { return worker->IsWoken(); });
  };
  while (anyWoken() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void QALHttpThreadPool::Destroy(int waitMs) {
  AwaitWokenWorkers(waitMs);
  std::vector<QALHttpWorker*> parked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& [origin, share] : perOrigin_) {
      for (const Waking& waiter : share.waiters) Wake(waiter);
    }
    if (queue_ == nullptr) return;
    void* item = nullptr;
    while (queue_->Pop(&item, 0) == 1) parked.push_back(static_cast<QALHttpWorker*>(item));
  }
  const QALHttpThreadFactory& factory = QALHttpThreadFactoryOf(kind_);
  for (QALHttpWorker* worker : parked) factory.destroy(worker);
}

int QALHttpThreadPool::IdleCount() const { return queue_ != nullptr ? queue_->GetCount() : 0; }
