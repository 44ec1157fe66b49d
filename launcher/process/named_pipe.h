// The endpoints of the pipes between the launcher programs: the daemon's
// global pipe, each helper's own pipe, and the clients that talk to them.
//
// A pipe is a local socket in a runtime folder (platform/pipe.h); a message
// is one Write, read whole by one Read. An endpoint is owned by one holder;
// the server side makes one endpoint per connection: create, Open (wait for
// a client), hand the endpoint to the connection's thread, Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/pipe.h"

class Pipe {
 public:
  // Access modes.
  static constexpr int kInbound = 0;
  static constexpr int kOutbound = 1;
  static constexpr int kDuplex = 2;
  // Duplex, with a connection wait that ends at the time-out or at the stop
  // event, which then also asks the daemon to stop.
  static constexpr int kDuplexOverlapped = 3;

  virtual ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  virtual std::string ToString() const = 0;
  virtual bool Open(std::uint32_t timeoutMs) = 0;
  virtual void Close() = 0;

  // Replaces `message` with the next whole message; unchanged on failure.
  bool Read(std::string& message);
  // Writes `message` as one message. A failure's log line shows `shownAs`
  // in its place (a form with secrets masked), or the message itself.
  bool Write(const std::string& message);
  bool Write(const std::string& message, const std::string& shownAs);
  // Waits until the other end has read what was written.
  void Flush();
  // Limits every later Read for a peer that is not trusted: a message above
  // `cap` bytes is refused before it is read, the whole message must arrive
  // within `timeoutMs`, and a signalled `abort` or `alsoAbort` ends the
  // wait. A refused or late message ends the connection.
  void LimitReads(std::size_t cap, int timeoutMs, const platform::StopEvent* abort = nullptr,
                  const platform::StopEvent* alsoAbort = nullptr);

  const std::string& GetPath() const { return path_; }

 protected:
  // `path` is the socket's path; empty when the name was refused, and then
  // nothing can be opened.
  Pipe(std::string path, int accessMode);

  std::string HandleText() const;

  std::string path_;
  int accessMode_;
  platform::PipeConnection connection_;
  std::mutex connectionMutex_;  // serialises Open and Close
  std::mutex ioMutex_;          // serialises Read and Write
  // The read limits (LimitReads); no limit beyond the pipe's own cap by
  // default.
  std::size_t readCap_ = platform::kPipeMessageCap;
  int readTimeoutMs_ = -1;
  const platform::StopEvent* readAbort_ = nullptr;
  const platform::StopEvent* readAlsoAbort_ = nullptr;
};

class PipeClient : public Pipe {
 public:
  // A client of the pipe `name` in this process's runtime folder.
  PipeClient(const std::string& name, int accessMode);
  ~PipeClient() override;

  static std::unique_ptr<PipeClient> Create(const std::string& name, int accessMode);
  static std::unique_ptr<PipeClient> Create(const std::u16string& name, int accessMode);
  // A client of the pipe `name` that a process of the account `uid` serves in
  // that account's runtime folder. Open connects only through a path and to
  // a server that platform::ConnectPipeOfUser accepts for that account (no
  // link, the account's own socket, a server of that account and not root in
  // its place), and gives up at once when the pipe is refused.
  static std::unique_ptr<PipeClient> CreateOfUser(const std::string& name, std::uint32_t uid, int accessMode);

  std::string ToString() const override;
  // Up to 30 tries to connect; after a try that finds no server, or all its
  // connections busy, a pause of timeoutMs / 10.
  bool Open(std::uint32_t timeoutMs) override;
  void Close() override;

 private:
  PipeClient(std::string path, int accessMode, std::uint32_t serverUid);

  // The account whose server is expected, or kAnyServer.
  static constexpr std::uint32_t kAnyServer = 0xFFFFFFFFu;
  std::uint32_t serverUid_ = kAnyServer;
};

class PipeServer : public Pipe {
 public:
  // A server of the pipe `name` in this process's runtime folder. It admits
  // clients of root and of its own account.
  PipeServer(const std::string& name, int accessMode);
  ~PipeServer() override;

  static std::unique_ptr<PipeServer> Create(const std::u16string& name, int accessMode);
  static std::unique_ptr<PipeServer> Create(const std::string& name, int accessMode);

  // Admits clients of every local account as well; for the daemon's global
  // pipe, on which the helpers and trays of all users write. Takes effect at
  // the next Open that starts the pipe's listener.
  void AdmitAllLocalUsers();
  // Accepts from `listener`, which the serving loop owns for its whole run,
  // instead of listening itself. An endpoint never holds the listening socket
  // past its own accept: were the last holder of it a connection's endpoint,
  // closing that endpoint would close the socket with clients waiting in its
  // queue, and their messages would be lost.
  void ServeFrom(std::shared_ptr<platform::PipeListener> listener);

  std::string ToString() const override;
  // Waits for a client: without limit in modes 0 to 2, up to timeoutMs
  // (0xFFFFFFFF: no limit) in mode 3. A Close from another thread ends the
  // wait.
  bool Open(std::uint32_t timeoutMs) override;
  void Close() override;

 private:
  platform::PipePeerPolicy policy_;
  platform::StopEvent stop_;
  // The pipe's listener while this endpoint waits for a client.
  std::shared_ptr<platform::PipeListener> listener_;
  // The serving loop's listener (ServeFrom), or none.
  std::shared_ptr<platform::PipeListener> loopListener_;
};
