#include "launcher/foundation/file_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "platform/error.h"
#include "platform/private_file.h"

namespace ToolBox {
namespace Security {

namespace {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
struct InfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter>;

// An expired certificate in the chain is accepted, as the signature check
// has always done; every other fault stays a fault.
int AcceptExpired(int ok, X509_STORE_CTX* context) {
  if (!ok && X509_STORE_CTX_get_error(context) == X509_V_ERR_CERT_HAS_EXPIRED) {
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
  }
  return ok;
}

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "no detail";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A trust store of a few hundred certificates stays well below this.
constexpr std::size_t kMaxTrustStoreBytes = 4 << 20;

// Loads the certificates of the PEM bundle into `store`. The bundle decides
// which programs run as root: it is read only when nobody but root or this
// account can change it. False, with `reason` set when the file is refused
// and left empty for OpenSSL's own failures.
bool LoadTrustStore(X509_STORE* store, const std::string& storePath, std::string& reason) {
  std::string pem;
  const platform::Error error = platform::ReadTrustedFile(storePath, kMaxTrustStoreBytes, pem);
  if (error.code == platform::kAccessDenied && error.errnoValue == 0) {
    reason = "the trust store [" + storePath +
             "] is ignored: it is not a regular file owned by root or by this account and writable by no one else";
    Logger::RawError("[ToolBox::Security::CheckFileCertificate] The trust store [" + storePath +
                         "] is ignored: it is not a regular file owned by root or by this account and writable by "
                         "no one else.",
                     false);
    return false;
  }
  if (error) {
    reason = "cannot read the trust store [" + storePath + "]: " + platform::ErrnoText(error.errnoValue);
    return false;
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return false;
  }
  InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) {
    return false;
  }
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1) {
      ++added;
    }
  }
  if (added == 0) {
    reason = "no certificate in the trust store [" + storePath + "]";
    return false;
  }
  return true;
}

// Verifies the detached signature; on failure `reason` says why.
bool VerifySignature(const std::string& path, std::string& reason) {
  ERR_clear_error();
  const std::string storePath = TrustStorePath();
  StorePtr store(X509_STORE_new());
  if (!store || !LoadTrustStore(store.get(), storePath, reason)) {
    if (reason.empty()) {
      reason = "cannot load the trust store [" + storePath + "]: " + OpenSslError();
    }
    return false;
  }
  X509_STORE_set_verify_cb(store.get(), &AcceptExpired);
  // The store is the launcher's own bundle for program signing: any purpose
  // of a certificate it vouches for is accepted.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

  BioPtr signatureFile(BIO_new_file((path + ".p7s").c_str(), "rb"));
  if (!signatureFile) {
    reason = "no signature [" + path + ".p7s]";
    ERR_clear_error();
    return false;
  }
  CmsPtr cms(d2i_CMS_bio(signatureFile.get(), nullptr));
  if (!cms) {
    reason = "unreadable signature: " + OpenSslError();
    return false;
  }
  BioPtr content(BIO_new_file(path.c_str(), "rb"));
  if (!content) {
    reason = "cannot read the file: " + OpenSslError();
    return false;
  }
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    reason = OpenSslError();
    return false;
  }
  return true;
}

}  // namespace

std::string TrustStorePath() {
  const std::string configured = GetEnv("ZYLLD_TRUST_STORE");
  if (!configured.empty()) {
    return configured;
  }
  return GetModuleDirectory() + "/trust.pem";
}

bool CheckFileCertificate(const std::string& path) {
  std::string reason;
  bool trusted = VerifySignature(path, reason);
  if (trusted) {
    Logger::Debug("[ToolBox::Security::CheckFileCertificate] The file [" + path + "] is trusted.", false);
  } else {
    Logger::Debug("[ToolBox::Security::CheckFileCertificate] Signature check of [" + path + "] failed: " + reason,
                  false);
    Logger::Error("[ToolBox::Security::CheckFileCertificate] The file [" + path + "] is NOT trusted.", false);
  }
  if (Config::IsActivated(Config::NO_BIN_CERTCHAIN_CHECK)) {
    Logger::Info("[ToolBox::Security::CheckFileCertificate] No check mode! So return true anyway.", false);
    trusted = true;
  }
  return trusted;
}

}  // namespace Security
}  // namespace ToolBox
