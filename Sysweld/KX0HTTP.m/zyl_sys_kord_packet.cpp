/*
 * Builds and decodes KORD packets: a header length H and a payload length P, both big-endian, then
 * H header bytes and P payload bytes. For sending, BuildHeader lays out the header and
 * FinishHeader fills in what is known once the payload is ready. For receiving, Stream gathers
 * bytes through Append, IsPacketInBuffer tells whether a whole packet is there, and
 * StoreNextPacketFromBuffer decodes it and moves on. The other header words follow the byte order
 * chosen by the caller, except inside an error block, which is big-endian.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_packet.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Sysweld/KX0HTTP.m/zyl_sys_kord_parameters.h"

namespace zyl_kord {
namespace {

constexpr std::size_t kInitialStreamBuffer = 256000;
constexpr std::uint32_t kErrorSequence = 0xFFFFFFFFu;
constexpr std::uint32_t kMinimumHeaderLength = 16;  // offsets 8-23 are read
// Serves two checks: the shortest error block, and the header bytes in front of it, since a block
// starting at offset 28 follows 8 length bytes and 20 header bytes.
constexpr std::uint32_t kMinimumErrorBlock = 20;

std::uint16_t ReadBig16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

}  // namespace

std::uint32_t ReadWord(const std::uint8_t* at, bool bigEndian) {
  if (bigEndian) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
           std::uint32_t{at[3]};
  }
  return (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[1]} << 8) |
         std::uint32_t{at[0]};
}

void WriteWord(std::uint8_t* at, std::uint32_t value, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    at[i] = static_cast<std::uint8_t>(value >> shift);
  }
}

// 36 fixed bytes, the name, then two words. The length field leaves out the first 8 bytes: a
// 10-byte name gives 54 here and 46 in the field.
std::size_t HeaderLength(std::size_t processorNameLength) { return 44 + processorNameLength; }

void BuildHeader(std::uint8_t* packet, const std::string& processorName, std::uint32_t sequence,
                 std::uint32_t maxServerPacketSize, std::uint32_t compressionTrigger,
                 bool bigEndian) {
  const std::size_t n = processorName.size();
  std::memset(packet, 0, HeaderLength(n));
  WriteWord(packet, static_cast<std::uint32_t>(36 + n), true);
  WriteWord(packet + 12, sequence, bigEndian);
  WriteWord(packet + 24, 4, bigEndian);
  WriteWord(packet + 28, 15000, bigEndian);
  WriteWord(packet + 32, static_cast<std::uint32_t>(n), bigEndian);
  if (n != 0) std::memcpy(packet + 36, processorName.data(), n);
  WriteWord(packet + 36 + n, maxServerPacketSize, bigEndian);
  WriteWord(packet + 40 + n, compressionTrigger, bigEndian);
}

// Needs a header from BuildHeader, with the same name length and byte order; another name length
// would put the flags in the wrong place. The flags replace the maxServerPacketSize written there.
void FinishHeader(std::uint8_t* packet, std::size_t processorNameLength, std::uint32_t payloadLength,
                  std::uint32_t sequence, bool compressed, std::uint32_t uncompressedLength,
                  std::uint32_t flags, bool bigEndian) {
  WriteWord(packet + 4, payloadLength, true);
  WriteWord(packet + 8, 1, bigEndian);
  WriteWord(packet + 12, sequence, bigEndian);
  WriteWord(packet + 16, compressed ? 1 : 0, bigEndian);
  WriteWord(packet + 20, uncompressedLength, bigEndian);
  WriteWord(packet + 36 + processorNameLength, flags, bigEndian);
}

bool DecodeErrorBlock(const std::uint8_t* block, std::uint32_t length, std::uint32_t headerLength,
                      ServerError* error) {
  // The block lies inside the header: 28 + L <= 8 + H.
  if (length < kMinimumErrorBlock || headerLength < kMinimumErrorBlock ||
      length > headerLength - kMinimumErrorBlock) {
    // The headerLength test comes before the subtraction because the unsigned result would wrap
    // below 20. With H = 50, a block of up to 30 bytes fits.
    return false;
  }
  if (ReadWord(block, true) != length) return false;
  const std::uint32_t textOffset = ReadBig16(block + 4);
  if (textOffset == 0 || textOffset >= length) return false;
  if (block[11] != 0) return false;
  const std::uint32_t categoryLength = block[8];
  const std::uint32_t codeLength = block[9];
  // 64 bits wide, so that adding a length close to 2^32 read from the block cannot wrap and slip
  // under the checks against length.
  std::uint64_t at = textOffset;
  auto takeText = [&](std::uint32_t textLength, std::string* out) {
    // A text takes its length plus a closing zero byte, and may hold no zero inside: "AB" uses 3
    // bytes.
    if (at + textLength + 1 > length) return false;
    const auto* text = reinterpret_cast<const char*>(block + at);
    if (text[textLength] != '\0' || std::memchr(text, '\0', textLength) != nullptr) return false;
    out->assign(text, textLength);
    at += textLength + 1;
    return true;
  };
  ServerError decoded;
  if (!takeText(categoryLength, &decoded.category) || !takeText(codeLength, &decoded.code)) return false;
  for (int group = 0; group < 4; ++group) {
    for (std::uint32_t i = 0; i < block[12 + group]; ++i) {
      if (at + 4 > length) return false;
      const std::uint32_t parameterLength = ReadWord(block + at, true);
      at += 4;
      if (at + parameterLength > length) return false;
      decoded.parameters.emplace_back(reinterpret_cast<const char*>(block + at), parameterLength);
      at += parameterLength;
    }
  }
  for (std::size_t i = 0; i < decoded.parameters.size(); ++i) {
    if (i != 0) decoded.message += " - ";
    decoded.message += decoded.parameters[i];
  }
  *error = std::move(decoded);
  return true;
}

ZYLSysResult Stream::Append(const void* data, std::size_t size) {
  if (size == 0) return 0;
  if (start_ > 0) {
    // The decoded packets leave: the rest moves to the front once per read.
    std::memmove(buffer_.data(), buffer_.data() + start_, fill_ - start_);
    fill_ -= start_;
    start_ = 0;
  }
  const std::size_t need = fill_ + size;
  if (need > buffer_.size()) {
    // Doubling keeps regrowth rare: 1000 bytes into an empty stream reserve 256000, 200000 reserve
    // 400000.
    const std::size_t wanted = std::max(kInitialStreamBuffer, need * 2);
    try {
      buffer_.resize(wanted);
    } catch (const std::bad_alloc&) {
      // A failed resize leaves the vector as it was, so the buffered bytes survive both this
      // second, exact attempt and the E_OUTOFMEMORY return.
      try {
        buffer_.resize(need);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
  }
  std::memcpy(buffer_.data() + fill_, data, size);
  fill_ = need;
  return 0;
}

ZYLSysResult Stream::IsPacketInBuffer(bool* complete) {
  *complete = false;
  const std::size_t available = fill_ - start_;
  if (available < 8) return 0;
  const std::uint32_t headerLength = ReadWord(buffer_.data() + start_, true);
  const std::uint32_t payloadLength = ReadWord(buffer_.data() + start_ + 4, true);
  // Checked before the packet is complete; otherwise an impossible length would have the caller
  // wait for bytes that never come.
  if (headerLength < kMinimumHeaderLength || headerLength > limit_ || payloadLength > limit_) {
    return E_FAIL;
  }
  const std::uint64_t total = 8ull + headerLength + payloadLength;
  *complete = available >= total;
  return 0;
}

// Takes the packet at the front. A failure leaves start_ where it is, so the same packet stays in
// front. An error packet also returns E_FAIL but does fill *packet, so the caller has to look at
// isError; other failures leave *packet untouched.
ZYLSysResult Stream::StoreNextPacketFromBuffer(Packet* packet) {
  bool complete = false;
  const ZYLSysResult checked = IsPacketInBuffer(&complete);
  if (checked != 0) return checked;
  if (!complete) return E_FAIL;
  const std::uint8_t* at = buffer_.data() + start_;
  const std::uint32_t headerLength = ReadWord(at, true);
  const std::uint32_t payloadLength = ReadWord(at + 4, true);
  Packet decoded;
  decoded.kind = static_cast<std::int32_t>(ReadWord(at + 8, bigEndian_));
  const std::uint32_t sequence = ReadWord(at + 12, bigEndian_);
  decoded.sequence = static_cast<std::int32_t>(sequence);
  decoded.compressed = (ReadWord(at + 16, bigEndian_) & 1u) != 0;
  const std::uint32_t uncompressedLength = ReadWord(at + 20, bigEndian_);
  const std::size_t total = 8 + std::size_t{headerLength} + payloadLength;

  if (payloadLength == 0 && sequence != kErrorSequence) {
    decoded.skipped = true;
  } else if (decoded.kind <= 0) {
    return E_FAIL;
  } else if (sequence == kErrorSequence) {
    // The block length is a header field (offset 24), present only when the
    // header reaches it.
    if (headerLength < kMinimumErrorBlock) return E_FAIL;
    decoded.isError = true;
    // This length is in the stream's byte order; the block repeats it big-endian, and
    // DecodeErrorBlock requires both to agree.
    const std::uint32_t blockLength = ReadWord(at + 24, bigEndian_);
    decoded.errorDecoded = DecodeErrorBlock(at + 28, blockLength, headerLength, &decoded.error);
    *packet = std::move(decoded);
    return E_FAIL;
  } else if (decoded.compressed) {
    if (uncompressedLength > limit_) return E_FAIL;
    try {
      decoded.payload.resize(uncompressedLength);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // Goes in as the room available and comes back as the size produced, which must match the
    // header exactly.
    std::size_t inflated = uncompressedLength;
    const ZYLSysResult result =
        QALSysUncompress(at + 8 + headerLength, payloadLength, decoded.payload.data(), &inflated);
    if (result != 0) return result;
    if (inflated != uncompressedLength) return E_FAIL;
  } else {
    decoded.payload.assign(at + 8 + headerLength, at + total);
  }
  start_ += total;
  // With nothing left over, both positions return to 0 and the next Append has no bytes to move.
  if (start_ == fill_) start_ = fill_ = 0;
  *packet = std::move(decoded);
  return 0;
}

}  // namespace zyl_kord
