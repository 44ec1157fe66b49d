// The launcher's update package as the daemon fetches and checks it: a Debian
// package whose signature is the detached CMS signature "<package>.p7s" that
// the file signature check verifies against the launcher's own trust store.
// The signature lies beside the package on the download server, at the
// package's URL with ".p7s" added to its path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace FunctionalCore {

// The suffix of a detached signature, beside the file it signs.
inline constexpr const char* kSignatureSuffix = ".p7s";

// A signature larger than this is refused before the daemon reads it: a CMS
// signature with its certificate chain is a few kilobytes.
inline constexpr std::uint64_t kMaxSignatureBytes = 1u << 20;

// The name the download gets in the download folder: the URL's part after
// its last "/" (from its start without one), cut before its last "?" when
// that "?" is not its first character. None when that name is not a plain
// file name (empty, "." or "..", a separator, a reserved character): the
// name becomes a path in a folder of the user's and must stay inside it.
std::optional<std::string> PackageFileName(const std::string& url);

// The URL of the package's signature: ".p7s" added to the URL's path, before
// its query or fragment.
std::string SignatureUrl(const std::string& url);

// Whether the MD5 text computed for the package is the expected one. The
// page or the web service may write the hexadecimal digits in either case:
// the comparison ignores the case of the letters, and nothing else.
bool PackageHashMatches(const std::string& computed, const std::string& expected);

}  // namespace FunctionalCore
