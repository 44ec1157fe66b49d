// SHA-256 (FIPS 180-4) with the digest as 64 lower-case hexadecimal
// characters. The media checker hashes every file of an installation medium
// through it, so the block function is OpenSSL's, which uses the processor's
// SHA instructions where it has them.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <memory>
#include <string>

struct evp_md_ctx_st;

class ZYLInsSha256 {
 public:
  ZYLInsSha256();
  // Copies continue the same message independently. There are no moves: a
  // moved-from hash would have no state to go on with.
  ZYLInsSha256(const ZYLInsSha256& other);
  ZYLInsSha256& operator=(const ZYLInsSha256& other);
  ~ZYLInsSha256();

  // Starts a new message.
  void Reset();
  // Adds bytes; a null pointer or a zero length adds nothing.
  void Update(const void* data, std::size_t length);
  void Update(const std::string& text);
  // Adds the stream's remaining content, read in 64 KiB blocks. A stream
  // already failed is not read; the stream ends at end of file or at a read
  // failure.
  void Update(std::istream& stream);
  // The digest of everything added so far. The object is left as it was, so
  // more data can be added and Final called again for the longer message.
  std::string Final() const;
  // The same digest as its 32 bytes.
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<unsigned char, kDigestSize>;
  Digest FinalBytes() const;
  // The 64 lower-case hexadecimal characters of a digest.
  static std::string HexText(const Digest& digest);

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> m_context;
};
