// The pools of HTTP worker threads, one per worker kind (callback, download,
// upload), and the pool size.
//
// A pool is built on its first use with QALHttpGetMaxConnections workers,
// each made by the kind's factory with its thread started at once, so that it
// waits for work. Take waits while the pool is empty: a request that finds
// every worker busy waits for one to be given back instead of starting more
// threads, so that ordinary traffic is served by N workers of each kind
// (below: when they do not come home, more are made, up to a bound). Workers
// give themselves back when their request is done.
//
// Hostile servers: a request names its server (QALHttpPoolServerOf: the
// server itself, not how its URL spells it) when it takes a worker, and no
// server holds more than three quarters of the pool (its share; at least one
// worker is left to the others): a server that drips its answers to many
// requests at once holds its share and no more, so requests to other servers
// are still served. Three quarters, not less, since the hub forwards its
// clients' concurrent requests to one server, the platform.
//
// Several dripping servers together may still hold every worker. A request
// whose server holds less than its share then waits at most
// kQALHttpGrowWaitMs for a worker to come home, and after that the pool makes
// one more worker for it; the pool shrinks back to its size as workers come
// home to nobody. A worker that comes home goes to a request that waits for
// one before it is parked or retired: to one whose server holds no worker
// first, else to the one that waits longest. So every request of a server
// below its share is served within about a quarter of a second however many
// other servers drip, and the wait for a worker is bounded (the request's
// connect time-out): a request that gets none in time fails with the time-out
// code 0x80072EE2 instead of waiting for ever.
//
// The bound: a pool never holds more than kQALHttpMaxConnections (256)
// workers. Each is a thread (its stack reserved at the process's thread
// stack size, 8 MiB of address space by default, of which a parked worker
// touches a few pages) and, while it reads an answer, a 32 KiB buffer and at
// most kQALHttpQueuedBlocks blocks of 32 KiB (2 MiB) queued ahead of its
// reader. At the bound that is 256 threads per pool, 2 GiB of address space
// for their stacks and at worst 512 MiB of queued answers (the callback
// pool, taken by requests with a callback, grows the same way). Past it (more than 256 requests held at once by servers that drip,
// such as a site with 300 host names) no worker is made: a request waits for
// one to come home, a fresh server's first, and fails with 0x80072EE2 when
// none comes within its connect time-out.
//
// Sizes: ZYLSysMaxHTTPConnectionNumber is read once per process; a value
// below 1, or one that is not a number, gives the default 16 (an empty pool
// would block every request for ever, a negative size start threads without
// end), and values above 256 count as 256.
//
// Process exit: the process's pools close (the pool gate disappears), their
// parked workers are told to quit and are joined before the objects they use
// go away. A worker still busy then finds its pool closed and ends its thread
// instead of parking.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_workers.h"
#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_blocking_queue.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

enum class QALHttpWorkerKind { kCallback = 0, kDownload = 1, kUpload = 2 };

inline constexpr int kQALHttpDefaultConnections = 16;
inline constexpr int kQALHttpMaxConnections = 256;
// "(no pool thread)": the pools are gone (the process is ending).
inline constexpr ZYLSysResult kQALHttpNoPoolThread = static_cast<ZYLSysResult>(0x80072F83u);

// How long a request whose server holds less than its share waits for a
// worker to come home before the pool makes one for it.
inline constexpr int kQALHttpGrowWaitMs = 250;

// The server a request to `url` counts against: "scheme://host:port", the
// scheme and host lower-cased, the user information dropped, the host
// percent-decoded and without a trailing dot, the port the scheme's default
// when none is written (http and ws 80, https and wss 443). An IPv4 address
// in any form the network layer reads (127.1, 0x7f.0.0.1, 2130706433) is
// written as four decimal numbers, an IPv6 address in its shortest form
// (an IPv4-mapped one as its IPv4 address). Names whose address is known
// without asking the network count once with it: "localhost", 127.0.0.1
// and ::1 are all "localhost". Empty for a text without "://".
std::string QALHttpPoolServerOf(const std::string& url);

// The pool size a value of ZYLSysMaxHTTPConnectionNumber gives (null: unset,
// `fallback`); see the top of this file.
int QALHttpPoolSizeFromValue(const char* value, int fallback);
// The process's pool size: ZYLSysMaxHTTPConnectionNumber, read once.
int QALHttpGetMaxConnections();

// Making and ending workers of one kind: create starts the worker's thread
// ("HttpCallback", "HttpDownload", "HttpUpload"); destroy ends its loop,
// joins and deletes it.
struct QALHttpThreadFactory {
  QALHttpWorker* (*create)();
  void (*destroy)(QALHttpWorker* worker);
};
const QALHttpThreadFactory& QALHttpThreadFactoryOf(QALHttpWorkerKind kind);

// Whether the process's pools are open. Every take and give-back asks first;
// absent means "(no pool thread)".
// How long closing a pool waits for the workers on their way back to it.
constexpr int kQALHttpPoolCloseWaitMs = 2000;

class QALHttpThreadPoolGate {
 public:
  static bool Exists();
};

class QALHttpThreadPool {
 public:
  // A pool of `size` (at least 1) workers of the kind, which grows to at
  // most `bound` workers (at least `size`). The process's pools are
  // Of(kind); tests make their own.
  QALHttpThreadPool(QALHttpWorkerKind kind, int size, int bound = kQALHttpMaxConnections);
  // Destroy(); every worker must have been given back.
  ~QALHttpThreadPool();
  QALHttpThreadPool(const QALHttpThreadPool&) = delete;
  QALHttpThreadPool& operator=(const QALHttpThreadPool&) = delete;

  // The process's pool of the kind, built on first use; null when its queue
  // could not be built or the process is ending.
  static QALHttpThreadPool* Of(QALHttpWorkerKind kind);
  // A worker of the process's download or callback pool (Take below); null
  // without a pool.
  static QALThreadHttpDownload* TakeDownload(const std::string& origin = std::string(), int timeoutMs = -1,
                                             bool* timedOut = nullptr);
  static QALThreadHttpCallback* TakeCallback(const std::string& origin = std::string(), int timeoutMs = -1,
                                             bool* timedOut = nullptr);

  // A parked worker, waiting while there is none; when the queue fails, a new
  // worker of the factory. Null when the pool is closed.
  QALHttpWorker* Take() { return Take(std::string(), -1, nullptr); }
  // The same for a request to `origin` (empty: no origin counted): it also
  // waits while the origin holds HostShare() workers, and it waits at most
  // `timeoutMs` in all (-1: without limit); null with *timedOut set when the
  // time ran out.
  QALHttpWorker* Take(const std::string& origin, int timeoutMs, bool* timedOut);
  // The most workers one origin holds at once: three quarters of the pool,
  // leaving the other origins at least one (a pool of one: its worker).
  static int HostShareOf(int size) { return size > 1 ? size - std::max(1, size / 4) : 1; }
  int HostShare() const { return HostShareOf(size_); }
  // Parks the worker at the tail. 0, or E_POINTER when the pool has no queue
  // or is closed.
  ZYLSysResult GiveBack(QALHttpWorker* worker);
  // Waits (at most `ms`) until no lent worker that a driver woke is still
  // out: one a request just let go is on its way back, and one closed out of
  // its pool would be lost with its driver and queue.
  void AwaitWokenWorkers(int ms);
  // Closes the pool (after AwaitWokenWorkers(waitMs)) and destroys the
  // workers parked in it then. A lent worker a driver still holds stays.
  void Destroy(int waitMs = kQALHttpPoolCloseWaitMs);

  int IdleCount() const;
  // The takers of the origin that wait, for a place or for a worker.
  int WaitingFor(const std::string& origin);
  int Size() const { return size_; }
  QALHttpWorkerKind Kind() const { return kind_; }

 private:
  QALHttpWorkerKind kind_;
  int size_;
  int bound_;
  QALSysRefHolder<ZYLSysBlockingQueue> queue_;
  std::mutex mutex_;
  bool closed_ = false;                // guarded by mutex_
  std::vector<QALHttpWorker*> lent_;  // taken and not given back; guarded by mutex_
  // The places an origin holds and the takers waiting for one, first come
  // first served: a freed place is handed to the oldest waiter of its origin
  // (told alone; the close wakes them all), so a newcomer never overtakes
  // one that waits. The entry stays while it has either.
  //
  // A taker that holds its place (or counts no origin) and finds no worker
  // parked waits in the pool's line (line_). A worker that comes home is
  // handed to a taker of the line, one whose server holds no worker first,
  // else the oldest, before it is parked or retired; so while anyone waits
  // in the line no worker is parked, and no worker is retired.
  //
  // A waiter sleeps on its own lock, not on mutex_: the giver answers it
  // under mutex_ (the place, or the worker with its place) and tells it once
  // mutex_ is let go, so the taker handed a worker leaves without taking
  // mutex_ again (each take of the busy lock is a likely sleep while its
  // worker stands idle). The giver keeps the waiter alive until then (a
  // waiter whose time ran out may have left already).
  struct ShareWaiter {
    std::mutex mutex;  // guards `answered` and `placed`; taken after mutex_, or alone
    std::condition_variable wake;
    bool answered = false;  // a worker was handed to it, or the pool closed
    bool placed = false;    // the place it waited for was given to it
    bool granted = false;   // it holds its place; guarded by mutex_
    // The worker handed to it (lent to its origin); guarded by mutex_ until
    // answered.
    QALHttpWorker* worker = nullptr;
  };
  using Waking = std::shared_ptr<ShareWaiter>;
  struct OriginShare {
    int held = 0;     // places: lent workers and takers of the line
    int working = 0;  // workers lent to the origin
    std::deque<Waking> waiters;  // waiting for a place
  };
  struct LineEntry {
    Waking waiter;
    std::string origin;
  };
  // Gives back one place of the origin; mutex_ held. A waiter it was given
  // to joins the line, to be told once mutex_ is let go (Tell).
  [[nodiscard]] Waking ReleasePlace(const std::string& origin);
  // Hands the worker to a taker of the line; mutex_ held. The taker, to be
  // answered once mutex_ is let go, or null when nobody waits.
  [[nodiscard]] Waking HandOver(QALHttpWorker* worker);
  // Tells a waiter that it was answered (a worker, or the close) or that it
  // got its place.
  static void Tell(const Waking& waiter, bool answered);
  // A waiter that got no place leaves its origin's line; mutex_ held.
  void LeaveLine(const std::string& origin, const Waking& waiter);
  // A taker leaves the pool's line without a worker; mutex_ held.
  void LeaveWorkerLine(const Waking& waiter);
  // A worker leaves the pool for a taker; mutex_ held.
  void Lend(QALHttpWorker* worker, const std::string& origin);
  // Ends and frees the workers retired since (the next take, or the close,
  // does it: a worker cannot join its own thread).
  void EndRetired();
  std::deque<LineEntry> line_;  // guarded by mutex_
  int extra_ = 0;  // workers made beyond size_ and not retired; guarded by mutex_
  std::vector<QALHttpWorker*> retired_;  // guarded by mutex_
  std::atomic<int> retiredCount_{0};     // retired_.size(), written under mutex_
  // The origin of each lent worker taken for one, and the share per origin;
  // guarded by mutex_.
  std::map<QALHttpWorker*, std::string> lentOrigin_;
  std::map<std::string, OriginShare> perOrigin_;
};
