// The option checks of a checker run: each passes, or sets the checker's error
// message and fails.
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"

#include <openssl/evp.h>

#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "launcher/mediachecker/built_in_public_key.h"
#include "launcher/mediachecker/quoted.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_msg.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/temp_dir.h"
#include "platform/user.h"

namespace {

// The size of the key pair that signs and checks the manifests.
constexpr int kSigningKeyBits = 3072;

}  // namespace

// Gives back false so that a check can store its message and fail in one return statement.
bool ZYLInsMediaCheckerOptionVerifier::Fail(const std::string& message) {
  m_checker.SetErrorMessage(message);
  return false;
}

bool ZYLInsMediaCheckerOptionVerifier::StartVerification(const std::vector<std::string>& arguments) {
  // The chain stops at the first failing check, whose message is then the one the checker holds.
  // The keys come before the combination checks, so a generate run with a bad key fails on the key
  // even if it also has a forbidden "-cds".
  if (!CheckXMLOption() || !CheckPrivKey() || !CheckPubKey() || !CheckForOptionN() || !CheckRelInfoOption() ||
      !CheckCDsOption()) {
    return false;
  }
  if (!m_checker.GetRefDir().empty()) {
    const bool passed = m_checker.IsGenerateMode() ? CheckRefDirOptionGenerate() : CheckRefDirOptionCheck();
    if (!passed) return false;
  }
  return FindCDInfos(arguments);
}

// Settles where the report goes and proves that the file can be written. Generate mode without
// "-xml" opens nothing; check mode without it falls back to a default file. Opening empties an
// existing report, so its old content is gone before the volumes are looked at.
bool ZYLInsMediaCheckerOptionVerifier::CheckXMLOption() {
  if (!m_checker.IsXMLPathGiven() && m_checker.IsGenerateMode()) return true;
  bool passed = false;
  try {
    std::string path = m_checker.GetXMLPath();
    if (path.empty()) {
      // The default report goes into a private folder: a fixed name in the
      // shared temporary folder could be a link planted by another user, and
      // the report file is created or emptied here. The folder has one fixed
      // name per account, reused by every run, so runs do not pile up
      // folders; only when another account took that name first does a run
      // get a folder of its own.
      std::string folder =
          platform::TemporaryFolderPath() + "/MediaCheck_" + std::to_string(platform::CurrentUserId());
      // Both calls give a true value on failure. The second is tried only when the first failed,
      // and puts the name of the run's own folder into `folder`; the check gives up only when both
      // failed.
      if (platform::MakePrivateFolder(folder) && platform::MakePrivateTemporaryFolder("MediaCheck_", folder)) {
        m_checker.SetXMLPath("");
        return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckXMLOption}: Cannot get the temp directory.");
      }
      m_checker.SetDefaultReportFolder(folder);
      path = (ZYLInsPath(folder) / "MediaCheck_report.xml").text;
      m_checker.SetXMLPath(path);
    }
    platform::RegularFile report;
    if (platform::RegularFile::OpenForWriting(path, report)) {
      Fail("{ZYLInsMediaCheckerOptionVerifier::CheckXMLOption}: -xml: unable to write to " + Quoted(path));
    } else if (ZYLInsFile::IsDirectory(path)) {
      Fail("{ZYLInsMediaCheckerOptionVerifier::CheckXMLOption}: The path given for the XML report isn't a file! " +
           Quoted(path));
    } else {
      passed = true;
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  // A refused path is cleared, so the checker does not go on holding a report file that cannot be
  // used.
  if (!passed) m_checker.SetXMLPath("");
  return passed;
}

// Loads the signing key for generate mode and refuses it unless it belongs to the built-in public
// key. In check mode nothing is signed: without the option the check passes at once, and a given
// key is an error.
bool ZYLInsMediaCheckerOptionVerifier::CheckPrivKey() {
  if (m_checker.GetPrivKeyPath().empty()) {
    if (m_checker.IsCheckMode()) return true;
    // The default lies one level above the program's folder: for a program in /opt/x/bin it is
    // /opt/x/ZYLInsMediaCheck.pem.
    const std::string keyFile =
        (ZYLInsPath(ZYLInsFile::GetModuleDir()).GetParent() / "ZYLInsMediaCheck.pem").text;
    m_checker.SetPrivKeyPath(keyFile);
    ZYLInsMsg::TracePrint("No private key specified. We'll try to use a default key found here : " + Quoted(keyFile));
  } else if (m_checker.IsCheckMode()) {
    return Fail(
        "{ZYLInsMediaCheckerOptionVerifier::CheckPrivKey}: The '-privKey' option is useless in check mode and must "
        "not be used when not in generate mode!");
  }
  m_checker.SetPrivKey(m_checker.PEM_to_EVP_PKEY(m_checker.GetPrivKeyPath(), ZYLInsMediaChecker::KeyKind::Private));
  // The loader has set the error message itself, so a plain false is enough.
  if (m_checker.GetPrivKey() == nullptr) return false;
  // Manifests signed with any other key would fail every check: the key must
  // be the RSA key of the size that the check uses, and its public half the
  // key built into the checker.
  const EvpPkeyPtr builtIn = m_checker.StrToEVP_PKEY(std::string(ZYLInsMediaCheckerBuiltInPublicKey()),
                                                     ZYLInsMediaChecker::KeyKind::Public);
  if (!builtIn) return false;
  EVP_PKEY* key = m_checker.GetPrivKey();
  // `EVP_PKEY_eq` can also return negative values, for keys of different types or a comparison
  // that is not supported, so only 1 counts as equal.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kSigningKeyBits ||
      EVP_PKEY_eq(key, builtIn.get()) != 1) {
    // Takes the refused key out of the checker, so that nothing can sign with it later; `key` must
    // not be used after this.
    m_checker.SetPrivKey(nullptr);
    return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckPrivKey}: The key in " + Quoted(m_checker.GetPrivKeyPath()) +
                " is not the " + std::to_string(kSigningKeyBits) +
                " bit RSA key whose public half the checker holds: no check would accept what it signs.");
  }
  return true;
}

// Check mode verifies with the key built into the program, and the parser has no option for
// another one. Generate mode loads no public key here.
bool ZYLInsMediaCheckerOptionVerifier::CheckPubKey() {
  if (m_checker.IsGenerateMode()) return true;
  m_checker.SetPubKey(m_checker.StrToEVP_PKEY(std::string(ZYLInsMediaCheckerBuiltInPublicKey()),
                                              ZYLInsMediaChecker::KeyKind::Public));
  return m_checker.GetPubKey() != nullptr;
}

bool ZYLInsMediaCheckerOptionVerifier::CheckForOptionN() {
  if (m_checker.IsCheckMode()) return true;
  const std::vector<CDInfo>& records = m_checker.GetCDInfos();
  // Records come from "-CD1Path" and from the numbered options. A single record for volume 1
  // passes, since "-CD1Path" makes that one; "-2 /m/b" makes a record with number 2 and fails,
  // alone or beside volume 1.
  if (records.empty() || (records.size() == 1 && records[0].m_id == 1)) return true;
  return Fail(
      "{ZYLInsMediaCheckerOptionVerifier::CheckForOptionN}: Invalid argument combination! [-generate] cannot be used "
      "with [-n].");
}

bool ZYLInsMediaCheckerOptionVerifier::CheckRelInfoOption() {
  const std::string path = m_checker.GetRelInfoPath();
  if (path.empty()) return true;
  bool passed = false;
  if (m_checker.IsCheckMode()) {
    Fail(
        "{ZYLInsMediaCheckerOptionVerifier::CheckRelInfoOption}: Invalid argument combination! [-relinfo] must be "
        "used with [-generate].");
  } else {
    try {
      // Serves only to prove that the path can be opened for reading; the content is not looked at
      // here.
      platform::RegularFile file;
      if (ZYLInsFile::IsDirectory(path)) {
        Fail("{ZYLInsMediaCheckerOptionVerifier::CheckRelInfoOption}: The path given for the relInfo isn't a file! " +
             Quoted(path));
      } else if (platform::RegularFile::OpenForReading(path, file)) {
        Fail("{ZYLInsMediaCheckerOptionVerifier::CheckRelInfoOption}: " + Quoted(path) +
             " input file is missing or cannot be accessed.");
      } else {
        passed = true;
      }
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  if (!passed) m_checker.SetRelInfoPath("");
  return passed;
}

bool ZYLInsMediaCheckerOptionVerifier::CheckCDsOption() {
  if (m_checker.IsCheckMode() || m_checker.GetCDsToCheck().empty()) return true;
  return Fail(
      "{ZYLInsMediaCheckerOptionVerifier::CheckCDsOption}: Invalid argument combination! [-generate] cannot be used "
      "with [-cds].");
}

// Prepares the place of the reference manifest: for "/ref" the file is
// /ref/1/0data/MediaContent.xml. The folders are created first because opening a file for writing
// does not make them. Success leaves an empty manifest there.
bool ZYLInsMediaCheckerOptionVerifier::CheckRefDirOptionGenerate() {
  const ZYLInsPath folder = ZYLInsPath(m_checker.GetRefDir()) / "1" / "0data";
  const std::string file = (folder / "MediaContent.xml").text;
  try {
    ZYLInsFile::CreateDir(folder.text);
  } catch (const std::exception& e) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckRefDirOptionGenerate}: Failed to create folder for: " +
                Quoted(file) + " " + e.what());
  }
  platform::RegularFile out;
  if (platform::RegularFile::OpenForWriting(file, out)) {
    m_checker.SetRefDir("");
    return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckRefDirOptionGenerate}: Unable to write to " + Quoted(file));
  }
  return true;
}

bool ZYLInsMediaCheckerOptionVerifier::CheckRefDirOptionCheck() {
  const std::string file = (ZYLInsPath(m_checker.GetRefDir()) / "1" / "0data" / "MediaContent.xml").text;
  // The manifest is read only to see whether that works; the element is dropped again. The message
  // below names the file, whatever went wrong in reading it.
  if (ExtractMediaContent(file)) return true;
  return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckRefDirOptionCheck}: " + Quoted(file) +
              " input file is missing or cannot be access.");
}
