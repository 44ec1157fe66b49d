/*
 * Tests the signature check with real keys, certificates and CMS signatures, made anew for each
 * test of the first fixture. Two unrelated authorities exist but only one serves as the trust
 * store, so that a correct signature from the wrong side can be told from a broken one. The
 * store's path travels through an environment variable, which is process-wide and therefore saved
 * before and restored after each test. The second fixture uses no signatures: it tests from which
 * configuration file the option that overrides the check is taken.
 */
#include "launcher/foundation/file_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "launcher/core/config.h"
#include "launcher/core/core_test_support.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_test_support.h"

namespace {

using toolbox_test::TestFolder;
using toolbox_test::WriteFile;

// Certificates and signatures are made with the openssl command, so the
// check is proven against an independent signer.
class FileSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    previousStore_ = ToolBox::GetEnv("ZYLLD_TRUST_STORE");
    // The authorities come first, because signing a request reads their .pem and .key files.
    MakeCa("ca");
    MakeCa("foreign");
    MakeSigner("signer", "ca", "30");
    // The negative number of days puts the end of validity in the past, so the certificate is
    // expired as soon as it is made.
    MakeSigner("expired", "ca", "-1");
    MakeSigner("stranger", "foreign", "30");
    // An intermediate authority under the trusted one, and a signer under it.
    Run("openssl req -newkey rsa:2048 -nodes -keyout " + At("inter.key") + " -out " + At("inter.csr") +
        " -subj /CN=TestIntermediate");
    // Without CA:TRUE and the right to sign certificates, OpenSSL would not accept the
    // intermediate as the issuer of the leaf.
    WriteFile(At("inter.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
    Run("openssl x509 -req -in " + At("inter.csr") + " -CA " + At("ca.pem") + " -CAkey " + At("ca.key") +
        " -CAcreateserial -days 30 -extfile " + At("inter.ext") + " -out " + At("inter.pem"));
    MakeSigner("leaf", "inter", "30");
    // Only the first authority goes into the store. The intermediate is left out on purpose, so a
    // chain through it needs the certificate from the signature.
    ToolBox::SetEnv("ZYLLD_TRUST_STORE", At("ca.pem"));
  }
  void TearDown() override { ToolBox::SetEnv("ZYLLD_TRUST_STORE", previousStore_); }

  std::string At(const std::string& name) const { return folder_ / name; }

  static void Run(const std::string& command) {
    // A failed assertion leaves only this function: the test is marked as failed, but the caller
    // goes on with its next command.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }

  void MakeCa(const std::string& name) {
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + At(name + ".key") + " -out " + At(name + ".pem") +
        " -days 30 -subj /CN=" + name);
  }

  void MakeSigner(const std::string& name, const std::string& ca, const std::string& days) {
    Run("openssl req -newkey rsa:2048 -nodes -keyout " + At(name + ".key") + " -out " + At(name + ".csr") +
        " -subj /CN=" + name);
    Run("openssl x509 -req -in " + At(name + ".csr") + " -CA " + At(ca + ".pem") + " -CAkey " + At(ca + ".key") +
        " -CAcreateserial -days " + days + " -out " + At(name + ".pem"));
  }

  // Writes a file and its detached DER signature "<file>.p7s".
  std::string Signed(const std::string& file, const std::string& signer, const std::string& extra = "") {
    WriteFile(At(file), "program bytes of " + file + std::string(100000, 'x'));
    // The bytes are signed as they are (-binary), without line-end conversion, to match CMS_BINARY
    // in the check. The content is not embedded, since cms -sign detaches it by default. `extra`
    // adds options such as -certfile, which puts further certificates into the signature.
    Run("openssl cms -sign -binary -in " + At(file) + " -signer " + At(signer + ".pem") + " -inkey " +
        At(signer + ".key") + " -outform DER -out " + At(file + ".p7s") + " " + extra);
    return At(file);
  }

  TestFolder folder_;
  std::string previousStore_;
};

TEST_F(FileSignature, AcceptsAValidSignature) {
  EXPECT_TRUE(ToolBox::Security::CheckFileCertificate(Signed("good.bin", "signer")));
}

TEST_F(FileSignature, AcceptsAnExpiredSigner) {
  EXPECT_TRUE(ToolBox::Security::CheckFileCertificate(Signed("old.bin", "expired")));
}

TEST_F(FileSignature, AcceptsAChainThroughAnIntermediateInTheSignature) {
  EXPECT_TRUE(ToolBox::Security::CheckFileCertificate(Signed("leaf.bin", "leaf", "-certfile " + At("inter.pem"))));
  // Without the intermediate the chain cannot be built.
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(Signed("leaf2.bin", "leaf")));
}

TEST_F(FileSignature, RefusesUnsignedChangedAndForeignFiles) {
  WriteFile(At("unsigned.bin"), "no signature");
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(At("unsigned.bin")));

  const std::string changed = Signed("changed.bin", "signer");
  // The .p7s beside the file still holds the digest of the old bytes, so the chain is good but the
  // content no longer matches.
  WriteFile(changed, "changed after signing");
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(changed));

  // Here content and signature agree; the refusal comes from the chain alone, which ends at an
  // authority the store does not hold.
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(Signed("foreign.bin", "stranger")));

  const std::string garbled = Signed("garbled.bin", "signer");
  WriteFile(garbled + ".p7s", "not DER");
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(garbled));

  // The check opens the signature before the file, so the missing .p7s already ends it.
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(At("missing.bin")));
}

TEST_F(FileSignature, RefusesEverythingWithoutATrustStore) {
  const std::string good = Signed("good.bin", "signer");
  ToolBox::SetEnv("ZYLLD_TRUST_STORE", At("no_such_store.pem"));
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(good));
  ToolBox::SetEnv("ZYLLD_TRUST_STORE", "");
  EXPECT_EQ(ToolBox::Security::TrustStorePath(), ToolBox::GetModuleDirectory() + "/trust.pem");
}

// The trust store decides which programs run as root: one that somebody else
// could have changed trusts nothing.
TEST_F(FileSignature, RefusesEverythingWithATrustStoreOthersCanChange) {
  const std::string good = Signed("good.bin", "signer");
  // Shows first that store and signature work, so that each refusal below comes from the change
  // made to the store.
  ASSERT_TRUE(ToolBox::Security::CheckFileCertificate(good));
  Run("chmod 666 " + At("ca.pem"));
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(good));
  // The permissions are put back before the next case, so that the link is refused for being a
  // link and not for a writable target.
  Run("chmod 644 " + At("ca.pem"));
  Run("ln -s " + At("ca.pem") + " " + At("linked.pem"));
  ToolBox::SetEnv("ZYLLD_TRUST_STORE", At("linked.pem"));
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(good));
  ToolBox::SetEnv("ZYLLD_TRUST_STORE", At("ca.pem"));
  // Only root can give a file to another user, so the case of a foreign owner is left out for
  // other accounts.
  if (std::system("test \"$(id -u)\" = 0") == 0) {
    Run("chown 65534 " + At("ca.pem"));
    EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(good));
    Run("chown 0 " + At("ca.pem"));
  }
  // With the store restored the same file passes again: the store is read anew at each check, so
  // no earlier refusal sticks.
  EXPECT_TRUE(ToolBox::Security::CheckFileCertificate(good));
}

// With the restricted option NO_BIN_CERTCHAIN_CHECK every file is accepted;
// the option is read only from the file beside the executable.
class FileSignatureNoCheck : public core_testing::CoreTest {};

TEST_F(FileSignatureNoCheck, RestrictedOptionAcceptsEveryFile) {
  core_testing::WriteFile(moduleDir_ + "/launcher.conf", "NO_BIN_CERTCHAIN_CHECK\n");
  InitFoldersAndConfig();
  ASSERT_TRUE(Config::IsActivated(Config::NO_BIN_CERTCHAIN_CHECK));
  const std::string unsigned_file = moduleDir_ + "/unsigned.bin";
  core_testing::WriteFile(unsigned_file, "no signature");
  // The signature is still checked and its failure logged; the option only turns the result into
  // true afterwards.
  EXPECT_TRUE(ToolBox::Security::CheckFileCertificate(unsigned_file));
}

TEST_F(FileSignatureNoCheck, OptionInTheNormalFileIsIgnored) {
  std::filesystem::create_directories(MainData());
  // The same option line as in the test above, but in the data folder; the place of the file is
  // the only difference that matters.
  core_testing::WriteFile(MainData() + "/launcher.conf", "NO_BIN_CERTCHAIN_CHECK\n");
  InitFoldersAndConfig();
  const std::string unsigned_file = moduleDir_ + "/unsigned.bin";
  core_testing::WriteFile(unsigned_file, "no signature");
  EXPECT_FALSE(ToolBox::Security::CheckFileCertificate(unsigned_file));
}

}  // namespace
