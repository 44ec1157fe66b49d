/*
 * Answers two questions about domain names from one libpsl list, loaded by the first look-up that
 * needs it and kept for the life of the process.
 */
#include "platform/public_suffix.h"

#include <libpsl.h>

namespace platform {

namespace {

// Made once, read by any thread afterwards (libpsl's look-ups do not change
// the context).
const psl_ctx_t* List() {
  // A failed load is kept too, as null, and is not tried again.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

bool IsCookieDomainAcceptable(const std::string& host, const std::string& cookieDomain) {
  std::size_t start = 0;
  while (start < cookieDomain.size() && cookieDomain[start] == '.') ++start;
  const std::string domain = cookieDomain.substr(start);
  // Decided before the list is needed; two empty names are equal but still refused.
  if (domain == host) return !domain.empty();
  const psl_ctx_t* list = List();
  if (list == nullptr) return false;
  return psl_is_cookie_domain_acceptable(list, host.c_str(), domain.c_str()) != 0;
}

bool IsPublicSuffix(const std::string& name) {
  const psl_ctx_t* list = List();
  return list != nullptr && psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

}  // namespace platform
