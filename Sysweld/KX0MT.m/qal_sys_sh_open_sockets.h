// QALSysSHOpenSockets: the process-wide list of the hub's open sockets (the
// server's connections and the client sockets that QALSysSHRequest::Send makes
// itself), so that the end of a server loop can close them all. Guarded by its
// own mutex; entries are not owned by the list.
#pragma once

#include <mutex>
#include <vector>

class QALSockets;

class QALSysSHOpenSockets {
 public:
  static QALSysSHOpenSockets& Instance();

  void Add(QALSockets* socket);
  // Removes every entry of `socket`; true when it was listed.
  bool Remove(QALSockets* socket);
  // Puts `replacement` in the place of every entry of `socket` (a connection
  // that now runs through a wrapping socket).
  void Replace(QALSockets* socket, QALSockets* replacement);
  // Removes `socket` from the list, then deletes it (outside the mutex).
  void CloseAndDelete(QALSockets* socket);
  // Shuts every listed socket down, which ends the waits of their threads;
  // the entries stay, and their owners close them.
  void ShutdownAll();
  // Empties the list and hands its entries to the caller.
  std::vector<QALSockets*> TakeAll();
  bool Contains(QALSockets* socket);

 private:
  std::mutex mutex_;  // guards sockets_
  std::vector<QALSockets*> sockets_;
};
