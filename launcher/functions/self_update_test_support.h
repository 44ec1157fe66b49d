// Test support for the self-update: certificates made by the openssl program
// (a test authority with a package signer, and a foreign authority with its
// own signer), and packages built and signed by the packaging scripts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/core/core_test_support.h"
#include "launcher/process/shared_data_test_support.h"

namespace self_update_test {

using shared_data_test::Output;

// A CA and a signer it certified, in `folder`: ca.pem, signer.pem,
// signer.key. True when openssl made them all.
inline bool MakeAuthority(const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::string script =
      "cd '" + folder +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=" + name + " CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout signer.key -out signer.csr "
      "-subj '/CN=" + name + " package signer' 2>/dev/null"
      " && printf 'keyUsage=critical,digitalSignature\\nextendedKeyUsage=codeSigning\\n' > signer.ext"
      " && openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext "
      "-out signer.pem 2>/dev/null && echo made";
  return Output(script) == "made\n";
}

// Builds the launcher package from `buildFolder` with the packaging script
// (with `trustStore` as the launcher's trust store when one is given); its
// path, or empty.
inline std::string BuildPackage(const std::string& buildFolder, const std::string& version,
                                const std::string& outputFolder, const std::string& trustStore = "") {
  std::string path = Output("sh '" + std::string(TEST_SOURCE_DIR) + "/packaging/build-deb.sh' '" + buildFolder +
                            "' '" + version + "' '" + outputFolder + "'" +
                            (trustStore.empty() ? std::string() : " '" + trustStore + "'") + " 2>/dev/null");
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return std::filesystem::is_regular_file(path) ? path : std::string();
}

// Signs `package` with the signer of the authority in `folder`, writing
// <package>.p7s with the packaging script; true on success.
inline bool SignPackage(const std::string& package, const std::string& folder) {
  return Output("sh '" + std::string(TEST_SOURCE_DIR) + "/packaging/sign-package.sh' '" + package + "' '" + folder +
                "/signer.pem' '" + folder + "/signer.key' 2>&1") == package + ".p7s\n";
}

// Waits (up to a minute, for a loaded machine) until the path exists.
inline bool WaitForPath(const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::filesystem::exists(path);
}

// The MD5 of a file as md5sum writes it (lower case).
inline std::string Md5(const std::string& path) { return Output("md5sum '" + path + "' | cut -c1-32 | tr -d '\\n'"); }

}  // namespace self_update_test
