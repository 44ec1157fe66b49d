// The signature check of programs and installer packages. A file is signed
// by a detached CMS signature beside it, "<file>.p7s" (DER), whose signer
// must chain to a certificate of the launcher's trust store: the PEM bundle
// named by the environment variable ZYLLD_TRUST_STORE, else "trust.pem" in
// the executable's folder.
#pragma once

#include <string>

namespace ToolBox {
namespace Security {

// True when the file's signature verifies against the trust store (an
// expired certificate is accepted), or when the restricted configuration
// option NO_BIN_CERTCHAIN_CHECK is activated.
bool CheckFileCertificate(const std::string& path);

// The trust store's path as CheckFileCertificate reads it.
std::string TrustStorePath();

}  // namespace Security
}  // namespace ToolBox
