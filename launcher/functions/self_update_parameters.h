// What a "selfUpdate" request says about the launcher's new package: the
// page's parameters, the answer of the web service the page may name instead,
// and the checks they must pass before anything is downloaded.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/foundation/json_value.h"

namespace FunctionalCore {

struct SelfUpdateParameters {
  std::string ws;               // web service describing the package; empty: none
  std::string url;              // download URL of the package
  std::string hash;             // expected MD5 of the package
  std::int32_t size = -1;       // bytes; -1: absent
  std::string dataStoragePath;  // the user's data storage folder, may hold %NAME%
};

// Reads the five keys of `params` (an Object). A member of another kind, and
// a "size" that is no Number or does not fit 32 bits, count as absent.
SelfUpdateParameters ReadSelfUpdateParameters(const JSON::ValuePtr& params);

// The debug record of the parameters, after the worker's tag.
std::string DescribeSelfUpdateParameters(const SelfUpdateParameters& parameters);

// Takes over the first element of the web service's "result" Array: each of
// "url", "hash", "size" present with its kind replaces the parameter, and a
// non-empty "dataStoragePath" too. 0, or 205 (logged after `tag`) when the
// answer has not that form; `parameters` is then unchanged.
int TakeOverServiceAnswer(const std::string& answer, const std::string& tag, SelfUpdateParameters& parameters);

// The checks before the download, in order: a URL, an HTTPS URL of the
// certified domain (211 unless NO_DP_DOMAIN_CHECK), a hash, a size. A missing
// value answers 205 when a web service was asked and 203 otherwise. 0 when
// every check passes; each refusal is logged after `tag`.
int CheckSelfUpdateParameters(const SelfUpdateParameters& parameters, const std::string& tag);

}  // namespace FunctionalCore
