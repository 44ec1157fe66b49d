// The signed hash sum of a manifest: the SHA-256 of the Media element's own
// text (with the placeholder in place of the stored value), signed with RSA
// (PKCS#1 v1.5, SHA-256) and kept as base64 in the attribute ZYLHachageSomme.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "launcher/foundation/sha256.h"
#include "launcher/foundation/xml_writer.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"

namespace {

// Has three uses: it fills the attribute while the element is hashed, it starts the text that gets
// signed, and it marks a manifest as unsigned. Changing it makes existing signatures fail, and the
// length 10 in VerifyHashCheckSum must match it.
const char kPlaceholder[] = "SHA256_v1_";
const char kHashSumAttribute[] = "ZYLHachageSomme";

// Frees the context on the early returns that follow a failed OpenSSL call.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Keys are read without a pass phrase: the checker never prompts for one, so
// an encrypted key fails to load instead of waiting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// OpenSSL's error queue is not read; it is emptied so that a failure here does
// not surface later in an unrelated call of the same thread.
EVP_PKEY* ReadKey(BIO* bio, ZYLInsMediaChecker::KeyKind kind) {
  // PEM_read_bio_PUBKEY expects the "BEGIN PUBLIC KEY" form. The caller owns the returned key, and
  // both callers put it into an EvpPkeyPtr at once.
  EVP_PKEY* key = kind == ZYLInsMediaChecker::KeyKind::Private
                      ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr)
                      : PEM_read_bio_PUBKEY(bio, nullptr, NoPassphrase, nullptr);
  if (key == nullptr) ERR_clear_error();
  return key;
}

const char* Word(ZYLInsMediaChecker::KeyKind kind) {
  return kind == ZYLInsMediaChecker::KeyKind::Private ? "private" : "public";
}

// A character's position is its 6-bit value, and Base64Value has to stay the exact inverse.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 27 for 'b' (1 + 26) and 59 for '7' (7 + 52). The padding sign and all other characters
// give -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Changes the element while it works and puts the old value back, so the same tree must not be
// read or hashed elsewhere meanwhile. An element without the attribute comes back with an empty
// one.
std::string ZYLInsMediaChecker::ComputeDigestText(const XML::ElementPtr& media) {
  const std::string stored = media->GetAttribute(kHashSumAttribute, "");
  // A signature cannot cover its own value, so signing and checking both hash the element with
  // this fixed text in its place.
  media->SetAttribute(kHashSumAttribute, kPlaceholder);
  // Hashed as it is serialised: a large manifest's text is never whole in
  // memory beside its tree.
  ZYLInsSha256 hasher;
  XML::Writer writer;
  // Signing and checking both serialise through this call. Another layout flag would change the
  // digest and make stored signatures fail.
  writer.ToPieces(*media, false, [&hasher](const std::string& piece) { hasher.Update(piece); });
  media->SetAttribute(kHashSumAttribute, stored);
  const std::string digest = hasher.Final();
  // 10 characters of prefix and 64 hex digits, 74 in all. An empty result tells the caller that
  // hashing failed.
  return digest.empty() ? std::string() : kPlaceholder + digest;
}

bool ZYLInsMediaChecker::AddHashCheckSumToElement(const XML::ElementPtr& media) {
  if (!media) {
    SetErrorMessage("{ZYLInsMediaChecker::AddHashCheckSumToElement}: Cannot add hash checksum to empty element!");
    return false;
  }
  // ComputeDigestText restores the value it finds. With the placeholder already set, a failure
  // further down leaves an element that VerifyHashCheckSum recognises as unsigned.
  media->SetAttribute(kHashSumAttribute, kPlaceholder);
  const std::string digestText = ComputeDigestText(media);
  if (digestText.empty()) {
    SetErrorMessage("{ZYLInsMediaChecker::AddHashCheckSumToElement}: Hasher output was empty!");
    return false;
  }
  const std::string stored = EncryptHashCheckSum(digestText);
  // EncryptHashCheckSum and RSASign have already set the message.
  if (stored.empty()) return false;
  media->SetAttribute(kHashSumAttribute, stored);
  return true;
}

// Signs the text rather than encrypting it, and returns the signature as base64. An empty result
// means failure, with the error message set.
std::string ZYLInsMediaChecker::EncryptHashCheckSum(const std::string& digestText) {
  EVP_PKEY* key = GetPrivKey();
  if (key == nullptr) {
    SetErrorMessage("{ZYLInsMediaChecker::EncryptHashCheckSum}: Error could not load the private key!");
    return {};
  }
  const std::vector<unsigned char> signature = RSASign(key, digestText);
  if (signature.empty()) return {};
  return Base64Encode(signature.data(), static_cast<std::uint32_t>(signature.size()));
}

std::vector<unsigned char> ZYLInsMediaChecker::RSASign(EVP_PKEY* key, const std::string& text) {
  if (key == nullptr) {
    SetErrorMessage("{ZYLInsMediaChecker::RSASign}: Error, no key given for signing!");
    return {};
  }
  MdCtxPtr context(EVP_MD_CTX_new());
  // SHA-256 is applied here to the digest text, so the manifest is in effect hashed twice: once
  // into the hex digits and once more for the signature. No padding is chosen, which leaves
  // OpenSSL's default for RSA keys, PKCS#1 v1.5.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) <= 0) {
    SetErrorMessage("{ZYLInsMediaChecker::RSASign}: Error digest sign init.");
    return {};
  }
  if (EVP_DigestSignUpdate(context.get(), text.data(), text.size()) <= 0) {
    SetErrorMessage("{ZYLInsMediaChecker::RSASign}: Error digest sign update.");
    return {};
  }
  std::size_t length = 0;
  // Without a buffer the call only reports the largest possible size, 384 bytes for a 3072-bit
  // key.
  if (EVP_DigestSignFinal(context.get(), nullptr, &length) <= 0) {
    SetErrorMessage("{ZYLInsMediaChecker::RSASign}: Error digest sign final 1.");
    return {};
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSignFinal(context.get(), signature.data(), &length) <= 0) {
    SetErrorMessage("{ZYLInsMediaChecker::RSASign}: Error digest sign final 2.");
    return {};
  }
  // The second call stores the length it really wrote, which may be below the reported maximum.
  signature.resize(length);
  return signature;
}

std::string ZYLInsMediaChecker::Base64Encode(const unsigned char* bytes, std::uint32_t count) {
  std::string text;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters. The cast comes
  // before the + 2 so that a count near the 32-bit limit cannot wrap.
  text.reserve((static_cast<std::size_t>(count) + 2) / 3 * 4);
  std::uint32_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit values: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47 and so "Zm9v".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  if (count - i == 1) {
    // One byte fills 8 of 12 bits and the rest are zero: "f" gives 25 and 32, so "Zg==".
    const std::uint32_t group = bytes[i] << 16;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += "==";
  } else if (count - i == 2) {
    // Two bytes fill 16 of 18 bits: "fo" gives 25, 38 and 60, so "Zm8=".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += '=';
  }
  return text;
}

// Has no error result: it returns what was decoded before the first foreign character, possibly
// nothing. Callers judge the bytes they get.
std::vector<unsigned char> ZYLInsMediaChecker::Base64Decode(const std::string& text) {
  std::vector<unsigned char> bytes;
  std::uint32_t group = 0;
  int filled = 0;
  for (char c : text) {
    const int value = Base64Value(c);
    if (value < 0) break;  // "=" or any other character ends the data
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      bytes.push_back(static_cast<unsigned char>(group >> 16));
      bytes.push_back(static_cast<unsigned char>(group >> 8));
      bytes.push_back(static_cast<unsigned char>(group));
      group = 0;
      filled = 0;
    }
  }
  // Two characters hold 12 bits, one byte and 4 spare bits: "Zg" is 1632, and 1632 >> 4 is 102,
  // 'f'. Three hold 18 bits, two bytes and 2 spare ones. A single leftover character has only 6
  // bits and yields nothing.
  if (filled == 2) {
    bytes.push_back(static_cast<unsigned char>(group >> 4));
  } else if (filled == 3) {
    bytes.push_back(static_cast<unsigned char>(group >> 10));
    bytes.push_back(static_cast<unsigned char>(group >> 2));
  }
  return bytes;
}

// The return value tells whether the comparison could be made, and verified tells how it ended. A
// signature that does not match gives true with verified false, so callers must look at both.
bool ZYLInsMediaChecker::VerifyHashCheckSum(const std::string& storedValue, const std::string& digestText,
                                            bool& verified) {
  verified = false;
  // Base64 has no underscore, so a real signature cannot be mistaken for the placeholder. This
  // case is a finding of the check, not an execution error, and it needs no key.
  if (storedValue.compare(0, 10, kPlaceholder) == 0) {
    AppendCheckError(
        "The MediaContent.xml does not seem to have been signed, perhaps it was generated with an older version.\n");
    return false;
  }
  EVP_PKEY* key = GetPubKey();
  if (key == nullptr) {
    SetErrorMessage("{ZYLInsMediaChecker::VerifyHashCheckSum}: Error could not load the public key!");
    return false;
  }
  const std::vector<unsigned char> signature = Base64Decode(storedValue);
  // An empty value, or one that starts with a foreign character, ends here as an error. A value
  // cut short later still decodes in part and goes on to fail the comparison.
  if (signature.empty()) {
    SetErrorMessage(
        "{ZYLInsMediaChecker::VerifyHashCheckSum}: Error while decoding the base64 crypted text back to binary.");
    return false;
  }
  return RSAVerifySignature(key, signature, digestText, verified);
}

bool ZYLInsMediaChecker::RSAVerifySignature(EVP_PKEY* key, const std::vector<unsigned char>& signature,
                                            const std::string& signedText, bool& verified) {
  verified = false;
  if (key == nullptr) {
    SetErrorMessage("{ZYLInsMediaChecker::RSAVerifySignature}: Error, no key given for verifying!");
    return false;
  }
  MdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) <= 0) {
    SetErrorMessage("{ZYLInsMediaChecker::RSAVerifySignature}: Error, digest verify init.");
    return false;
  }
  if (EVP_DigestVerifyUpdate(context.get(), signedText.data(), signedText.size()) <= 0) {
    SetErrorMessage("{ZYLInsMediaChecker::RSAVerifySignature}: Error, digest verify update.");
    return false;
  }
  const int result = EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size());
  // A signature that does not match also leaves entries in OpenSSL's queue, so it is emptied
  // whatever the result.
  ERR_clear_error();
  if (result == 1) {
    verified = true;
    return true;
  }
  // 0 is an ordinary mismatch and counts as a completed comparison; a negative result means that
  // OpenSSL could not carry it out.
  return result == 0;
}

// Returns an owning pointer, or null with the error message set. The kind selects both the PEM
// reader and the word in the message.
EvpPkeyPtr ZYLInsMediaChecker::PEM_to_EVP_PKEY(const std::string& path, KeyKind kind) {
  const std::string prefix = std::string("{ZYLInsMediaChecker::PEM_to_EVP_PKEY}: Error when creating the ") +
                             Word(kind) + " key from file";
  if (path.empty()) {
    SetErrorMessage(prefix + ", path is empty!");
    return nullptr;
  }
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    SetErrorMessage(prefix + ", cannot open file: " + path);
    return nullptr;
  }
  EvpPkeyPtr key(ReadKey(bio.get(), kind));
  if (!key) SetErrorMessage(prefix + ".");
  return key;
}

EvpPkeyPtr ZYLInsMediaChecker::StrToEVP_PKEY(const std::string& pem, KeyKind kind) {
  // The BIO reads the string's memory without copying it, so pem has to outlive it, as it does
  // within this function.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    SetErrorMessage(std::string("{ZYLInsMediaChecker::StrToEVP_PKEY}: Error while creating the BIO for the ") +
                    Word(kind) + " key creation.");
    return nullptr;
  }
  EvpPkeyPtr key(ReadKey(bio.get(), kind));
  if (!key) {
    SetErrorMessage(std::string("{ZYLInsMediaChecker::StrToEVP_PKEY}: Error while creating the ") + Word(kind) +
                    " key.");
  }
  return key;
}
