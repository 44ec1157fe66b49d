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

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"

// ---- The server of a request -----------------------------------------------------

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One part of an IPv4 address as the network layer reads it: decimal, hex
// after "0x", octal after a leading "0". False when it is no number.
bool Ipv4Part(const std::string& part, std::uint64_t* value) {
  if (part.empty()) return false;
  int base = 10;
  std::size_t at = 0;
  if (part.size() > 1 && part[0] == '0' && LowerAscii(part[1]) == 'x') {
    base = 16;
    at = 2;
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    at = 1;
  }
  if (at == part.size()) return base == 8;  // "0x" alone is no number; "0" was handled as decimal
  std::uint64_t number = 0;
  for (; at < part.size(); ++at) {
    const int digit = HexValue(part[at]);
    if (digit < 0 || digit >= base) return false;
    number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (number > 0xFFFFFFFFu) return false;
  }
  *value = number;
  return true;
}

// The host as an IPv4 address (1 to 4 parts, the last filling the bytes the
// others leave), or false when it is a name.
bool Ipv4Address(const std::string& host, std::uint32_t* address) {
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = host.find('.', at);
    std::uint64_t value = 0;
    if (!Ipv4Part(host.substr(at, dot == std::string::npos ? std::string::npos : dot - at), &value)) return false;
    parts.push_back(value);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.size() > 4) return false;
  std::uint64_t result = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return false;
    result |= parts[i] << (8 * (3 - i));
  }
  const std::size_t lastBytes = 5 - parts.size();
  if (parts.back() >= (std::uint64_t{1} << (8 * lastBytes))) return false;
  *address = static_cast<std::uint32_t>(result | parts.back());
  return true;
}

std::string Ipv4Text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// An IPv6 address (without brackets or zone) as eight groups; false when
// it is none.
bool Ipv6Address(const std::string& text, std::uint16_t groups[8]) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  std::size_t at = 0;
  if (text.compare(0, 2, "::") == 0) {
    compressed = true;
    at = 2;
  }
  while (at < text.size()) {
    std::vector<std::uint16_t>& into = compressed ? tail : head;
    const std::size_t colon = text.find(':', at);
    const std::string part = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (part.find('.') != std::string::npos) {
      // A last part in IPv4 form.
      std::uint32_t v4 = 0;
      if (colon != std::string::npos || std::count(part.begin(), part.end(), '.') != 3 || !Ipv4Address(part, &v4)) {
        return false;
      }
      into.push_back(static_cast<std::uint16_t>(v4 >> 16));
      into.push_back(static_cast<std::uint16_t>(v4 & 0xFFFF));
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    unsigned value = 0;
    for (char c : part) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    into.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string::npos) break;
    at = colon + 1;
    if (at < text.size() && text[at] == ':') {
      if (compressed) return false;
      compressed = true;
      ++at;
    } else if (at == text.size()) {
      return false;  // a trailing single ':'
    }
  }
  const std::size_t count = head.size() + tail.size();
  if (compressed ? count > 7 : count != 8) return false;
  std::fill(groups, groups + 8, 0);
  std::copy(head.begin(), head.end(), groups);
  std::copy(tail.begin(), tail.end(), groups + 8 - tail.size());
  return true;
}

// The shortest text of an IPv6 address (RFC 5952).
std::string Ipv6Text(const std::uint16_t groups[8]) {
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::string group;
    unsigned value = groups[i];
    do {
      group.insert(group.begin(), kDigits[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += group;
  }
  return out;
}

}  // namespace

std::string QALHttpPoolServerOf(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::string();
  std::string scheme = url.substr(0, schemeEnd);
  for (char& c : scheme) c = LowerAscii(c);
  std::string authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  std::string port;
  bool bracketed = false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
    bracketed = true;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  host = QALHttpTools::PercentDecode(host);
  for (char& c : host) c = LowerAscii(c);
  if (!host.empty() && host.back() == '.' && !bracketed) host.pop_back();
  std::uint32_t v4 = 0;
  std::uint16_t v6[8];
  if (bracketed) {
    const std::size_t zone = host.find('%');
    if (Ipv6Address(host.substr(0, zone), v6)) {
      const bool mapped = std::all_of(v6, v6 + 5, [](std::uint16_t g) { return g == 0; }) && v6[5] == 0xFFFF;
      if (mapped && zone == std::string::npos) {
        host = Ipv4Text((static_cast<std::uint32_t>(v6[6]) << 16) | v6[7]);
      } else {
        host = "[" + Ipv6Text(v6) + (zone == std::string::npos ? "" : host.substr(zone)) + "]";
      }
    } else {
      host = "[" + host + "]";
    }
  } else if (!host.empty() && Ipv4Address(host, &v4)) {
    host = Ipv4Text(v4);
  }
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") host = "localhost";
  // The port as a number (leading zeros are the same port); the scheme's
  // default when none is written.
  std::size_t digits = 0;
  while (digits < port.size() && port[digits] >= '0' && port[digits] <= '9') ++digits;
  if (!port.empty() && digits == port.size() && port.size() <= 10) {
    port = std::to_string(std::stoull(port));
  } else if (port.empty()) {
    if (scheme == "http" || scheme == "ws") port = "80";
    if (scheme == "https" || scheme == "wss") port = "443";
  }
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// ---- Pool sizes ------------------------------------------------------------------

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

QALHttpThreadPool::QALHttpThreadPool(QALHttpWorkerKind kind, int size, int bound)
    : kind_(kind),
      size_(size < 1 ? 1 : size),
      bound_(std::max(bound, size_)),
      queue_(ZYLSysBlockingQueue::Create(true, 0)) {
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

void QALHttpThreadPool::EndRetired() {
  // Without the pool's lock on the way of every take while none waits.
  if (retiredCount_.load() == 0) return;
  std::vector<QALHttpWorker*> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retired.swap(retired_);
    retiredCount_.store(0);
  }
  // Quit wakes a worker retired without ever being woken; one on its way
  // out is only joined.
  const QALHttpThreadFactory& factory = QALHttpThreadFactoryOf(kind_);
  for (QALHttpWorker* worker : retired) factory.destroy(worker);
}

QALHttpWorker* QALHttpThreadPool::Take(const std::string& origin, int timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (queue_ == nullptr) return nullptr;
  EndRetired();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  Waking waiter;
  bool queueFailed = false;
  bool inLine = false;  // the taker holds its place and waits in the pool's line
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return nullptr;
    bool placed = true;
    if (!origin.empty()) {
      // The origin's share first: a worker of the pool is taken only once
      // the origin may hold one more. A newcomer never overtakes a taker
      // that waits for a place of the same origin.
      OriginShare& share = perOrigin_[origin];
      if (share.held < HostShare() && share.waiters.empty()) {
        ++share.held;
      } else {
        waiter = std::make_shared<ShareWaiter>();
        share.waiters.push_back(waiter);
        placed = false;
      }
    }
    if (placed) {
      // A parked worker, in the same hold of the lock; none parked, the
      // taker waits in the pool's line (nobody is parked while anyone
      // waits there, so it misses none).
      void* item = nullptr;
      const int popped = queue_->Pop(&item, 0);
      if (popped == 1 && item != nullptr) {
        auto* worker = static_cast<QALHttpWorker*>(item);
        Lend(worker, origin);
        return worker;
      }
      if (popped < 0) {
        queueFailed = true;
      } else {
        waiter = std::make_shared<ShareWaiter>();
        waiter->granted = true;
        line_.push_back(LineEntry{waiter, origin});
        inLine = true;
      }
    }
  }
  if (queueFailed) {
    // The queue itself failed: a worker of the factory, as the pool's
    // first use would make.
    QALHttpWorker* worker = QALHttpThreadFactoryOf(kind_).create();
    worker->SetPool(this);
    std::lock_guard<std::mutex> lock(mutex_);
    Lend(worker, origin);
    return worker;
  }
  // A taker with its place waits kQALHttpGrowWaitMs for a worker to come
  // home, then has one made for it (see the header). Without a place it
  // first waits for one; the giver tells it when it got it.
  const Clock::time_point never = Clock::time_point::max();
  bool placeSeen = inLine;
  Clock::time_point growAt = inLine ? Clock::now() + std::chrono::milliseconds(kQALHttpGrowWaitMs) : never;
  for (;;) {
    bool answered = false;
    bool placed = false;
    {
      std::unique_lock<std::mutex> own(waiter->mutex);
      const auto woken = [&] { return waiter->answered || (!placeSeen && waiter->placed); };
      const Clock::time_point until = timeoutMs < 0 ? growAt : std::min(growAt, deadline);
      if (until == never) {
        waiter->wake.wait(own, woken);
      } else {
        waiter->wake.wait_until(own, until, woken);
      }
      answered = waiter->answered;
      placed = waiter->placed;
    }
    // Answered with a worker, the giver set it before it answered: the
    // taker leaves without mutex_.
    if (answered && waiter->worker != nullptr) return waiter->worker;
    if (placed && !placeSeen) {
      placeSeen = true;
      growAt = Clock::now() + std::chrono::milliseconds(kQALHttpGrowWaitMs);
      if (!answered) continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiter->worker != nullptr) return waiter->worker;
    const Clock::time_point now = Clock::now();
    const bool timeUp = timeoutMs >= 0 && now >= deadline;
    if (closed_ || timeUp) {
      // The close hands places to nobody; a place given up as the time
      // runs out goes to the next waiter of its origin.
      Waking next;
      if (waiter->granted) {
        LeaveWorkerLine(waiter);
        next = ReleasePlace(origin);
      } else {
        LeaveLine(origin, waiter);
      }
      if (!closed_ && timedOut != nullptr) *timedOut = true;
      lock.unlock();
      Tell(next, false);
      return nullptr;
    }
    if (waiter->granted && now >= growAt) {
      if (!origin.empty() && size_ + extra_ < bound_) {
        // One more worker, made for this taker alone.
        LeaveWorkerLine(waiter);
        ++extra_;
        lock.unlock();
        QALHttpWorker* worker = QALHttpThreadFactoryOf(kind_).create();
        worker->SetPool(this);
        lock.lock();
        Lend(worker, origin);
        return worker;
      }
      // At the bound (or counting no server): only a worker that comes home
      // serves it, and nothing is retired while anyone waits.
      growAt = never;
    }
  }
}

void QALHttpThreadPool::Lend(QALHttpWorker* worker, const std::string& origin) {
  worker->SetParked(false);
  worker->ClearWoken();
  lent_.push_back(worker);
  if (origin.empty()) return;
  lentOrigin_[worker] = origin;
  ++perOrigin_[origin].working;
}

void QALHttpThreadPool::LeaveWorkerLine(const Waking& waiter) {
  line_.erase(std::remove_if(line_.begin(), line_.end(), [&](const LineEntry& entry) { return entry.waiter == waiter; }),
              line_.end());
}

void QALHttpThreadPool::LeaveLine(const std::string& origin, const Waking& waiter) {
  const auto found = perOrigin_.find(origin);
  if (found == perOrigin_.end()) return;
  OriginShare& share = found->second;
  share.waiters.erase(std::remove(share.waiters.begin(), share.waiters.end(), waiter), share.waiters.end());
  if (share.held <= 0 && share.waiters.empty()) perOrigin_.erase(found);
}

void QALHttpThreadPool::Tell(const Waking& waiter, bool answered) {
  if (waiter == nullptr) return;
  {
    std::lock_guard<std::mutex> own(waiter->mutex);
    if (answered) {
      waiter->answered = true;
    } else {
      waiter->placed = true;
    }
  }
  waiter->wake.notify_one();
}

QALHttpThreadPool::Waking QALHttpThreadPool::HandOver(QALHttpWorker* worker) {
  if (line_.empty()) return nullptr;
  // A server that holds no worker goes first: at the bound it would
  // otherwise wait behind servers that hold some.
  auto chosen = std::find_if(line_.begin(), line_.end(), [this](const LineEntry& entry) {
    if (entry.origin.empty()) return false;
    const auto share = perOrigin_.find(entry.origin);
    return share != perOrigin_.end() && share->second.working == 0;
  });
  if (chosen == line_.end()) chosen = line_.begin();
  Waking taker = std::move(chosen->waiter);
  const std::string origin = std::move(chosen->origin);
  line_.erase(chosen);
  taker->worker = worker;
  Lend(worker, origin);
  return taker;
}

ZYLSysResult QALHttpThreadPool::GiveBack(QALHttpWorker* worker) {
  if (queue_ == nullptr || worker == nullptr) return E_POINTER;
  Waking placed;
  Waking handed;
  ZYLSysResult result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return E_POINTER;
    lent_.erase(std::remove(lent_.begin(), lent_.end(), worker), lent_.end());
    const auto lentTo = lentOrigin_.find(worker);
    if (lentTo != lentOrigin_.end()) {
      const std::string origin = std::move(lentTo->second);
      lentOrigin_.erase(lentTo);
      if (const auto share = perOrigin_.find(origin); share != perOrigin_.end()) --share->second.working;
      // The oldest waiter of the same origin takes the place (and waits in
      // the line, where this worker may be handed to it at once).
      placed = ReleasePlace(origin);
    }
    // A taker in the line takes the worker as if it had been parked and
    // taken at once; only when nobody waits is one made beyond the pool's
    // size retired (the pool shrinks back) or the worker parked.
    handed = HandOver(worker);
    if (handed == nullptr && extra_ > 0) {
      --extra_;
      retired_.push_back(worker);
      retiredCount_.store(static_cast<int>(retired_.size()));
      result = kQALHttpWorkerRetired;
    } else if (handed == nullptr) {
      worker->SetParked(true);
      if (queue_->Push(worker, -1) != 1) {
        worker->SetParked(false);
        result = E_POINTER;
      }
    }
  }
  if (placed != handed) Tell(placed, false);
  Tell(handed, true);
  return result;
}

int QALHttpThreadPool::WaitingFor(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = perOrigin_.find(origin);
  const int forPlace = found == perOrigin_.end() ? 0 : static_cast<int>(found->second.waiters.size());
  const auto forWorker =
      std::count_if(line_.begin(), line_.end(), [&](const LineEntry& entry) { return entry.origin == origin; });
  return forPlace + static_cast<int>(forWorker);
}

QALHttpThreadPool::Waking QALHttpThreadPool::ReleasePlace(const std::string& origin) {
  const auto found = perOrigin_.find(origin);
  if (found == perOrigin_.end()) return nullptr;
  OriginShare& share = found->second;
  if (!share.waiters.empty() && !closed_) {
    Waking next = std::move(share.waiters.front());
    share.waiters.pop_front();
    next->granted = true;
    line_.push_back(LineEntry{next, origin});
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
      for (const Waking& waiter : share.waiters) Tell(waiter, true);
    }
    for (const LineEntry& entry : line_) Tell(entry.waiter, true);
    if (queue_ == nullptr) return;
    void* item = nullptr;
    while (queue_->Pop(&item, 0) == 1) parked.push_back(static_cast<QALHttpWorker*>(item));
  }
  const QALHttpThreadFactory& factory = QALHttpThreadFactoryOf(kind_);
  for (QALHttpWorker* worker : parked) factory.destroy(worker);
  EndRetired();
}

int QALHttpThreadPool::IdleCount() const { return queue_ != nullptr ? queue_->GetCount() : 0; }
