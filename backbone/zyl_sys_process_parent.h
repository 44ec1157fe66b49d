// The parent side of the watched-process protocol (the members of
// ZYLSysProcess declared in Sysweld/QALSysTS00.m/zyl_sys_watched_process.h
// under "Parent side"): a parent starts a child with
// "<command> --pport <port> --ppid <own pid>" (and "--cport <port>" when it
// has a message handler), keeps a client for the port the child listens on,
// and watches the child when asked to, restarting it whenever it ends.
//
// Requests of the parent, framed as the child side reads them:
//   id 0, "{}"                         the child is asked to end (teardown)
//   id 1, {"pid": ..., "port": ...}    attach; the reply must carry id 200
//   id 2, {"pid": ...}                 an attached record lets go
//
// Linux form: app cards are read from ".ZYLSysProcess" (0700) of the user's
// runtime folder, where the child side writes them; the child is held by its
// process handle (backbone/zyl_sys_child_process.h).
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "Sysweld/QALSysTS00.m/zyl_sys_watched_process.h"
#include "backbone/zyl_sys_child_process.h"

class ZYLSysTracer;

// The parent's record of one child, owned by the caller's slot.
struct ZYLSysProcessRecord {
  ZYLSysProcessRecord();
  ~ZYLSysProcessRecord();
  ZYLSysProcessRecord(const ZYLSysProcessRecord&) = delete;
  ZYLSysProcessRecord& operator=(const ZYLSysProcessRecord&) = delete;

  // The launched child; none in attach mode.
  std::unique_ptr<ZYLSysChildProcess> child;
  int parentPid = 0;
  // Given to the child with "--pport" (launch), announced as "port" (attach).
  int parentPort = 0;
  // "--cport" (launch with a handler), or the port of the child's app card
  // (attach).
  int childPort = 0;
  // The child's listening port's client. Guarded by rpcMutex: a restart
  // replaces it on the call queue's thread.
  ZYLSysRpcClient* rpcClient = nullptr;
  std::mutex rpcMutex;
  ZYLSysProcess::MessageHandler handler = nullptr;
  void* handlerData = nullptr;
  // The children's messages thread (only with a handler).
  std::thread messagesThread;
  // Taken while the record is torn down.
  std::mutex lock;
  std::atomic<int> childPid{0};
  ZYLSysProcess::EventCallback callback = nullptr;
  void* callbackData = nullptr;
  ZYLSysTracer* tracer = nullptr;
};

// The messages thread's body: 0 with a handler, -1 without. How messages of
// the child would reach the handler is not settled; the thread ends at once.
int ZYLSysProcessHasHandler(const ZYLSysProcessRecord& record);
