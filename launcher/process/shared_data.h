// The daemon's shared state: its global pipe, on which the per-user helpers
// and the trays send one-way messages; the per-user platform URL store
// "data.shared"; and the status block that the trays read (version, ports
// and host of the local web service).
//
// Every message names its sender through the pipe's peer credentials. A
// message that names a session, a user, a process or a folder is acted on
// only when that is the sender's own (root may speak for anyone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/process/daemon_pipe.h"
#include "launcher/process/user_session.h"
#include "platform/shared_memory.h"

// The message types of the global pipe ("msgType").
enum class SharedDataMsgType : int {
  BindSession = 1,
  SessionClosing = 2,
  SetPath = 3,
  Stop = 5,
  Ping = 6,
  FinalizeUpdate = 7,
};

class SharedData {
 public:
  // Who sent a message: the account and process at the pipe's other end.
  struct Sender {
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    // Of an ordinary account's process, read when its connection is taken
    // (a client may end as soon as it has written): its parent and the
    // program it runs (resolved), 0 and empty when they could not be read.
    std::uint32_t parentPid = 0;
    std::string executable;
    bool IsRoot() const { return uid == 0; }
  };

  // One named block of shared memory, mapped for writing.
  class LocalSharedMemory {
   public:
    LocalSharedMemory(const std::u16string& name, std::size_t size);
    ~LocalSharedMemory();
    LocalSharedMemory(const LocalSharedMemory&) = delete;
    LocalSharedMemory& operator=(const LocalSharedMemory&) = delete;

    // Copies the text into the block, the rest zero-filled. A text that
    // would fill the whole block is cut one byte short, so that a readers'
    // terminating zero byte always remains.
    bool Write(const std::string& text);
    bool IsOpened() const { return opened_; }
    const std::string& GetPath() const;
    // The block is a file that outlives the daemon, so the daemon marks it
    // live while it publishes (an OFD lock the readers probe, which a killed
    // daemon loses too): MarkLive zeroes it and takes the lock, MarkGone
    // zeroes it and lets the lock go.
    // `takenByAnother`: the block is live for another daemon.
    bool MarkLive(bool& takenByAnother);
    void MarkGone();

   private:
    std::string id_;
    std::unique_ptr<platform::SharedMemoryBlock> block_;
    std::u16string name_;
    bool opened_ = false;
    std::size_t size_ = 0;
  };

  static constexpr const char* kPipeName = "zyl_launcher_pipe";
  static constexpr const char* kTrayBlockName = "VqLauncherSharedMemory";
  static constexpr std::size_t kTrayBlockSize = 512;
  static constexpr const char* kDataFileName = "data.shared";
  // Messages on the global pipe are small JSON objects; a longer one is
  // refused by its length, before anything is read or allocated.
  static constexpr std::size_t kMaxMessageSize = 64 * 1024;
  // A client has this long from its connection to the end of its message.
  static constexpr int kMessageDeadlineMs = 5000;
  // Connections handled at once; further clients of root wait in the pipe's
  // queue.
  static constexpr int kMaxMessageThreads = 32;
  // Connections of all ordinary accounts together handled at once, so that
  // the rest is always root's; further ones are closed unread.
  static constexpr int kMaxOrdinaryThreads = 24;
  // Connections of one ordinary account handled at once; further ones are
  // closed unread.
  static constexpr int kMaxPerSender = 8;

  static bool Start();
  static bool Stop();
  static bool IsStarted();

  static bool StartCom();
  static bool StopCom();
  static const std::u16string& GetPipeName();

  // Handles one message from `sender`; the answer to write back on its
  // connection (SetPath's, DaemonPipe::SetPathAnswer), empty for none.
  static std::string ProcessMessage(const std::string& text, const Sender& sender);

  // The URL store.
  static bool LoadData();
  static void SaveRosetteUrl(const std::string& rosetteId, const std::string& url);
  // The file's path ("" until Start); the test support sets it directly.
  static void SetDataFilePath(const std::string& path);
  static std::map<std::string, std::string> GetUrlTable();

  // The tray status.
  //
  // The tray block marked live is also the daemon's single-instance test:
  // one daemon per runtime folder publishes it. ClaimTrayBlock makes the
  // block and marks it live for this daemon (kClaimed, also when it is
  // already this daemon's), or finds it live for another daemon
  // (kAnotherDaemon), or fails otherwise (kFailed). The daemon claims it
  // first thing in its start, before it touches anything a running daemon
  // owns; StartSystrayCom then keeps the block it claimed.
  enum class TrayBlockClaim { kClaimed, kAnotherDaemon, kFailed };
  static TrayBlockClaim ClaimTrayBlock();
  static bool StartSystrayCom();
  static bool StopSystrayCom();
  // The text of the tray block: version||HTTPS port or -1||host||HTTP port.
  static std::string BuildTrayText(const std::string& version, bool httpsActive, int httpsPort,
                                   const std::string& host, int httpPort);

  // Test support: forgets the state, as at process start.
  static void ResetForTests();

 private:
  static void ComLoop();
  static void UpdateData();

  static void BindSession(const JSON::ValuePtr& payload, const Sender& sender);
  static void SessionClosing(const JSON::ValuePtr& payload, const Sender& sender);
  static DaemonPipe::SetPathAnswer SetPath(const JSON::ValuePtr& payload, const Sender& sender);
  static void FinalizeUpdate(const JSON::ValuePtr& payload, const Sender& sender);
};
