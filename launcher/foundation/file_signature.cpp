#include "launcher/foundation/file_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"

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

// Verifies the detached signature; on failure `reason` says why.
bool VerifySignature(const std::string& path, std::string& reason) {
  ERR_clear_error();
  const std::string storePath = TrustStorePath();
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), storePath.c_str()) != 1) {
    reason = "cannot load the trust store [" + storePath + "]: " + OpenSslError();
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
