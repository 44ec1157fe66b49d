/*
 * Keeps char16_t strings in one malloc block behind a byte count and hands out a pointer just past
 * it, so freeing and measuring step back by that prefix.
 */
#include "platform/bstr.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The block starts 4 bytes before the units; a 4-byte count leaves the units
// 2-byte aligned, which is what char16_t needs.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

}  // namespace

BSTR AllocBSTR(const char16_t* units, std::uint32_t count) {
  // Keeps the whole block size within 32 bits: the largest count, 2147483644, needs 4294967294
  // bytes.
  if (count > (UINT32_MAX - kPrefix - sizeof(char16_t)) / sizeof(char16_t)) return nullptr;
  const std::uint32_t bytes = count * static_cast<std::uint32_t>(sizeof(char16_t));
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, kPrefix);
  auto* text = reinterpret_cast<char16_t*>(block + kPrefix);
  if (units != nullptr) {
    std::memcpy(text, units, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  // The stored byte count excludes this terminator: two units store 4 but occupy 10 bytes.
  text[count] = u'\0';
  return text;
}

void FreeBSTR(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

// Reads the prefix instead of scanning, so embedded nulls count.
std::uint32_t BSTRLength(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - kPrefix, kPrefix);
  return bytes / static_cast<std::uint32_t>(sizeof(char16_t));
}

}  // namespace platform
