// The root of the framework's reference-counted objects (queues, drivers,
// callbacks, communication objects): the count starts at 1 when the object is
// made, and the Release that brings it to 0 deletes the object. The count is
// changed atomically, so holders on different threads may add and drop
// references at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class QALSysRefCounted {
 public:
  QALSysRefCounted() = default;
  QALSysRefCounted(const QALSysRefCounted&) = delete;
  QALSysRefCounted& operator=(const QALSysRefCounted&) = delete;

  // The new count.
  std::int32_t AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The new count; the object is gone when it is 0.
  std::int32_t Release() {
    const std::int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  std::int32_t GetReferenceCount() const { return references_.load(std::memory_order_relaxed); }

 protected:
  virtual ~QALSysRefCounted() = default;

 private:
  std::atomic<std::int32_t> references_{1};
};

// Drops one reference when a std::unique_ptr lets go: a holder of the
// reference a Create gave.
struct QALSysRefRelease {
  void operator()(QALSysRefCounted* object) const {
    if (object != nullptr) object->Release();
  }
};

template <typename T>
using QALSysRefHolder = std::unique_ptr<T, QALSysRefRelease>;
