// The endpoints of the pipes between the launcher programs: the daemon's
// global pipe, each helper's own pipe, and the clients that talk to them.
//
// A pipe is a local socket in a runtime folder (platform/pipe.h); a message
// is one Write, read whole by one Read. An endpoint is owned by one holder;
// the server side makes one endpoint per connection: create, Open (wait for
// a client), hand the endpoint to the connection's thread, Close.
#pragma once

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
  // Writes `message` as one message.
  bool Write(const std::string& message);
  // Waits until the other end has read what was written.
  void Flush();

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
};

class PipeClient : public Pipe {
 public:
  // A client of the pipe `name` in this process's runtime folder.
  PipeClient(const std::string& name, int accessMode);
  ~PipeClient() override;

  static std::unique_ptr<PipeClient> Create(const std::string& name, int accessMode);
  static std::unique_ptr<PipeClient> Create(const std::u16string& name, int accessMode);
  // A client of the pipe `name` that a process of the account `uid` serves in
  // that account's runtime folder. Open then accepts only a server of that
  // account or root, so nobody else can stand in for it.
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

  // Admits clients of every local account as well; for the daemon's global
  // pipe, on which the helpers and trays of all users write. Takes effect at
  // the next Open that starts the pipe's listener.
  void AdmitAllLocalUsers();

  std::string ToString() const override;
  // Waits for a client: without limit in modes 0 to 2, up to timeoutMs
  // (0xFFFFFFFF: no limit) in mode 3. A Close from another thread ends the
  // wait.
  bool Open(std::uint32_t timeoutMs) override;
  void Close() override;

 private:
  platform::PipePeerPolicy policy_;
  platform::StopEvent stop_;
  // The pipe's listener while this endpoint is open (connected or waiting).
  std::shared_ptr<platform::PipeListener> listener_;
};
