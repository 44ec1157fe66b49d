// The KORD receive stream (zyl_kord::Stream) fed as the communication client
// feeds it, 4096-byte reads with every complete packet decoded at once, for
// ordinary answers of about 1 MiB and for hostile shapes of the same size:
// 1 MiB of empty packets (the smallest header each), and one error packet
// carrying 1020 parameters. The reference is copying the same bytes read by
// read. Compare bytes per second: hostile shapes should cost about what
// ordinary input does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/zyl_sys_kord_packet.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_parameters.h"

namespace {

constexpr std::size_t kSize = 1u << 20;
constexpr std::size_t kRead = 4096;
constexpr std::uint32_t kLimit = 5242880;

// A server packet: H = 24 (fields 8-31), then the payload.
void AddPacket(std::string* stream, const std::string& payload, std::uint32_t sequence, bool compressed,
               std::uint32_t uncompressedLength) {
  std::uint8_t header[32];
  zyl_kord::WriteWord(header, 24, true);
  zyl_kord::WriteWord(header + 4, static_cast<std::uint32_t>(payload.size()), true);
  const std::uint32_t fields[] = {1, sequence, compressed ? 1u : 0u, uncompressedLength, 4, 15000};
  for (int i = 0; i < 6; ++i) zyl_kord::WriteWord(header + 8 + 4 * i, fields[i], false);
  stream->append(reinterpret_cast<const char*>(header), sizeof header);
  stream->append(payload);
}

std::string Plain() {
  std::string stream;
  std::string payload(4096, 'p');
  for (std::uint32_t i = 1; stream.size() < kSize; ++i) AddPacket(&stream, payload, i, false, 4096);
  return stream;
}

std::string Compressed() {
  std::string payload(65536, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>("kord stream "[i % 12] + i / 4096);
  std::string packed(QALSysCompressBound(payload.size()), '\0');
  std::size_t packedLength = packed.size();
  QALSysCompress(payload.data(), payload.size(), packed.data(), &packedLength);
  packed.resize(packedLength);
  std::string stream;
  // As many packets as make about 1 MiB once inflated.
  for (std::uint32_t i = 1; i <= kSize / payload.size(); ++i) AddPacket(&stream, packed, i, true, 65536);
  return stream;
}

std::string EmptyPackets() {
  std::string stream;
  for (std::uint32_t i = 1; stream.size() < kSize; ++i) AddPacket(&stream, "", i, false, 0);
  return stream;
}

// One error packet: 4 groups of 255 parameters, about 1 KiB each.
std::string ManyParameters() {
  std::string texts = std::string("X1") + '\0' + "E7" + '\0';
  const std::string parameter(1000, 'm');
  for (int i = 0; i < 1020; ++i) {
    std::uint8_t length[4];
    zyl_kord::WriteWord(length, static_cast<std::uint32_t>(parameter.size()), true);
    texts.append(reinterpret_cast<const char*>(length), 4);
    texts += parameter;
  }
  const std::uint32_t blockLength = static_cast<std::uint32_t>(20 + texts.size());
  std::string block(20, '\0');
  zyl_kord::WriteWord(reinterpret_cast<std::uint8_t*>(block.data()), blockLength, true);
  block[5] = 20;  // texts right after the block's own fields
  block[8] = 2;
  block[9] = 2;
  for (int group = 0; group < 4; ++group) block[12 + group] = static_cast<char>(255);
  block += texts;
  std::uint8_t header[28];
  zyl_kord::WriteWord(header, 20 + blockLength, true);
  zyl_kord::WriteWord(header + 4, 0, true);
  const std::uint32_t fields[] = {1, 0xFFFFFFFFu, 0, 0, blockLength};
  for (int i = 0; i < 5; ++i) zyl_kord::WriteWord(header + 8 + 4 * i, fields[i], false);
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + block;
}

// The client's loop: read by read, every complete packet decoded.
void Receive(benchmark::State& state, const std::string& bytes) {
  std::size_t delivered = 0;
  for (auto _ : state) {
    zyl_kord::Stream stream(kLimit, false);
    for (std::size_t at = 0; at < bytes.size(); at += kRead) {
      stream.Append(bytes.data() + at, std::min(kRead, bytes.size() - at));
      bool complete = false;
      while (stream.IsPacketInBuffer(&complete) == 0 && complete) {
        zyl_kord::Packet packet;
        const ZYLSysResult result = stream.StoreNextPacketFromBuffer(&packet);
        delivered += packet.payload.size() + packet.error.message.size();
        if (result != 0) break;
      }
    }
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

void CopyReference(benchmark::State& state, const std::string& bytes) {
  std::vector<char> buffer(bytes.size());
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kRead) {
      std::memcpy(buffer.data() + at, bytes.data() + at, std::min(kRead, bytes.size() - at));
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

const std::string& PlainBytes() {
  static const std::string bytes = Plain();
  return bytes;
}

BENCHMARK_CAPTURE(CopyReference, Plain1MiB, PlainBytes());
BENCHMARK_CAPTURE(Receive, Plain1MiB, PlainBytes());
BENCHMARK_CAPTURE(Receive, Compressed16Packets, Compressed());
BENCHMARK_CAPTURE(Receive, HostileEmptyPackets1MiB, EmptyPackets());
BENCHMARK_CAPTURE(Receive, HostileErrorWith1020Parameters, ManyParameters());

}  // namespace

BENCHMARK_MAIN();
