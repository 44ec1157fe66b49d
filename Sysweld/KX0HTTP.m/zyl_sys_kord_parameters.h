// The KORD parameter table (a caller hands connection parameters to the
// communication client with it) and the zlib wrappers that compress outgoing
// KORD packet payloads and inflate incoming ones.
//
// The table maps keys (compared exactly) to narrow texts. The first value
// added for a key stays; every Add is counted, duplicates included. It has no
// lock: it belongs to the thread that builds it.
//
// The wrappers turn zlib's result codes into the framework's codes:
// Z_OK, Z_STREAM_END, Z_NEED_DICT -> 0; Z_ERRNO -> the thread's last error in
// facility 7; Z_STREAM_ERROR -> 0x8FFE0057, Z_DATA_ERROR -> 0x8FFE000D,
// Z_MEM_ERROR -> 0x8FFE0008, Z_BUF_ERROR -> 0x8FFE007A, Z_VERSION_ERROR ->
// 0x8FFE000B (the error numbers 87, 13, 8, 122, 11 in facility 0xFFE); any
// lower value E_UNEXPECTED. zlib takes 32-bit lengths: a source longer than
// that is refused (0x8FFE0057) rather than cut, and a larger destination
// capacity is offered as the largest 32-bit count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class ZYLSysHashSet;

// One entry: the key, a copy of the value's bytes and the key's hash.
class ZYLSysKordParameter {
 public:
  ZYLSysKordParameter(const QALUnicodeString& key, const char* value);
  virtual ~ZYLSysKordParameter();
  ZYLSysKordParameter(const ZYLSysKordParameter&) = delete;
  ZYLSysKordParameter& operator=(const ZYLSysKordParameter&) = delete;

  const QALUnicodeString& Key() const { return key_; }
  const char* Value() const { return value_.get(); }
  std::int32_t Hash() const { return hash_; }

  // The djb2 hash of a narrow text: 5381, then hash * 33 + byte for each
  // byte taken as a signed char, wrapping in 32 bits.
  static std::int32_t HashOf(const char* text);

 private:
  QALUnicodeString key_;
  std::unique_ptr<char[]> value_;
  std::int32_t hash_;
};

class ZYLSysKordParameterTable {
 public:
  ZYLSysKordParameterTable();
  ~ZYLSysKordParameterTable();
  ZYLSysKordParameterTable(const ZYLSysKordParameterTable&) = delete;
  ZYLSysKordParameterTable& operator=(const ZYLSysKordParameterTable&) = delete;

  // 0; E_FAIL without a hash set (or when the set cannot grow). A key
  // already present keeps its first value. The count grows in every case
  // but the missing set.
  ZYLSysResult Add(const QALUnicodeString& key, const char* value);
  // The value of the entry with an equal key (owned by the table), or null.
  const char* Find(const QALUnicodeString& key) const;
  std::int32_t Count() const { return count_; }

 private:
  std::unique_ptr<ZYLSysHashSet> set_;
  std::int32_t count_ = 0;
};

// zlib's result code as the framework's code (see the top of this file).
ZYLSysResult QALSysZlibResult(int zlibResult);
// compress (default level) of the source into the destination; on entry
// *destinationLength is the capacity, on return the compressed length.
ZYLSysResult QALSysCompress(const void* source, std::size_t sourceLength, void* destination,
                            std::size_t* destinationLength);
// compressBound (length) + 6: what a caller allocates for QALSysCompress.
std::size_t QALSysCompressBound(std::size_t length);
// uncompress of the source; on entry *destinationLength is the capacity, on
// return the inflated length.
ZYLSysResult QALSysUncompress(const void* source, std::size_t sourceLength, void* destination,
                              std::size_t* destinationLength);
