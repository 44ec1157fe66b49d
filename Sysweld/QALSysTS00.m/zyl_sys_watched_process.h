// The watched-process protocol: a program runs its main function as the
// watched child of a parent process, and the parent talks to it over
// loopback.
//
// The parent starts the child with "--pport <port> --ppid <pid>" (and
// optionally "--cport <port>"). The child:
// - listens on 127.0.0.1:<pport> for the parent's requests and serves only a
//   peer owned by its own user or root (the kernel's socket table; any doubt
//   refuses);
// - answers the request "{}" (id 0) and then runs its exit callback; requests
//   1 (attach) and 2 get the id 200, any other -1;
// - watches the parent through a pidfd (a zombie counts as gone; where the
//   kernel refuses pidfd_open, kill(pid, 0) and /proc/<pid>/stat every
//   800 ms) and runs its exit callback once the parent is gone.
// Without "--ppid" the child publishes an app card "appcard.<pid>.<port>"
// in ".ZYLSysProcess" of the user's runtime folder (0700) and listens on that
// port, so that a parent can attach later. Stale cards (this user's regular
// files whose process is gone) are removed at every install.
//
// Wire format, both ways: a 4-byte little-endian length L, then the id and the
// text length n (with its NUL) as 4-byte little-endian integers and the n
// text bytes; L = n + 8 and at most 64 KiB. Every connect and every read of a
// whole message ends after 2 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_threads.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"

class QALSockets;
class ZYLSysTracer;

// Largest message of the protocol, its length field included.
constexpr std::size_t kZYLSysRpcMessageCap = 64 * 1024;
// Time for a connect, and for reading one whole message.
constexpr int kZYLSysRpcTimeoutMs = 2000;
// The reply id of an accepted attach or detach request.
constexpr int kZYLSysRpcAccepted = 200;

struct ZYLSysRpcMessage {
  int id = -1;
  std::string text;
  bool swapBytes = false;  // big-endian integers (off: little-endian)

  void SetText(const char* value) { text = value != nullptr ? value : ""; }
};

// The serialised message (id, text length with NUL, text, NUL) with its
// 4-byte length in front; empty when it would exceed the cap.
std::string ZYLSysRpcFrame(const ZYLSysRpcMessage& message);
// Reads a message body of `size` bytes (without the length field): false
// unless its text length agrees with the size.
bool ZYLSysRpcParse(const char* body, std::size_t size, bool swapBytes, ZYLSysRpcMessage& message);
// Reads one framed message from `socket` within the protocol's time limit:
// false for a length outside 8..cap, a short or late message, or a body that
// does not parse.
bool ZYLSysRpcReceive(QALSockets& socket, ZYLSysRpcMessage& message);
bool ZYLSysRpcSend(QALSockets& socket, const ZYLSysRpcMessage& message);

// A client for one loopback port.
class ZYLSysRpcClient {
 public:
  static ZYLSysRpcClient* Create(int port);
  static void Release(ZYLSysRpcClient* client);

  int Port() const { return port_; }

 private:
  friend int ZYLSysRpcClientRequest(ZYLSysRpcClient*, const ZYLSysRpcMessage&, ZYLSysRpcMessage*);
  explicit ZYLSysRpcClient(int port);
  ~ZYLSysRpcClient();

  int port_;
  std::unique_ptr<QALSockets> socket_;
};

// One request and its reply over a fresh connection: 0, or -1 on any
// failure.
int ZYLSysRpcClientRequest(ZYLSysRpcClient* client, const ZYLSysRpcMessage& request, ZYLSysRpcMessage* reply);

// A thread holder: Prepare binds the body, Start starts it and waits up to
// 2 s (polling every 20 ms) until it runs.
class ZYLSysWorker {
 public:
  using Handler = int (*)(void* data);
  ZYLSysWorker() = default;
  ~ZYLSysWorker();
  ZYLSysWorker(const ZYLSysWorker&) = delete;
  ZYLSysWorker& operator=(const ZYLSysWorker&) = delete;

  int Prepare(Handler handler, void* data);
  // 0, or -1 when the thread could not be made or did not run within 2 s.
  int Start();
  void Join();

 private:
  QALThreads thread_;
  Handler handler_ = nullptr;
  void* data_ = nullptr;
  std::atomic<bool> running_{false};
};

// Calls posted by one thread and run in order on the queue's own thread.
class ZYLSysCallQueue {
 public:
  using Call = void (*)(int id, int flag, void* data);
  ZYLSysCallQueue() = default;
  ~ZYLSysCallQueue();
  ZYLSysCallQueue(const ZYLSysCallQueue&) = delete;
  ZYLSysCallQueue& operator=(const ZYLSysCallQueue&) = delete;

  // Starts the dispatcher (the time-out argument -1: no periodic call).
  int Start(int timeoutMs = -1);
  // Stops the dispatcher after the call it runs; pending calls are dropped.
  void Stop();
  // Queues a call: 0, or -1 when the queue is stopped or holds 512 calls.
  int Post(int id, Call call, void* data);

 private:
  static int Dispatch(void* self);

  struct Entry {
    int id;
    Call call;
    void* data;
  };
  std::mutex mutex_;
  std::vector<Entry> pending_;  // guarded by mutex_
  std::atomic<int> stop_{0};
  std::unique_ptr<ZYLSysEvent> event_;
  std::unique_ptr<ZYLSysWorker> worker_;
};

struct ZYLSysChildRecord;
struct ZYLSysProcessRecord;

class ZYLSysProcess {
 public:
  using MainFunction = int (*)(int argc, char** argv, ZYLSysChildRecord* record, void* data);
  using ExitCallback = void (*)(int, int, int);
  using Handle = ZYLSysChildRecord*;

  // Installs the child side into `handle` and returns at once; the main
  // function runs on its own thread. Nothing happens when the handle holds an
  // installation already or `argv` is null; a failed step leaves the handle
  // empty and runs no main function.
  static void InstallChild(Handle* handle, int argc, char** argv, int join, MainFunction main, void* data,
                           ExitCallback exitCallback, void* exitData);
  // Ends the installation and empties the handle.
  static void UninstallChild(Handle* handle);

  // A free TCP port of the loopback address; 0 or less on failure.
  static int GetFreePort();
  // Removes this user's app cards whose process is gone.
  static void CleanAppCards();
  // 0 while the process runs, -1 when it is gone.
  static int IsProcessGone(int pid);
  // The folder of the app cards; empty without a runtime folder.
  static std::string AppCardFolder();

  // --- Parent side. Only the helper starts watched children: these members
  // are defined with it (backbone/zyl_sys_process_parent.cpp). ---
  // A handler of the children's messages; giving one selects "--cport" and
  // "--attach".
  using MessageHandler = int (*)(int id, const char* text, void* data);
  // Told about a child's end (step 3, its exit code) and restart (step 2).
  using EventCallback = void (*)(int step, int exitCode, void* data);

  // Starts the program of `command` (one text: the program, quoted when
  // needed, and its arguments) as a watched child, or with a handler and
  // "--attach <pid>" among the arguments attaches to a running one. On
  // success `*slot` holds the new record; on any failure it stays empty and
  // nothing of the attempt is left running. Nothing happens when the slot
  // already holds a record.
  static void Start(std::unique_ptr<ZYLSysProcessRecord>* slot, const char* command, bool watched,
                    MessageHandler handler, void* handlerData, EventCallback callback, void* callbackData);
  // Ends a record: a launched child that still runs is asked to end ("{}")
  // and then stopped; an attached one is told the parent lets go (request
  // 2). Start runs it on every failure.
  static void Teardown(std::unique_ptr<ZYLSysProcessRecord> record);
  // The call-back Start gives to its child; `record` is the record.
  static void OnChildEvent(int step, int exitCode, void* record);
  // 0 with `*port` set when a live process `pid` has an app card, else -1.
  static int FindAppCardPort(ZYLSysTracer* tracer, int pid, int* port);
  // A newly allocated formatted text, or none when it cannot be allocated.
  static std::unique_ptr<char[]> FormatAlloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

// "appcard.<pid>.<port>" with two positive decimal numbers and nothing else.
bool ZYLSysParseAppCardName(const std::string& name, int& pid, int& port);

// What the installation read from the arguments, for the main function and
// for tests.
struct ZYLSysChildArguments {
  int parentPort = 0;
  int parentPid = 0;
  int childPort = 0;
};
ZYLSysChildArguments ZYLSysReadChildArguments(int argc, const char* const* argv);

// The port the installation listens on, 0 for none.
int ZYLSysChildListenPort(const ZYLSysChildRecord* record);
