// KORD packets: the binary header the communication client puts in front of
// every packet it sends, and the receive stream that reassembles the server's
// packets from the answer's bytes and decodes them (payloads inflated, error
// packets turned into error texts).
//
// Wire layout (offsets from the packet start): 0 header length H counted from
// offset 8, 4 payload length P (both always big-endian); 8 kind, 12 sequence
// (-1 marks an error packet), 16 compressed bit, 20 uncompressed length, 24
// block length, 28 block, 32 processor name length n, 36 the name, 36+n flags
// word, 40+n compression trigger (these in the chosen byte order), then P
// payload bytes. An error packet's error block starts at offset 28; its
// numbers are big-endian.
//
// H, P and the uncompressed length come from the server: every one is checked
// against the receive limit before anything is allocated for it, and sums are
// taken in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

namespace zyl_kord {

// Flags word bits.
constexpr std::uint32_t kLastPacket = 0x1000000u;
constexpr std::uint32_t kPingOn = 0x2000000u;
constexpr std::uint32_t kBufferedMode = 0x4000000u;
constexpr std::uint32_t kServerPacketSizeMask = 0xFFFFFFu;

// Offset of the payload in a packet built here: 44 + the name's length.
std::size_t HeaderLength(std::size_t processorNameLength);

// Writes the header of a packet built here at the start of `packet` (which
// holds at least HeaderLength(name) bytes): H = 36 + n, P and the fields 8-23
// zero, sequence, block length 4, block 15000, the name, the maximum server
// packet size and the compression trigger.
void BuildHeader(std::uint8_t* packet, const std::string& processorName, std::uint32_t sequence,
                 std::uint32_t maxServerPacketSize, std::uint32_t compressionTrigger,
                 bool bigEndian);

// Fills the per-packet fields of a header built by BuildHeader: P, kind 1,
// sequence, compressed bit, uncompressed length and the flags word.
void FinishHeader(std::uint8_t* packet, std::size_t processorNameLength, std::uint32_t payloadLength,
                  std::uint32_t sequence, bool compressed, std::uint32_t uncompressedLength,
                  std::uint32_t flags, bool bigEndian);

std::uint32_t ReadWord(const std::uint8_t* at, bool bigEndian);
void WriteWord(std::uint8_t* at, std::uint32_t value, bool bigEndian);

// What a server error packet says.
struct ServerError {
  std::string category;
  std::string code;
  std::string message;                // the parameters joined with " - "
  std::vector<std::string> parameters;
};

// Decodes an error block (`block` points at offset 28 of the packet, `length`
// is L from offset 24 and `headerLength` is H). False when a rule is broken:
// L below 20 or above H - 20, L not repeated, text offset 0 or past L, the
// must-be-zero byte set, a text whose NUL is not where its length says, or
// parameters running past L.
bool DecodeErrorBlock(const std::uint8_t* block, std::uint32_t length, std::uint32_t headerLength,
                      ServerError* error);

// One decoded packet.
struct Packet {
  std::int32_t kind = 0;
  std::int32_t sequence = 0;
  bool compressed = false;
  bool skipped = false;   // empty non-error packet
  bool isError = false;   // error packet
  bool errorDecoded = false;  // its block kept the rules: `error` holds its texts
  std::vector<std::uint8_t> payload;
  ServerError error;
};

// Receive side: the bytes of the answer not yet decoded.
class Stream {
 public:
  // limit: the largest payload (and uncompressed length, and header length)
  // accepted, normally the larger of the maximum packet size and the maximum
  // server packet size.
  Stream(std::uint32_t limit, bool bigEndian) : limit_(limit), bigEndian_(bigEndian) {}

  // Adds bytes read from the answer. The buffer starts at 256000 bytes and
  // doubles when a packet needs more (or grows to exactly the need when the
  // double cannot be had). E_OUTOFMEMORY when it cannot grow.
  ZYLSysResult Append(const void* data, std::size_t size);

  // 0 with *complete set when a whole packet is buffered; E_FAIL when the
  // header buffered so far breaks a limit (H below 16, H or P above the
  // limit), before anything is allocated for it.
  ZYLSysResult IsPacketInBuffer(bool* complete);

  // Decodes the complete packet at the front and drops it from the buffer
  // when it was used. 0 for a data packet (or a skipped empty one); E_FAIL for
  // an error packet (texts in packet->error, packet->isError), a kind of 0 or
  // below, a broken error block, an uncompressed length above the limit or an
  // inflation that does not give exactly that length; a failed packet stays
  // in the buffer. An inflate failure returns zlib's mapped code.
  ZYLSysResult StoreNextPacketFromBuffer(Packet* packet);

  std::size_t Buffered() const { return fill_ - start_; }
  std::size_t Capacity() const { return buffer_.size(); }

 private:
  std::uint32_t limit_;
  bool bigEndian_;
  std::vector<std::uint8_t> buffer_;
  // Bytes [start_, fill_) are not decoded yet: a decoded packet only moves
  // start_, and Append moves the rest to the front (one move per read, not
  // one per packet).
  std::size_t start_ = 0;
  std::size_t fill_ = 0;
};

}  // namespace zyl_kord
