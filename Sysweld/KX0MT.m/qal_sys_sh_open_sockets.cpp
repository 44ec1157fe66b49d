/*
 * Keeps raw socket pointers in one vector, with each method holding the same mutex while it
 * touches them, so threads can register, swap or drop sockets while another shuts them all down or
 * takes the list over. A socket leaves the list before it is deleted, so a walk over the list does
 * not meet a pointer freed by CloseAndDelete.
 */
#include "Sysweld/KX0MT.m/qal_sys_sh_open_sockets.h"

#include <algorithm>

#include "Sysweld/KX0MT00.m/qal_sockets.h"

QALSysSHOpenSockets& QALSysSHOpenSockets::Instance() {
  static QALSysSHOpenSockets* list = new QALSysSHOpenSockets();  // lives until the process ends
  return *list;
}

void QALSysSHOpenSockets::Add(QALSockets* socket) {
  std::lock_guard lock(mutex_);
  sockets_.push_back(socket);
}

bool QALSysSHOpenSockets::Remove(QALSockets* socket) {
  std::lock_guard lock(mutex_);
  const auto end = std::remove(sockets_.begin(), sockets_.end(), socket);
  const bool listed = end != sockets_.end();
  sockets_.erase(end, sockets_.end());
  return listed;
}

void QALSysSHOpenSockets::Replace(QALSockets* socket, QALSockets* replacement) {
  std::lock_guard lock(mutex_);
  std::replace(sockets_.begin(), sockets_.end(), socket, replacement);
}

void QALSysSHOpenSockets::CloseAndDelete(QALSockets* socket) {
  {
    std::lock_guard lock(mutex_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
  }
  // Deleted outside the lock: closing a TLS socket sends its closing alert,
  // which may wait on the peer.
  delete socket;
}

void QALSysSHOpenSockets::ShutdownAll() {
  std::lock_guard lock(mutex_);
  // The mutex stays held through the walk, so CloseAndDelete on another thread cannot free a
  // socket that is about to be shut down.
  for (QALSockets* socket : sockets_) socket->Shutdown();
}

std::vector<QALSockets*> QALSysSHOpenSockets::TakeAll() {
  std::lock_guard lock(mutex_);
  return std::exchange(sockets_, {});
}

bool QALSysSHOpenSockets::Contains(QALSockets* socket) {
  std::lock_guard lock(mutex_);
  return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
}
