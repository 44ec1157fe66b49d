/*
 * Runs a process as a watched child, calling its exit callback when its parent disappears or asks
 * it to end over a loopback connection. InstallChild gathers arguments, callbacks and threads in
 * one record. With a parent pid it watches that process, and listens on the parent port if one is
 * given; without a pid it listens on a port the system chooses and publishes it in the name of an
 * app card file. Listener and watcher threads share the record's stop event and both finish
 * through its Exit. A successful InstallChild must be paired with UninstallChild, which stops
 * those threads before the record is freed.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_watched_process.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/pipe.h"
#include "platform/private_file.h"
#include "platform/process_watch.h"
#include "platform/runtime_dir.h"

namespace {

constexpr std::chrono::milliseconds kParentPollPeriod{800};
constexpr std::size_t kCallQueueCap = 512;

// Writes byte by byte, so the result doesn't depend on the host's byte order. 258 becomes 02 01 00
// 00, or 00 00 01 02 with swapBytes.
void PutInt(std::string& out, std::uint32_t value, bool swapBytes) {
  for (int i = 0; i < 4; ++i) {
    const int shift = swapBytes ? 24 - 8 * i : 8 * i;
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

std::uint32_t GetInt(const char* in, bool swapBytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = swapBytes ? 24 - 8 * i : 8 * i;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // higher bytes of the value.
    value |= std::uint32_t{static_cast<unsigned char>(in[i])} << shift;
  }
  return value;
}

platform::TcpDeadline RpcDeadline() {
  return platform::TcpDeadlineIn(std::chrono::milliseconds(kZYLSysRpcTimeoutMs));
}

// The parent watch uses the polling fallback when this is set (tests).
bool ForcedParentPolling() {
  std::string value;
  return platform::GetEnvironmentVariable("ZYLSysProcessPollParent", value) && value == "1";
}

}  // namespace

// %n stores how many characters were read, which exposes trailing text that sscanf would accept.
// "appcard.12.80" gives 13, its full length, and passes; "appcard.12.80x" also gives 13 but has 14
// characters, so it is refused. pid and port may have been written even when the result is false.
bool ZYLSysParseAppCardName(const std::string& name, int& pid, int& port) {
  int consumed = 0;
  if (std::sscanf(name.c_str(), "appcard.%d.%d%n", &pid, &port, &consumed) != 2) return false;
  return static_cast<std::size_t>(consumed) == name.size() && pid > 0 && port > 0;
}

// --- Messages ----------------------------------------------------------------------

std::string ZYLSysRpcFrame(const ZYLSysRpcMessage& message) {
  // The text travels with its terminating null, which both lengths count. For "{}" textLength is
  // 3, size is 11 and the whole frame is 15 bytes, because size leaves out its own 4-byte prefix.
  const std::size_t textLength = message.text.size() + 1;
  const std::size_t size = textLength + 8;
  // An empty frame is the sign of a message that is too long; ZYLSysRpcSend turns it into a
  // failure.
  if (size + 4 > kZYLSysRpcMessageCap) return {};
  std::string frame;
  // The prefix keeps one fixed byte order whatever swapBytes says, so a receiver can read the size
  // before dealing with the rest.
  PutInt(frame, static_cast<std::uint32_t>(size), false);
  PutInt(frame, static_cast<std::uint32_t>(message.id), message.swapBytes);
  PutInt(frame, static_cast<std::uint32_t>(textLength), message.swapBytes);
  frame += message.text;
  frame += '\0';
  return frame;
}

// Takes the body without the size prefix. The first check also keeps size - 8 from wrapping below
// zero, and the two lengths must agree exactly.
bool ZYLSysRpcParse(const char* body, std::size_t size, bool swapBytes, ZYLSysRpcMessage& message) {
  if (size < 8) return false;
  const std::uint32_t textLength = GetInt(body + 4, swapBytes);
  if (textLength != size - 8) return false;
  message.id = static_cast<int>(GetInt(body, swapBytes));
  const char* text = body + 8;
  // strnlen stops at the first null but never reads past the body, so a text without a terminator
  // is taken whole.
  message.text.assign(text, strnlen(text, textLength));
  message.swapBytes = swapBytes;
  return true;
}

// message is input as well as output: its swapBytes must be set beforehand, as it decides how the
// body is read. On failure the message keeps its old contents.
bool ZYLSysRpcReceive(QALSockets& socket, ZYLSysRpcMessage& message) {
  // One deadline is set for both reads, so it isn't renewed once the prefix has arrived.
  socket.SetTransferDeadline(RpcDeadline());
  char prefix[4];
  if (socket.BasicReceive(prefix, sizeof prefix, 0) != kQALSockOk) return false;
  const std::uint32_t size = GetInt(prefix, false);
  // Checked before the body is allocated, so a bad prefix can't ask for a huge buffer. The limits
  // mirror ZYLSysRpcFrame: at least id and text length, at most the cap less the prefix.
  if (size < 8 || size > kZYLSysRpcMessageCap - 4) return false;
  std::string body(size, '\0');
  if (socket.BasicReceive(body.data(), size, 0) != kQALSockOk) return false;
  return ZYLSysRpcParse(body.data(), size, message.swapBytes, message);
}

bool ZYLSysRpcSend(QALSockets& socket, const ZYLSysRpcMessage& message) {
  const std::string frame = ZYLSysRpcFrame(message);
  if (frame.empty()) return false;
  socket.SetTransferDeadline(RpcDeadline());
  return socket.BasicSend(frame.data(), frame.size()) == kQALSockOk;
}

ZYLSysRpcClient::ZYLSysRpcClient(int port) : port_(port) {}
ZYLSysRpcClient::~ZYLSysRpcClient() = default;

ZYLSysRpcClient* ZYLSysRpcClient::Create(int port) {
  // The range check makes the later narrowing of the port to 16 bits lossless.
  if (port <= 0 || port > 0xFFFF) return nullptr;
  return new ZYLSysRpcClient(port);
}

void ZYLSysRpcClient::Release(ZYLSysRpcClient* client) { delete client; }

// Returns 0 once a well-formed reply has been read, whatever id it carries, and -1 on any failure.
// The caller chooses the reply's byte order through reply->swapBytes before the call.
int ZYLSysRpcClientRequest(ZYLSysRpcClient* client, const ZYLSysRpcMessage& request, ZYLSysRpcMessage* reply) {
  if (client == nullptr || reply == nullptr) return -1;
  // Each request gets a new socket, since the child answers one request per connection.
  client->socket_ = std::make_unique<QALSockets>();
  QALSockets& socket = *client->socket_;
  socket.SetOptions(1);  // the loopback address of IPv4, where the child listens
  socket.SetTransferDeadline(RpcDeadline());
  if (socket.Connect(static_cast<std::uint16_t>(client->port_), nullptr) != kQALSockOk) return -1;
  if (!ZYLSysRpcSend(socket, request)) return -1;
  const bool received = ZYLSysRpcReceive(socket, *reply);
  socket.Close();
  return received ? 0 : -1;
}

// --- Worker and call queue ---------------------------------------------------------

ZYLSysWorker::~ZYLSysWorker() { Join(); }

int ZYLSysWorker::Prepare(Handler handler, void* data) {
  handler_ = handler;
  data_ = data;
  return 0;
}

// Prepare must have set a handler first. The thread raises running_ before it enters the handler
// and doesn't lower it afterwards, so a handler that returns at once still counts as started.
int ZYLSysWorker::Start() {
  if (handler_ == nullptr) return -1;
  running_ = false;
  thread_.SetFunctionAndArgument(
      [](void* self) -> int {
        auto* worker = static_cast<ZYLSysWorker*>(self);
        worker->running_ = true;
        return worker->handler_(worker->data_);
      },
      this);
  if (thread_.Start() < 0) return -1;
  // Looks for the flag every 20 ms, for about two seconds in all, before reporting failure.
  for (int waited = 0; waited <= 2000; waited += 20) {
    if (running_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void ZYLSysWorker::Join() { thread_.Join(); }

ZYLSysCallQueue::~ZYLSysCallQueue() { Stop(); }

// Starting a queue that already runs succeeds without change. After a failure worker_ is empty
// again, so Post refuses calls and Stop does nothing.
int ZYLSysCallQueue::Start(int) {
  if (worker_) return 0;
  stop_ = 0;
  event_ = ZYLSysEvent::Create(false);
  worker_ = std::make_unique<ZYLSysWorker>();
  worker_->Prepare(&ZYLSysCallQueue::Dispatch, this);
  if (event_ == nullptr || worker_->Start() != 0) {
    worker_.reset();
    return -1;
  }
  return 0;
}

void ZYLSysCallQueue::Stop() {
  if (!worker_) return;
  // The flag must be set before the event: the worker tests it after waking, and would otherwise
  // go back to waiting with nothing left to wake it.
  stop_ = -1;
  event_->Set();
  worker_->Join();
  worker_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  // Calls that haven't begun are dropped, not run.
  pending_.clear();
}

// Accepts a call only while the queue runs and fewer than 512 entries wait. The data pointer is
// stored as given, so what it points to must last until the call has run or been dropped.
int ZYLSysCallQueue::Post(int id, Call call, void* data) {
  if (!worker_ || stop_ != 0 || call == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= kCallQueueCap) return -1;
    pending_.push_back(Entry{id, call, data});
  }
  event_->Set();
  return 0;
}

int ZYLSysCallQueue::Dispatch(void* self) {
  auto* queue = static_cast<ZYLSysCallQueue*>(self);
  while (queue->stop_ == 0) {
    if (ZYLSysEvent::Wait(queue->event_.get(), -1) != ZYLSysEventWaitSignalled) break;
    // Reset comes before the swap. A Post that lands in between sets the event again, so its entry
    // is either in this batch or wakes the next round; the other order could lose the wake-up.
    queue->event_->Reset();
    std::vector<Entry> calls;
    {
      std::lock_guard<std::mutex> lock(queue->mutex_);
      calls.swap(queue->pending_);
    }
    // The batch runs without the lock, so a call may itself Post. A stop is noticed between calls
    // and leaves the rest of the batch unrun.
    for (const Entry& entry : calls) {
      if (queue->stop_ != 0) break;
      entry.call(entry.id, 0, entry.data);
    }
  }
  return 0;
}

// --- Child side ------------------------------------------------------------------------

struct ZYLSysChildRecord {
  ZYLSysChildArguments arguments;
  int pid = 0;
  int listenPort = 0;
  std::shared_ptr<std::vector<std::string>> argumentStore;  // kept alive by the main thread
  std::shared_ptr<std::vector<char*>> argumentVector;
  ZYLSysProcess::MainFunction main = nullptr;
  void* data = nullptr;
  int join = 0;
  ZYLSysProcess::ExitCallback exitCallback = nullptr;
  void* exitData = nullptr;
  // Listener and watcher may reach Exit at the same moment; the atomic exchange lets just one of
  // them through.
  std::atomic<bool> exited{false};

  platform::StopEvent stop;
  std::unique_ptr<ZYLSysWorker> watcher;
  std::unique_ptr<ZYLSysWorker> listener;
  std::unique_ptr<QALSocketConnector> connector;
  platform::ProcessWatch parent;
  std::unique_ptr<ZYLSysCallQueue> callQueue;
  // Must be joined or detached before the record is destroyed, because destroying a joinable
  // std::thread terminates the program.
  std::thread mainThread;
  platform::UniqueFd appCard;
  ZYLSysTracer* tracer = nullptr;

  // The tracer goes before the members are destroyed, so threads that log through the record must
  // have been stopped by then.
  ~ZYLSysChildRecord() { ZYLSysTrace::ReleaseTracer(&tracer); }

  template <typename... Args>
  void Log(const char* format, Args... args) {
    if (tracer != nullptr) tracer->Print(format, args...);
  }
  template <typename... Args>
  void Error(int line, const char* format, Args... args) {
    if (tracer != nullptr) tracer->ReportError(__FILE__, line, format, args...);
  }

  // Runs the exit callback once, whoever asks first.
  void Exit() {
    if (exited.exchange(true)) return;
    if (exitCallback != nullptr) exitCallback(0, 0, 0);
  }
};

ZYLSysChildArguments ZYLSysReadChildArguments(int argc, const char* const* argv) {
  ZYLSysChildArguments result;
  if (argv == nullptr) return result;
  // Moves one argument at a time, so a flag's value is also tested as a flag. In "--pport --ppid
  // 42" the first value converts to 0 and the parent pid still becomes 42.
  for (int i = 0; i + 1 < argc; ++i) {
    if (argv[i] == nullptr || argv[i + 1] == nullptr) continue;
    int* target = nullptr;
    if (strcasecmp(argv[i], "--pport") == 0) target = &result.parentPort;
    if (strcasecmp(argv[i], "--ppid") == 0) target = &result.parentPid;
    if (strcasecmp(argv[i], "--cport") == 0) target = &result.childPort;
    // The first positive value wins: a repeated flag is ignored once its field is set, while a
    // zero or non-numeric value leaves room for a later one.
    if (target != nullptr && *target <= 0) *target = std::atoi(argv[i + 1]);
  }
  return result;
}

int ZYLSysChildListenPort(const ZYLSysChildRecord* record) { return record != nullptr ? record->listenPort : 0; }

namespace {

// Serves one connection: refuses a peer of another account, reads one
// request, answers it; true when the parent asked the child to end.
bool ServeConnection(ZYLSysChildRecord& record, QALSockets& connection) {
  std::uint32_t owner = 0;
  // The owner must be known and be either root or this process's effective user; a failed lookup
  // counts as a refusal.
  if (!connection.GetPeerOwner(owner) || (owner != 0 && owner != ::geteuid())) {
    record.Log("Connection of another account refused (uid %d)", static_cast<int>(owner));
    return false;
  }
  ZYLSysRpcMessage request;
  if (!ZYLSysRpcReceive(connection, request)) {
    record.Log("Request dropped: bad or late message");
    return false;
  }
  ZYLSysRpcMessage reply;
  reply.SetText("{}");
  // Both id 0 and the exact text "{}" are needed. Id 0 with any other text is answered with -1,
  // like an unknown id.
  const bool exitRequest = request.id == 0 && request.text == "{}";
  if (exitRequest) {
    reply.id = 0;
  } else if (request.id == 1 || request.id == 2) {
    reply.id = kZYLSysRpcAccepted;
  } else {
    reply.id = -1;
  }
  // The answer is sent before the caller acts on the exit request, as the exit callback may end
  // the process. A failed send doesn't cancel the exit.
  if (!ZYLSysRpcSend(connection, reply)) record.Log("Reply (%d) not sent", reply.id);
  return exitRequest;
}

int ListenBody(void* data) {
  auto& record = *static_cast<ZYLSysChildRecord*>(data);
  while (!record.stop.IsSignalled()) {
    // The wait is kept short so that the loop returns to the stop event even when nobody connects.
    const int period = 200;
    const unsigned ready = record.connector->Select(&period);
    if (record.stop.IsSignalled()) break;
    if (ready != 1) continue;
    std::unique_ptr<QALSockets> connection;
    if (record.connector->Accept(&connection) != kQALSockOk) continue;
    if (ServeConnection(record, *connection)) {
      // Closes the connection before the exit callback, which may not return.
      connection.reset();
      record.Log("Exit request received (ParentId:%d)", record.arguments.parentPid);
      record.Exit();
      break;
    }
  }
  return 0;
}

int WatchParentBody(void* data) {
  auto& record = *static_cast<ZYLSysChildRecord*>(data);
  // A wait that ends without the parent being gone means a stop was signalled, so the exit
  // callback is left alone. An invalid watch skips the wait and counts as a parent already gone.
  if (record.parent.IsValid() && !record.parent.WaitGone(record.stop, kParentPollPeriod)) return 0;
  record.Log("Parent process gone (ParentId:%d)", record.arguments.parentPid);
  record.Exit();
  return 0;
}

// The listener on 127.0.0.1:`port` (0: a port the system chooses).
bool StartListener(ZYLSysChildRecord& record, int port) {
  record.connector = std::make_unique<QALSocketConnector>(static_cast<std::uint16_t>(port), 10, kQALFamilyIPv4);
  if (record.connector->Declare("127.0.0.1") != kQALSockOk) {
    record.Error(__LINE__, "Could NOT listen on port %d.", port);
    return false;
  }
  // Read back after binding, because with port 0 the real number is known only then. It is stored
  // before the listener thread starts.
  record.listenPort = static_cast<int>(record.connector->GetPort());
  record.listener = std::make_unique<ZYLSysWorker>();
  record.listener->Prepare(&ListenBody, &record);
  return record.listener->Start() == 0;
}

bool PublishAppCard(ZYLSysChildRecord& record) {
  const std::string folder = ZYLSysProcess::AppCardFolder();
  if (folder.empty()) {
    record.Error(__LINE__, "Could NOT build unik path '%s'", folder.c_str());
    return false;
  }
  // The runtime folder comes first because the card folder lies inside it.
  if (platform::MakePrivateFolder(platform::RuntimeDirectory()) || platform::MakePrivateFolder(folder)) {
    record.Error(__LINE__, "Could NOT create unik path '%s'", folder.c_str());
    return false;
  }
  // The card names the port the child listens on, bound before the card is
  // written, so no other program can take it in between.
  if (!StartListener(record, 0)) {
    record.Error(__LINE__, "Could NOT get a free port number.");
    return false;
  }
  // Pid and port are carried by the name itself, for example appcard.1234.40000, in the form
  // ZYLSysParseAppCardName reads; nothing is written into the file here.
  const std::string card = folder + "/appcard." + std::to_string(record.pid) + "." +
                           std::to_string(record.listenPort);
  if (platform::CreateExclusivePrivateFile(card, record.appCard)) {
    record.Error(__LINE__, "Could NOT open app card file.");
    return false;
  }
  return true;
}

// Stops the threads of an installation and waits for them.
void StopThreads(ZYLSysChildRecord& record) {
  // Signalled before any join, since the listener and watcher loops end on it. The null checks let
  // this also clean up an installation that failed halfway.
  record.stop.Signal();
  if (record.listener) record.listener->Join();
  if (record.watcher) record.watcher->Join();
  if (record.callQueue) record.callQueue->Stop();
}

}  // namespace

std::string ZYLSysProcess::AppCardFolder() {
  const std::string runtime = platform::RuntimeDirectory();
  return runtime.empty() ? std::string() : runtime + "/.ZYLSysProcess";
}

int ZYLSysProcess::GetFreePort() {
  int start = 0;
  return ZYLSysFindFreeLocalPort(&start);
}

// Returns 0 while the process exists and -1 when it is gone, so the result reads the other way
// round from a plain truth value. A pid of zero or less counts as gone.
int ZYLSysProcess::IsProcessGone(int pid) {
  return pid > 0 && !platform::IsProcessGone(static_cast<std::uint32_t>(pid)) ? 0 : -1;
}

void ZYLSysProcess::CleanAppCards() {
  const std::string folder = AppCardFolder();
  std::vector<std::string> names;
  if (folder.empty() || platform::ListDirectory(folder, names, false)) return;
  for (const std::string& name : names) {
    int pid = 0;
    int port = 0;
    // Leaves alone files whose names aren't cards and cards whose process still runs.
    if (!ZYLSysParseAppCardName(name, pid, port) || IsProcessGone(pid) == 0) continue;
    if (platform::Error error = platform::RemoveOwnRegularFile(folder, name)) {
      // A card that may not be removed is passed over silently; other failures are traced and the
      // loop goes on.
      if (error.code != platform::kAccessDenied) {
        ZYLSysTracer* tracer = nullptr;
        ZYLSysTrace::CreateTracer(&tracer, "ZYLSysProcess");
        if (tracer != nullptr) tracer->ReportError(__FILE__, __LINE__, "Could NOT remove unik path '%s'", name.c_str());
        ZYLSysTrace::ReleaseTracer(&tracer);
      }
    }
  }
}

void ZYLSysProcess::InstallChild(Handle* handle, int argc, char** argv, int join, MainFunction main, void* data,
                                 ExitCallback exitCallback, void* exitData) {
  // *handle must be null on entry and stays null on every failure, which is how the caller learns
  // of one.
  if (handle == nullptr || *handle != nullptr || argv == nullptr || argc < 0) return;
  auto record = std::make_unique<ZYLSysChildRecord>();
  ZYLSysTrace::CreateTracer(&record->tracer, "ZYLSysProcess");
  CleanAppCards();

  record->argumentStore = std::make_shared<std::vector<std::string>>();
  record->argumentVector = std::make_shared<std::vector<char*>>();
  for (int i = 0; i < argc; ++i) record->argumentStore->push_back(argv[i] != nullptr ? argv[i] : "");
  // Pointers are taken only after all strings are stored, because growing the vector moves them
  // and would leave earlier pointers dangling. The closing null pointer then gives the vector the
  // usual shape of argv.
  for (std::string& argument : *record->argumentStore) record->argumentVector->push_back(argument.data());
  record->argumentVector->push_back(nullptr);
  record->arguments = ZYLSysReadChildArguments(argc, argv);
  if (record->arguments.childPort > 0) {
    record->Log("[--cport] Child port number is set to %d.", record->arguments.childPort);
  }

  // These fields are filled before any listener or watcher starts, as the exit callback can run
  // while InstallChild is still working.
  record->pid = static_cast<int>(::getpid());
  record->main = main;
  record->data = data;
  record->exitCallback = exitCallback;
  record->exitData = exitData;
  record->callQueue = std::make_unique<ZYLSysCallQueue>();
  if (record->callQueue->Start(-1) != 0) {
    record->Error(__LINE__, "Could NOT start the call queue.");
    return;
  }

  bool installed = true;
  const int parentPid = record->arguments.parentPid;
  if (parentPid > 0) {
    platform::Error error;
    record->parent = platform::ProcessWatch::Open(static_cast<std::uint32_t>(parentPid), ForcedParentPolling(), error);
    // A parent that is gone already ends the child at once: the watcher sees
    // an empty watch as gone.
    record->watcher = std::make_unique<ZYLSysWorker>();
    record->watcher->Prepare(&WatchParentBody, record.get());
    // The watcher starts last, and only if the listener wasn't wanted or has started. Without a
    // parent port the child has no listener and only watches.
    installed = (record->arguments.parentPort <= 0 || StartListener(*record, record->arguments.parentPort)) &&
                record->watcher->Start() == 0;
    if (installed) record->Log("Children process installed (ParentId:%d)", parentPid);
  } else {
    installed = PublishAppCard(*record);
  }
  if (!installed) {
    StopThreads(*record);
    return;
  }

  record->join = join;
  if (main != nullptr) {
    ZYLSysChildRecord* raw = record.get();
    auto store = record->argumentStore;
    auto vector = record->argumentVector;
    // The thread holds its own shares of the argument strings and pointers, so they outlive the
    // record if the thread is detached. It gets the record directly because *handle is filled only
    // after the thread has started.
    record->mainThread = std::thread([raw, store, vector, main, data, argc] {
      const int result = main(argc, vector->data(), raw, data);
      (void)store;
      return result;
    });
  }
  *handle = record.release();
}

void ZYLSysProcess::UninstallChild(Handle* handle) {
  if (handle == nullptr || *handle == nullptr) return;
  // Clears the caller's handle first, so a second call does nothing.
  std::unique_ptr<ZYLSysChildRecord> record(std::exchange(*handle, nullptr));
  const int parentPid = record->arguments.parentPid;
  if (record->mainThread.joinable()) {
    // With join set, this waits until the main function returns. The listener and watcher are
    // still running meanwhile, so an exit request or the loss of the parent can still trigger the
    // exit callback.
    if (record->join) {
      record->Log("  Joining child main thread (ParentId:%d)", parentPid);
      record->mainThread.join();
      record->Log("  Child main thread joined (ParentId:%d)", parentPid);
    } else {
      record->mainThread.detach();
      record->Log("  Detach child main thread (ParentId:%d)", parentPid);
    }
  }
  StopThreads(*record);
  record->appCard.Reset();
  record->Log("Children process uninstalled (ParentId:%d)", parentPid);
}
