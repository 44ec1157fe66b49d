/*
 * Stores connection parameters by key and wraps zlib's one-shot compress and uncompress behind the
 * framework's result codes. The table keeps heap entries in a hash set of untyped pointers: Add
 * hands an entry over, Find looks it up with a temporary entry of the same key, and the destructor
 * deletes what the set holds. Both zlib wrappers go through one routine that guards the 32-bit
 * lengths and maps the result.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_parameters.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"
#include "platform/error.h"

namespace {

std::uint32_t EntryHash(const void* item) {
  return static_cast<std::uint32_t>(static_cast<const ZYLSysKordParameter*>(item)->Hash());
}

// Runs on two entries, one of which may be Find's temporary, so it looks at the key and ignores
// the value. Keys that compare equal here must also hash equal, or a lookup could miss them.
int EntryEquals(const void* item, const void* probe) {
  return static_cast<const ZYLSysKordParameter*>(item)->Key() == static_cast<const ZYLSysKordParameter*>(probe)->Key()
             ? 1
             : 0;
}

// Results of the wrappers in facility 0xFFE.
constexpr ZYLSysResult kInvalidParameter = ZYLSysMakeHResult(87, 0xFFE);
constexpr ZYLSysResult kInvalidData = ZYLSysMakeHResult(13, 0xFFE);
constexpr ZYLSysResult kNotEnoughMemory = ZYLSysMakeHResult(8, 0xFFE);
constexpr ZYLSysResult kInsufficientBuffer = ZYLSysMakeHResult(122, 0xFFE);
constexpr ZYLSysResult kBadFormat = ZYLSysMakeHResult(11, 0xFFE);

constexpr std::size_t kLargest32 = std::numeric_limits<std::uint32_t>::max();

using ZlibCall = int (*)(Bytef*, uLongf*, const Bytef*, uLong);

// One wrapper body: 32-bit lengths, the call, the result mapped.
ZYLSysResult RunZlib(ZlibCall call, const void* source, std::size_t sourceLength, void* destination,
                     std::size_t* destinationLength) {
  // Refused before any cast, since narrowing the length could silently compress or inflate just
  // the front of the source.
  if (destinationLength == nullptr || sourceLength > kLargest32) return kInvalidParameter;
  uLongf length = static_cast<uLongf>(std::min(*destinationLength, kLargest32));
  const int result = call(static_cast<Bytef*>(destination), &length, static_cast<const Bytef*>(source),
                          static_cast<uLong>(sourceLength));
  *destinationLength = static_cast<std::size_t>(length);
  // The caller's length has been overwritten by now, on failure as well, so a retry must set the
  // capacity again.
  return QALSysZlibResult(result);
}

int CompressDefault(Bytef* destination, uLongf* length, const Bytef* source, uLong sourceLength) {
  return compress2(destination, length, source, sourceLength, Z_DEFAULT_COMPRESSION);
}

int Uncompress(Bytef* destination, uLongf* length, const Bytef* source, uLong sourceLength) {
  return uncompress(destination, length, source, sourceLength);
}

}  // namespace

// The hash is taken from the member copy, so key_ has to stay declared before hash_. A null value
// and a failed allocation both leave Value() null.
ZYLSysKordParameter::ZYLSysKordParameter(const QALUnicodeString& key, const char* value)
    : key_(key), hash_(HashOf(key_.CharPtr())) {
  if (value != nullptr) {
    const std::size_t length = std::strlen(value);
    value_.reset(new (std::nothrow) char[length + 1]);
    if (value_) std::memcpy(value_.get(), value, length + 1);
  }
}

ZYLSysKordParameter::~ZYLSysKordParameter() = default;

// A null text hashes like an empty one, to 5381.
std::int32_t ZYLSysKordParameter::HashOf(const char* text) {
  std::uint32_t hash = 5381;
  for (const char* at = text; at != nullptr && *at != '\0'; ++at) {
    // The sum runs unsigned because signed overflow is undefined. Going through signed char fixes
    // the sign on platforms where plain char is unsigned: 0xC3 adds -61, not 195.
    hash = hash * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*at)));
  }
  return static_cast<std::int32_t>(hash);
}

// A set that could not get its storage is dropped, so a null set_ is the one sign of failure that
// the other methods test.
ZYLSysKordParameterTable::ZYLSysKordParameterTable() {
  auto set = std::unique_ptr<ZYLSysHashSet>(new (std::nothrow) ZYLSysHashSet(10, EntryHash, EntryEquals));
  if (set && set->HasStorage()) set_ = std::move(set);
}

ZYLSysKordParameterTable::~ZYLSysKordParameterTable() {
  if (set_) {
    // Bounded by the set's own count, not by count_, which includes duplicates: two Adds of one
    // key give count_ 2 but one entry. Entries are deleted while the set can still reach them, and
    // then it is emptied.
    for (std::uint32_t i = 0; i < set_->GetCount(); ++i) delete static_cast<ZYLSysKordParameter*>(set_->GetAt(i));
    set_->RemoveAll();
  }
  count_ = 0;
}

ZYLSysResult ZYLSysKordParameterTable::Add(const QALUnicodeString& key, const char* value) {
  if (!set_) return E_FAIL;
  ++count_;
  auto entry = std::make_unique<ZYLSysKordParameter>(key, value);
  // Until release() the unique_ptr owns the entry, so a duplicate or a failed insertion frees it
  // on return.
  const int inserted = set_->Insert(entry.get());
  if (inserted < 0) return E_FAIL;
  if (inserted > 0) entry.release();  // the table owns it now; an equal key keeps the earlier entry
  return S_OK;
}

const char* ZYLSysKordParameterTable::Find(const QALUnicodeString& key) const {
  if (!set_) return nullptr;
  // The probe carries the key and its hash but no value, so no value buffer is allocated for a
  // lookup.
  const ZYLSysKordParameter probe(key, nullptr);
  const auto* found = static_cast<const ZYLSysKordParameter*>(set_->Find(&probe));
  // Null also comes back for a key that was stored with a null value. A text that is found stays
  // valid until the table is destroyed, since entries are neither replaced nor removed earlier.
  return found != nullptr ? found->Value() : nullptr;
}

ZYLSysResult QALSysZlibResult(int zlibResult) {
  switch (zlibResult) {
    case Z_OK:
    case Z_STREAM_END:
    case Z_NEED_DICT:
      return S_OK;
    case Z_ERRNO:
      // errno is read at this moment, so the mapping must directly follow the failed call. The
      // mask keeps the 16 bits of the code field; ENOENT, for example, ends as 0x80070002.
      return ZYLSysMakeHResult(platform::ErrorFromErrno(errno) & 0xFFFFu, 7);
    case Z_STREAM_ERROR:
      return kInvalidParameter;
    case Z_DATA_ERROR:
      return kInvalidData;
    case Z_MEM_ERROR:
      return kNotEnoughMemory;
    case Z_BUF_ERROR:
      return kInsufficientBuffer;
    case Z_VERSION_ERROR:
      return kBadFormat;
    default:
      return E_UNEXPECTED;
  }
}

ZYLSysResult QALSysCompress(const void* source, std::size_t sourceLength, void* destination,
                            std::size_t* destinationLength) {
  return RunZlib(CompressDefault, source, sourceLength, destination, destinationLength);
}

std::size_t QALSysCompressBound(std::size_t length) { return static_cast<std::size_t>(compressBound(length)) + 6; }

// The capacity must already cover the inflated size. Success with a shorter length is possible, so
// a caller that expects an exact size has to compare the returned one.
ZYLSysResult QALSysUncompress(const void* source, std::size_t sourceLength, void* destination,
                              std::size_t* destinationLength) {
  return RunZlib(Uncompress, source, sourceLength, destination, destinationLength);
}
