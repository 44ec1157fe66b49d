/*
 * Starts a child process, or attaches to one that already runs, keeps an RPC client for it in a
 * record, and later ends it or lets it go. Start fills the record privately and moves it into the
 * caller's slot as its last step, so a failed start leaves the slot empty. Whether record->child
 * is set tells a launched child from an attached one, and Teardown chooses between exit request
 * and detach request by it. The child's events and the messages thread hold the record's plain
 * address, which stays valid when the unique_ptr moves. Restart events and Teardown share
 * rpcClient under rpcMutex.
 */
#include "backbone/zyl_sys_process_parent.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_command_line.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/file_system.h"
#include "platform/user.h"

namespace {

// The request ids of the parent.
constexpr int kExitRequest = 0;
constexpr int kAttachRequest = 1;
constexpr int kDetachRequest = 2;

template <typename... Args>
void Warn(ZYLSysTracer* tracer, const char* format, Args... args) {
  if (tracer != nullptr) tracer->PrintWarning(format, args...);
}

// A macro rather than a function, so that __FILE__ and __LINE__ name the place of the error. The
// do/while makes it a single statement, which keeps it usable in an if without braces.
#define ZYL_PROCESS_ERROR(tracer, ...) \
  do {                                 \
    if ((tracer) != nullptr) (tracer)->ReportError(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

// One request through `client`: 0 with the reply, or -1.
int Request(ZYLSysRpcClient* client, int id, const std::string& text, ZYLSysRpcMessage& reply) {
  ZYLSysRpcMessage request;
  request.id = id;
  request.SetText(text.c_str());
  return ZYLSysRpcClientRequest(client, request, &reply);
}

std::string JsonText(const ZYLSysJSONValue& value) {
  std::string text;
  value.Serialize(text, true, "");
  return text;
}

// Ends a record whose start failed at any step after its ports were taken;
// nothing of it stays.
void TeardownRecord(std::unique_ptr<ZYLSysProcessRecord> record) { ZYLSysProcess::Teardown(std::move(record)); }

}  // namespace

ZYLSysProcessRecord::ZYLSysProcessRecord() = default;

ZYLSysProcessRecord::~ZYLSysProcessRecord() {
  // The order matters. The thread reads the record through a plain pointer, and destroying a
  // std::thread that is still joinable ends the program. The child goes before the client and the
  // tracer, because its events use both through the record.
  if (messagesThread.joinable()) messagesThread.join();
  child.reset();
  ZYLSysRpcClient::Release(rpcClient);
  ZYLSysTrace::ReleaseTracer(&tracer);
}

int ZYLSysProcessHasHandler(const ZYLSysProcessRecord& record) { return record.handler != nullptr ? 0 : -1; }

// Formats twice: the first pass only measures, the second writes into a buffer of that length plus
// one for the closing zero. Returns null when the format fails or memory runs out, so callers must
// check the result.
std::unique_ptr<char[]> ZYLSysProcess::FormatAlloc(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  // The measuring pass uses up the argument list it is given, so it gets a copy and the original
  // stays fresh for the writing pass.
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::unique_ptr<char[]> text;
  if (length >= 0) {
    text.reset(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (text) std::vsnprintf(text.get(), static_cast<std::size_t>(length) + 1, format, arguments);
  }
  va_end(arguments);
  return text;
}

// Returns 0 and sets *port for the first card that carries this pid and whose process still runs;
// a card left by an ended process is passed over. On -1, *port is unchanged.
int ZYLSysProcess::FindAppCardPort(ZYLSysTracer* tracer, int pid, int* port) {
  const std::string folder = AppCardFolder();
  if (folder.empty()) {
    ZYL_PROCESS_ERROR(tracer, "Could NOT build unik path '%s'", folder.c_str());
    return -1;
  }
  std::vector<std::string> names;
  if (pid <= 0 || port == nullptr || platform::ListDirectory(folder, names, false)) return -1;
  for (const std::string& name : names) {
    int cardPid = 0;
    int cardPort = 0;
    if (!ZYLSysParseAppCardName(name, cardPid, cardPort) || cardPid != pid) continue;
    if (IsProcessGone(cardPid) == 0) {
      *port = cardPort;
      return 0;
    }
  }
  return -1;
}

// Called for the child's state changes, with the record as data. After a restart the record gets
// its new client and pid first and the caller's callback runs last, so the callback already sees
// the new child.
void ZYLSysProcess::OnChildEvent(int step, int exitCode, void* data) {
  auto* record = static_cast<ZYLSysProcessRecord*>(data);
  if (record == nullptr) return;
  if (step == ZYLSysChildProcess::kStateEnding) {
    Warn(record->tracer, "Kill alert received (step:%d, exit:%d)", step, exitCode);
  } else if (step == ZYLSysChildProcess::kStateRunning) {
    {
      std::lock_guard<std::mutex> guard(record->rpcMutex);
      ZYLSysRpcClient::Release(record->rpcClient);
      // The restarted child has the same command line and so the same --pport; the port stays and
      // only the client is made anew.
      record->rpcClient = ZYLSysRpcClient::Create(record->parentPort);
    }
    if (record->child) record->childPid = record->child->Pid();
    Warn(record->tracer, "Try managing RPC (step:%d)", step);
  }
  if (record->callback != nullptr) record->callback(step, exitCode, record->callbackData);
}

void ZYLSysProcess::Start(std::unique_ptr<ZYLSysProcessRecord>* slot, const char* command, bool watched,
                          MessageHandler handler, void* handlerData, EventCallback callback, void* callbackData) {
  // A slot that already holds a record is left alone: its child must be torn down before another
  // can be started there.
  if (slot == nullptr || command == nullptr || *slot) return;
  const std::vector<std::string> arguments = ZYLSysSplitOptionText(command);
  auto record = std::make_unique<ZYLSysProcessRecord>();
  ZYLSysTrace::CreateTracer(&record->tracer, "ZYLSysProcess");
  ZYLSysTracer* const tracer = record->tracer;
  CleanAppCards();
  record->parentPort = GetFreePort();
  if (record->parentPort <= 0) {
    ZYL_PROCESS_ERROR(tracer, "Could NOT get a free port number.");
    return;
  }
  record->parentPid = static_cast<int>(platform::CurrentProcessId());
  record->handler = handler;
  record->handlerData = handlerData;

  std::unique_ptr<char[]> childCommand;
  bool attached = false;
  // Without a handler the child gets no --cport, and an --attach in the command is not looked at.
  if (handler == nullptr) {
    childCommand = FormatAlloc("%s --pport %d --ppid %d", command, record->parentPort, record->parentPid);
  } else {
    bool attachAsked = false;
    for (std::size_t i = 0; i < arguments.size() && !attached; ++i) {
      if (strcasecmp(arguments[i].c_str(), "--attach") != 0) continue;
      attachAsked = true;
      // A missing or non-numeric pid becomes 0 and finds nothing. The loop then goes on, so with
      // "--attach 0 --attach 812" the second one can still succeed.
      const int pid = i + 1 < arguments.size() ? std::atoi(arguments[i + 1].c_str()) : 0;
      int port = 0;
      if (pid > 0 && FindAppCardPort(tracer, pid, &port) == 0) {
        record->childPort = port;
        record->childPid = pid;
        attached = true;
      }
    }
    // Once attaching was asked for, a failure ends the start; it never falls back to launching a
    // new child.
    if (attachAsked && !attached) return TeardownRecord(std::move(record));
    if (!attached) {
      record->childPort = GetFreePort();
      if (record->childPort <= 0) {
        ZYL_PROCESS_ERROR(tracer, "Could NOT get a free port number (for children message).");
        return TeardownRecord(std::move(record));
      }
      childCommand = FormatAlloc("%s --pport %d --ppid %d --cport %d", command, record->parentPort,
                                 record->parentPid, record->childPort);
      if (tracer != nullptr && childCommand) tracer->Print("Process command line is '%s'", childCommand.get());
    }
    const ZYLSysProcessRecord* const self = record.get();
    record->messagesThread = std::thread([self] { ZYLSysProcessHasHandler(*self); });
  }

  if (!attached) {
    // FormatAlloc gave null, so there is no command line to launch.
    if (!childCommand) return TeardownRecord(std::move(record));
    record->child = std::make_unique<ZYLSysChildProcess>();
    if (record->child->SetArguments(ZYLSysSplitOptionText(childCommand.get())) != 0) {
      return TeardownRecord(std::move(record));
    }
    // Set before the launch, because an event may come as soon as the child runs. An attached
    // record skips this block, so its callback stays null.
    record->callback = callback;
    record->callbackData = callbackData;
    std::unique_lock<std::mutex> childLock(record->child->Mutex(), std::try_to_lock);
    if (!childLock.owns_lock()) return TeardownRecord(std::move(record));
    const int launched = record->child->Launch(watched, false, &ZYLSysProcess::OnChildEvent, record.get());
    // Unlocked before a possible teardown: that deletes the child together with this mutex, and
    // the lock must not release a mutex that is gone.
    childLock.unlock();
    if (launched != 0) return TeardownRecord(std::move(record));
    record->childPid = record->child->Pid();
  }

  {
    std::lock_guard<std::mutex> guard(record->rpcMutex);
    // A launched child listens on the port it was given as --pport, while an attached one is
    // reached at the port of its app card.
    record->rpcClient = ZYLSysRpcClient::Create(attached ? record->childPort : record->parentPort);
  }
  if (record->rpcClient == nullptr) {
    ZYL_PROCESS_ERROR(tracer, "RPC client for upload server NOT created (on port %d).", record->parentPort);
    return TeardownRecord(std::move(record));
  }
  if (tracer != nullptr) tracer->Print("ParentId:%d, ChildrenId:%d.", record->parentPid, record->childPid.load());
  if (!attached) {
    *slot = std::move(record);
    return;
  }

  // The attach request goes through a short-lived client of its own, so rpcMutex is not needed for
  // it.
  ZYLSysRpcClient* const client = ZYLSysRpcClient::Create(record->childPort);
  ZYLSysRpcMessage reply;
  const std::string attach = JsonText(ZYLSysJSONValue::Object(
      {{"pid", ZYLSysJSONValue::Integer(record->parentPid)}, {"port", ZYLSysJSONValue::Integer(record->parentPort)}}));
  const bool accepted = client != nullptr && Request(client, kAttachRequest, attach, reply) == 0;
  ZYLSysRpcClient::Release(client);
  if (!accepted) Warn(tracer, "Message (%d) request FAILED.", kAttachRequest);
  // A completed request is not enough: the child may answer with another id, and then the record
  // is dropped like any failed start.
  if (accepted && reply.id == kZYLSysRpcAccepted) {
    *slot = std::move(record);
  } else {
    TeardownRecord(std::move(record));
  }
}

// Takes the record over and destroys it on return; null is ignored. A failed request is only
// warned about, and the rest of the teardown still runs.
void ZYLSysProcess::Teardown(std::unique_ptr<ZYLSysProcessRecord> record) {
  if (!record) return;
  {
    // This block ends before the record is destroyed, since the mutex lives inside the record and
    // must be unlocked by then.
    std::lock_guard<std::mutex> guard(record->lock);
    ZYLSysTracer* const tracer = record->tracer;
    if (record->child) {
      // Ending, not crashed: the watcher lets the child go without a restart.
      record->child->MarkEnding();
      {
        // Held during the whole request, so that a restart event cannot release the client while
        // it is in use. It is let go before Stop.
        std::lock_guard<std::mutex> rpc(record->rpcMutex);
        if (record->rpcClient != nullptr && IsProcessGone(record->childPid) == 0) {
          ZYLSysRpcMessage reply;
          if (Request(record->rpcClient, kExitRequest, "{}", reply) != 0) {
            Warn(tracer, "Exit (%d) request FAILED.", kExitRequest);
          }
        }
        ZYLSysRpcClient::Release(record->rpcClient);
        record->rpcClient = nullptr;
      }
      record->child->Stop();
    } else {
      Warn(tracer, "%s", "Parent process without handle.");
      ZYLSysRpcClient* const client = ZYLSysRpcClient::Create(record->childPort);
      ZYLSysRpcMessage reply;
      const std::string detach = JsonText(ZYLSysJSONValue::Object({{"pid", ZYLSysJSONValue::Integer(record->parentPid)}}));
      if (client == nullptr || Request(client, kDetachRequest, detach, reply) != 0) {
        Warn(tracer, "Message (%d) request FAILED.", kDetachRequest);
      }
      ZYLSysRpcClient::Release(client);
      std::lock_guard<std::mutex> rpc(record->rpcMutex);
      ZYLSysRpcClient::Release(record->rpcClient);
      record->rpcClient = nullptr;
    }
    // Cleared only now, because the detach request above still needs both the pid and the port.
    record->parentPid = 0;
    record->childPort = 0;
  }
  // The record's destructor joins the messages thread, deletes the child and
  // releases the tracer.
}
