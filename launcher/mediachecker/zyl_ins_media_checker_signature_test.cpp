/*
 * Tests the way from a manifest element to its stored signature and back: base64, the digest text,
 * signing, checking and key loading. The openssl and sha256sum programs serve as independent
 * counterparts, so an error made alike in signing and checking would still show. SignatureTest
 * gives its tests a checker with a matching key pair and skips them when the build has no private
 * key. The remaining tests do without that key and cover base64, the built-in public key and the
 * failure messages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "launcher/foundation/xml_writer.h"
#include "launcher/mediachecker/built_in_public_key.h"
#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"

using namespace mediachecker_test;

namespace {

// Has the form that ComputeDigestText returns: the 10-character prefix and 64 hex digits. Tests
// below change its last character, 'f', and the one at index 12, '2'.
const char kDigestText[] = "SHA256_v1_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// GoogleTest builds a new fixture for each test, so error messages and keys do not carry over from
// one to the next.
class SignatureTest : public testing::Test {
 protected:
  void SetUp() override {
    m_privateKey = mediachecker_test::BuildPrivateKeyPath();
    // Skipping inside SetUp also keeps the test body from running, so no test of this fixture
    // works without keys.
    if (m_privateKey.empty()) GTEST_SKIP() << "the build was given a public key; no private key to sign with";
    m_checker.SetPrivKey(m_checker.PEM_to_EVP_PKEY(m_privateKey, ZYLInsMediaChecker::KeyKind::Private));
    m_checker.SetPubKey(m_checker.StrToEVP_PKEY(std::string(ZYLInsMediaCheckerBuiltInPublicKey()),
                                                ZYLInsMediaChecker::KeyKind::Public));
    // Fatal checks: with a null key the tests would report missing keys instead of what they are
    // about.
    ASSERT_NE(m_checker.GetPrivKey(), nullptr);
    ASSERT_NE(m_checker.GetPubKey(), nullptr);
  }

  std::string m_privateKey;
  ZYLInsMediaChecker m_checker;
};

// The order of the children matters: HashSumCoversTheElementNotItsLayout reaches the second File
// by index, through CDs as child 1 and CD as child 0.
XML::ElementPtr SampleMedia() {
  XML::ElementPtr media = XML::Element::Create("Media");
  media->SetAttribute("cdid", "1");
  media->SetAttribute("checkerVersion", "1.1");
  media->AddChild(XML::Element::Create("RelData"));
  XML::ElementPtr cds = XML::Element::Create("CDs");
  XML::ElementPtr cd = XML::Element::Create("CD");
  for (const char* path : {"/1.txt", "/a/b.bin"}) {
    XML::ElementPtr file = XML::Element::Create("File");
    file->SetAttribute("hash", std::string(64, 'a'));
    file->SetAttribute("path", path);
    cd->AddChild(file);
  }
  cds->AddChild(cd);
  media->AddChild(cds);
  return media;
}

}  // namespace

TEST(Base64Test, EncodesAndDecodesWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Lengths 0 to 4 go through both padded endings and a whole group. The last case has bytes above
  // 0x7F and a zero byte, hence the explicit length 3: FF FE 00 splits into 63, 63, 56, 0, which
  // is "//4A".
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(ZYLInsMediaChecker::Base64Encode(bytes, static_cast<std::uint32_t>(c.bytes.size())), c.text);
    const std::vector<unsigned char> decoded = ZYLInsMediaChecker::Base64Decode(c.text);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
  }
}

TEST(Base64Test, DecodingStopsAtTheFirstForeignCharacter) {
  auto text = [](const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  // The line feed ends the data, so the second group, though valid in itself, is not decoded.
  EXPECT_EQ(text(ZYLInsMediaChecker::Base64Decode("Zm9v\nYmFy")), "foo");
  EXPECT_EQ(text(ZYLInsMediaChecker::Base64Decode("Zm9vY")), "foo");  // a lone last character gives nothing
  // Two characters stand before the sign, 12 bits in all, which make one byte. What follows the
  // sign is ignored.
  EXPECT_EQ(text(ZYLInsMediaChecker::Base64Decode("Zm=9v")), "f");
}

TEST(BuiltInPublicKeyTest, IsA3072BitRsaPemKey) {
  const std::string pem(ZYLInsMediaCheckerBuiltInPublicKey());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  ZYLInsMediaChecker checker;
  EvpPkeyPtr key = checker.StrToEVP_PKEY(pem, ZYLInsMediaChecker::KeyKind::Public);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  // The size fixes the signature at 384 bytes, on which the lengths expected in the tests below
  // depend.
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
}

TEST_F(SignatureTest, SignatureIsDeterministicBase64Of384Bytes) {
  const std::string first = m_checker.EncryptHashCheckSum(kDigestText);
  // 384 bytes are 128 whole groups of three, so 128 * 4 = 512 characters and no padding.
  EXPECT_EQ(first.size(), 512u);
  EXPECT_EQ(first.find('='), std::string::npos);
  // PKCS#1 v1.5 padding has no random part, so the same key and text give the same signature.
  EXPECT_EQ(m_checker.EncryptHashCheckSum(kDigestText), first);
  bool verified = false;
  EXPECT_TRUE(m_checker.VerifyHashCheckSum(first, kDigestText, verified));
  EXPECT_TRUE(verified);
  EXPECT_EQ(m_checker.GetErrorMessage(), "");
}

TEST_F(SignatureTest, OurSignatureVerifiesWithOpenssl) {
  TempFolder folder;
  const std::string data = folder.Path() + "/digest.txt";
  const std::string signature = folder.Path() + "/signature.bin";
  WriteFile(data, kDigestText);
  // openssl dgst reads the raw signature, so the base64 is removed first.
  const std::vector<unsigned char> bytes =
      ZYLInsMediaChecker::Base64Decode(m_checker.EncryptHashCheckSum(kDigestText));
  WriteFile(signature, std::string(bytes.begin(), bytes.end()));
  // The -sha256 here matches the hash that RSASign applies to the digest text; the file holds that
  // text, not a finished hash.
  const std::string verify = "openssl dgst -sha256 -verify " + ShellQuote(mediachecker_test::BuildPublicKeyPath()) +
                             " -signature " + ShellQuote(signature) + " " + ShellQuote(data);
  int status = -1;
  EXPECT_EQ(RunCommand(verify, &status), "Verified OK\n");
  EXPECT_EQ(status, 0);

  // A changed byte of the signed text fails.
  std::string changed = kDigestText;
  changed.back() = 'e';
  WriteFile(data, changed);
  // Error output is dropped so that only the verdict is compared.
  EXPECT_EQ(RunCommand(verify + " 2>/dev/null", &status), "Verification failure\n");
  EXPECT_NE(status, 0);
}

TEST_F(SignatureTest, OpensslSignatureVerifiesInOurCode) {
  TempFolder folder;
  const std::string data = folder.Path() + "/digest.txt";
  const std::string signature = folder.Path() + "/signature.bin";
  WriteFile(data, kDigestText);
  int status = -1;
  RunCommand("openssl dgst -sha256 -sign " + ShellQuote(m_privateKey) + " -out " + ShellQuote(signature) + " " +
                 ShellQuote(data),
             &status);
  // Fatal, because without a signature file the rest would have nothing to compare.
  ASSERT_EQ(status, 0);
  const std::string raw = ReadFile(signature);
  const std::string stored =
      ZYLInsMediaChecker::Base64Encode(reinterpret_cast<const unsigned char*>(raw.data()),
                                       static_cast<std::uint32_t>(raw.size()));
  EXPECT_EQ(stored, m_checker.EncryptHashCheckSum(kDigestText));  // PKCS#1 v1.5 is deterministic

  bool verified = false;
  EXPECT_TRUE(m_checker.VerifyHashCheckSum(stored, kDigestText, verified));
  EXPECT_TRUE(verified);

  std::string changedText = kDigestText;
  changedText[12] = 'f';
  // The call succeeds although the signature does not match: the mismatch shows in verified alone.
  EXPECT_TRUE(m_checker.VerifyHashCheckSum(stored, changedText, verified));
  EXPECT_FALSE(verified);

  std::string changedSignature = raw;
  // Flips one bit and keeps the length, so the failure comes from the signature's value and not
  // from its size.
  changedSignature[100] ^= 1;
  const std::string changedStored =
      ZYLInsMediaChecker::Base64Encode(reinterpret_cast<const unsigned char*>(changedSignature.data()),
                                       static_cast<std::uint32_t>(changedSignature.size()));
  EXPECT_TRUE(m_checker.VerifyHashCheckSum(changedStored, kDigestText, verified));
  EXPECT_FALSE(verified);
  // Two mismatches have gone by without an error message, since they are results and not execution
  // errors.
  EXPECT_EQ(m_checker.GetErrorMessage(), "");
}

TEST_F(SignatureTest, HashSumCoversTheElementNotItsLayout) {
  XML::ElementPtr media = SampleMedia();
  ASSERT_TRUE(m_checker.AddHashCheckSumToElement(media));
  const std::string stored = media->GetAttribute("ZYLHachageSomme", "");
  EXPECT_EQ(stored.size(), 512u);

  // The digest is taken over the text with the placeholder in place.
  XML::ElementPtr copy = std::static_pointer_cast<XML::Element>(media->Clone());
  // Set on the clone, so the original keeps its signature for the comparisons below.
  copy->SetAttribute("ZYLHachageSomme", "SHA256_v1_");
  XML::Writer writer;
  // The flag must equal the one in ComputeDigestText, or the two texts differ in layout.
  const std::string hashedText = writer.ToString(*copy, false);
  TempFolder folder;
  WriteFile(folder.Path() + "/hashed.xml", hashedText);
  // sha256sum prints the 64 hex digits first and then the file name, which is cut off.
  const std::string sha = RunCommand("sha256sum " + ShellQuote(folder.Path() + "/hashed.xml")).substr(0, 64);
  EXPECT_EQ(ZYLInsMediaChecker::ComputeDigestText(media), "SHA256_v1_" + sha);
  // Computing the digest puts the placeholder into the element for a while; this proves that the
  // signature is back afterwards.
  EXPECT_EQ(media->GetAttribute("ZYLHachageSomme", ""), stored);

  bool verified = false;
  EXPECT_TRUE(m_checker.VerifyHashCheckSum(stored, ZYLInsMediaChecker::ComputeDigestText(media), verified));
  EXPECT_TRUE(verified);

  // Any changed value fails.
  media->GetChildElements()[1]->GetChildElements()[0]->GetChildElements()[1]->SetAttribute("path", "/a/c.bin");
  // The second File's path is now different, so the digest computed here no longer belongs to the
  // signature taken before.
  EXPECT_TRUE(m_checker.VerifyHashCheckSum(stored, ZYLInsMediaChecker::ComputeDigestText(media), verified));
  EXPECT_FALSE(verified);
}

TEST(SignatureFailureTest, MessagesOfTheFailures) {
  ZYLInsMediaChecker checker;
  // Starts as true to prove that the call itself resets it.
  bool verified = true;
  // Only the first ten characters are compared, so text after the placeholder does not matter. The
  // result is a finding, and the error message stays empty.
  EXPECT_FALSE(checker.VerifyHashCheckSum("SHA256_v1_abc", kDigestText, verified));
  EXPECT_FALSE(verified);
  EXPECT_EQ(checker.GetErrorMessage(), "");
  EXPECT_EQ(checker.GetCheckErrors(),
            "The MediaContent.xml does not seem to have been signed, perhaps it was generated with an older version.\n");

  struct Case {
    std::function<void(ZYLInsMediaChecker&)> action;
    std::string message;
  };
  // Each action stops at the first thing it lacks. "abcd" is not the placeholder, so the missing
  // public key is met before any decoding, and "not a key" has no PEM header to read.
  const std::vector<Case> cases = {
      {[](ZYLInsMediaChecker& c) { c.AddHashCheckSumToElement(nullptr); },
       "{ZYLInsMediaChecker::AddHashCheckSumToElement}: Cannot add hash checksum to empty element!"},
      {[](ZYLInsMediaChecker& c) { EXPECT_EQ(c.EncryptHashCheckSum(kDigestText), ""); },
       "{ZYLInsMediaChecker::EncryptHashCheckSum}: Error could not load the private key!"},
      {[](ZYLInsMediaChecker& c) { c.RSASign(nullptr, "x"); },
       "{ZYLInsMediaChecker::RSASign}: Error, no key given for signing!"},
      {[](ZYLInsMediaChecker& c) {
         bool v = false;
         c.VerifyHashCheckSum("abcd", kDigestText, v);
       },
       "{ZYLInsMediaChecker::VerifyHashCheckSum}: Error could not load the public key!"},
      {[](ZYLInsMediaChecker& c) {
         bool v = false;
         c.RSAVerifySignature(nullptr, {1}, "x", v);
       },
       "{ZYLInsMediaChecker::RSAVerifySignature}: Error, no key given for verifying!"},
      {[](ZYLInsMediaChecker& c) { c.PEM_to_EVP_PKEY("", ZYLInsMediaChecker::KeyKind::Private); },
       "{ZYLInsMediaChecker::PEM_to_EVP_PKEY}: Error when creating the private key from file, path is empty!"},
      {[](ZYLInsMediaChecker& c) { c.PEM_to_EVP_PKEY("/nonexistent/k.pem", ZYLInsMediaChecker::KeyKind::Public); },
       "{ZYLInsMediaChecker::PEM_to_EVP_PKEY}: Error when creating the public key from file, cannot open file: "
       "/nonexistent/k.pem"},
      {[](ZYLInsMediaChecker& c) { c.StrToEVP_PKEY("not a key", ZYLInsMediaChecker::KeyKind::Public); },
       "{ZYLInsMediaChecker::StrToEVP_PKEY}: Error while creating the public key."},
  };
  for (const Case& c : cases) {
    // A new checker for each case has no keys, and its message can come from that case alone.
    ZYLInsMediaChecker fresh;
    c.action(fresh);
    EXPECT_EQ(fresh.GetErrorMessage(), c.message);
  }
}

TEST(SignatureFailureTest, EmptyStoredValueGivesTheDecodingError) {
  ZYLInsMediaChecker checker;
  // The key is looked up before the stored value is decoded, so without one this test would get
  // the other message. The public key is enough, so nothing is skipped here.
  checker.SetPubKey(
      checker.StrToEVP_PKEY(std::string(ZYLInsMediaCheckerBuiltInPublicKey()), ZYLInsMediaChecker::KeyKind::Public));
  bool verified = true;
  EXPECT_FALSE(checker.VerifyHashCheckSum("", kDigestText, verified));
  EXPECT_FALSE(verified);
  EXPECT_EQ(checker.GetErrorMessage(),
            "{ZYLInsMediaChecker::VerifyHashCheckSum}: Error while decoding the base64 crypted text back to binary.");
}

TEST(SignatureFailureTest, EncryptedKeyFailsWithoutPrompting) {
  TempFolder folder;
  const std::string key = folder.Path() + "/encrypted.pem";
  int status = -1;
  // Makes a key that is itself valid but encrypted, so the missing pass phrase is what stops it
  // from loading.
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes256 -pass pass:secret -out " +
                 ShellQuote(key) + " 2>/dev/null",
             &status);
  ASSERT_EQ(status, 0);
  ZYLInsMediaChecker checker;
  // The checker's callback supplies an empty pass phrase, so decryption fails at once. With
  // OpenSSL's default callback the test could wait for input at the terminal.
  EXPECT_EQ(checker.PEM_to_EVP_PKEY(key, ZYLInsMediaChecker::KeyKind::Private), nullptr);
  EXPECT_EQ(checker.GetErrorMessage(),
            "{ZYLInsMediaChecker::PEM_to_EVP_PKEY}: Error when creating the private key from file.");
}
