/*
 * Hashes messages through an OpenSSL digest context that each object owns. The constructor
 * allocates the context and starts a message, so data can be added at once; the text and stream
 * overloads both end in the pointer overload. The digest is finished on a duplicate context, and
 * the text form is made from those bytes. A failed OpenSSL call surfaces as an exception.
 */
#include "launcher/foundation/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// The algorithm is fetched once: an implicit fetch at every Reset would cost
// a provider look-up per file.
const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) {
      throw std::runtime_error("SHA-256 is not available from OpenSSL");
    }
    return md;
  }();
  return algorithm;
}

EVP_MD_CTX* NewContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) {
    throw std::bad_alloc();
  }
  return context;
}

// OpenSSL's digest calls return 1 for success, so any other value, negative ones included, counts
// as failure.
void Check(int result, const char* what) {
  if (result != 1) {
    throw std::runtime_error(std::string("SHA-256: ") + what + " failed");
  }
}

}  // namespace

void ZYLInsSha256::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

// If Reset throws, the member is already built, so its deleter still frees the context.
ZYLInsSha256::ZYLInsSha256() : m_context(NewContext()) {
  Reset();
}

ZYLInsSha256::ZYLInsSha256(const ZYLInsSha256& other) : m_context(NewContext()) {
  Check(EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()), "copy");
}

ZYLInsSha256& ZYLInsSha256::operator=(const ZYLInsSha256& other) {
  if (this != &other) {
    Check(EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()), "copy");
  }
  return *this;
}

ZYLInsSha256::~ZYLInsSha256() = default;

void ZYLInsSha256::Reset() {
  Check(EVP_DigestInit_ex(m_context.get(), Sha256Algorithm(), nullptr), "init");
}

void ZYLInsSha256::Update(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) {
    return;
  }
  Check(EVP_DigestUpdate(m_context.get(), data, length), "update");
}

void ZYLInsSha256::Update(const std::string& text) {
  Update(text.data(), text.size());
}

void ZYLInsSha256::Update(std::istream& stream) {
  if (!stream) {
    return;
  }
  constexpr std::size_t kBlock = 65536;
  std::vector<char> buffer(kBlock);
  while (stream) {
    stream.read(buffer.data(), static_cast<std::streamsize>(kBlock));
    const std::streamsize delivered = stream.gcount();
    // The byte count decides, not the stream's state: a short last read sets eof and fail but
    // still delivers data. With 66536 bytes left, the reads give 65536 and 1000; with exactly
    // 65536, a second read gives 0 and ends the loop.
    if (delivered <= 0) {
      break;
    }
    Update(buffer.data(), static_cast<std::size_t>(delivered));
  }
}

ZYLInsSha256::Digest ZYLInsSha256::FinalBytes() const {
  // Padding and length go into a copy of the running state, so this object
  // can go on with the same message.
  std::unique_ptr<EVP_MD_CTX, ContextFree> copy(NewContext());
  Check(EVP_MD_CTX_copy_ex(copy.get(), m_context.get()), "copy");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Check(EVP_DigestFinal_ex(copy.get(), digest, &length), "final");
  // Exactly kDigestSize bytes are copied below, so a different length must stop here.
  Check(length == kDigestSize ? 1 : 0, "final");
  Digest bytes;
  std::copy(digest, digest + kDigestSize, bytes.begin());
  return bytes;
}

std::string ZYLInsSha256::Final() const { return HexText(FinalBytes()); }

std::string ZYLInsSha256::HexText(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    // The high half comes first: 0xBA becomes "ba".
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}
