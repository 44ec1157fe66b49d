// Test support: a connected socket whose reads deliver scripted pieces, so
// the SH protocol can be driven without a peer (fuzz targets, benchmarks).
// Sends are swallowed; the peer closes after the last piece.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Sysweld/KX0MT00.m/qal_sockets.h"

class QALSysSHScriptedSocket : public QALSockets {
 public:
  explicit QALSysSHScriptedSocket(std::vector<std::string> reads)
      : QALSockets(MakeRecord()), owned_(std::move(reads)), reads_(&owned_) {}
  // Reads from `reads`, which outlives the socket (nothing is copied, so a
  // benchmark times the reading alone).
  explicit QALSysSHScriptedSocket(const std::vector<std::string>* reads) : QALSockets(MakeRecord()), reads_(reads) {}

  long RawRecv(int, void* buffer, std::size_t size, int) override {
    if (next_ >= reads_->size()) return 0;
    const std::string& read = (*reads_)[next_];
    const std::size_t count = std::min(size, read.size() - offset_);
    std::memcpy(buffer, read.data() + offset_, count);
    offset_ += count;
    if (offset_ == read.size()) {
      ++next_;
      offset_ = 0;
    }
    return static_cast<long>(count);
  }
  long RawSend(int, const void*, std::size_t size, int) override { return static_cast<long>(size); }
  int BytesAvailable(int, int& count) override {
    count = 0;
    return 0;
  }

 private:
  static std::unique_ptr<QALSocketRecord> MakeRecord() {
    auto record = std::make_unique<QALSocketRecord>();
    record->state = 0;  // connected
    record->role = kQALRoleAccepted;
    record->transferTimeoutMs = 0;  // no wait on the absent descriptor
    return record;
  }

  std::vector<std::string> owned_;
  const std::vector<std::string>* reads_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};
