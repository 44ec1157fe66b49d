/*
 * Derives from a package's URL its local file name and its signature's URL, and compares package
 * hashes.
 */
#include "launcher/functions/self_update_package.h"

#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"

namespace FunctionalCore {

std::optional<std::string> PackageFileName(const std::string& url) {
  const std::size_t slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  const std::size_t question = name.rfind('?');
  // A name that starts with the question mark is not cut to nothing but goes whole to the check
  // below.
  if (question != std::string::npos && question > 0) name.resize(question);
  if (name == "." || name == ".." || !ToolBox::File::IsValidFileName(name)) return std::nullopt;
  return name;
}

std::string SignatureUrl(const std::string& url) {
  // The suffix goes before the query: "p.deb?session=9" becomes "p.deb.p7s?session=9".
  const std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + kSignatureSuffix;
  return url.substr(0, end) + kSignatureSuffix + url.substr(end);
}

bool PackageHashMatches(const std::string& computed, const std::string& expected) {
  // An empty computed hash never matches, even against an empty expected one.
  return !computed.empty() && ToolBox::ToLower(computed) == ToolBox::ToLower(expected);
}

}  // namespace FunctionalCore
