// The requests of discovery and the readers of their answers (see the header).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_services_trace.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

namespace {

// Sends the GET requests that find a tenant's services and reads the JSON answers into tenant
// records. Requests go out through Fetch and bodies are parsed by ParseAnswer, which share the
// oversized_ flag. InitFromAtlasreg fills user_ or public_ from the registry, including the apps
// listing URL that LoadServicesList then demands. LoadServicesList keeps the parsed list, and
// SearchOneTenant picks a platform from it and can read it into the same record.
// ExtractInitValues, ZYLSysAtlasregFromAwareAppnest and GetAuthenticationType hand their results
// to the caller and leave both records alone.
const char* const kCommonHeaders[] = {
    "Cache-Control: no-cache\r\n",
    "Accept: application/json, */*\r\n",
    "Content-Type: application/json;charset=UTF-8\r\n",
};
// Goes only with the tenant and public platform requests. The registry info request is sent to the
// apps listing and does not carry it.
const char* const kRegistryHeader = "x-requested-with: registry-native-cpp-1.0.0\r\n";
constexpr unsigned kAddHeaderMode = 0x40000000u;
constexpr unsigned kWholeBody = 1;
constexpr unsigned kStatusCodeQuery = 19;  // the status code as text

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A services list's "code" (an integer, 0) and its "platforms" array.
ZYLSysResult CheckServicesList(const ZYLSysJSONValue& answer, const ZYLSysJSONValue** platforms) {
  // The kind is tested before the value, so a missing code or a code sent as text is a bad answer,
  // while an integer other than 0 gets its own result. On success the caller receives a pointer
  // into answer, which must therefore stay alive and unparsed while the list is in use.
  const ZYLSysJSONValue& code = answer.GetMember("code");
  if (code.GetKind() != ZYLSysJSONKind::kInteger) {
    ZYLSysServicesReport("ExtractInitValues: no code found");
    return kZYLSysServicesBadAnswer;
  }
  if (code.GetInteger() != 0) {
    ZYLSysServicesReport("ExtractInitValues: code!=0 (%lli)", static_cast<long long>(code.GetInteger()));
    return kZYLSysServicesCodeNotZero;
  }
  *platforms = &answer.GetMember("platforms");
  if ((*platforms)->GetKind() != ZYLSysJSONKind::kArray) {
    ZYLSysServicesReport("ExtractInitValues: no platforms array found");
    return kZYLSysServicesBadAnswer;
  }
  return 0;
}

}  // namespace

// Clears the target first, so a refused answer never leaves an earlier one behind. Fetch drops the
// body of an answer above the limit and sets oversized_. Testing that flag here makes the refusal
// show up as a size problem and not as an empty text that fails to parse. The flag is cleared once
// used, so it cannot refuse the next body.
bool ZYLSysServicesRetrieving::ParseAnswer(const std::string& body, ZYLSysJSONValue* target) {
  target->Reset();
  if (oversized_ || body.size() > kZYLSysServicesMaxAnswer) {
    ZYLSysServicesReport("ParseAnswer: answer above %zu bytes refused", kZYLSysServicesMaxAnswer);
    oversized_ = false;
    return false;
  }
  ZYLSysJSON document;
  // The parser gets the same limit as the check above, so both agree on the largest text accepted;
  // a body of exactly that size still passes.
  document.SetMaxTextSize(kZYLSysServicesMaxAnswer);
  return document.Parse(*target, std::string_view(body)) == 0;
}

// Keeps the path and the names of the query fields but drops their values, so tenant ids do not
// reach the trace through the query. For example "/x?id=abc&flag&n=2" becomes "/x?id=&flag&n=". A
// field without an equals sign is kept whole, and a URL without a question mark is returned
// unchanged.
std::string ZYLSysServicesUrlForTrace(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    // When no ampersand is left, amp is npos and substr takes the whole remainder, so the last
    // field needs no special case.
    const std::string_view field = rest.substr(0, amp);
    const std::size_t equals = field.find('=');
    out += field.substr(0, equals == std::string_view::npos ? field.size() : equals + 1);
    if (amp == std::string_view::npos) break;
    out += '&';
    rest = rest.substr(amp + 1);
  }
  return out;
}

ZYLSysServicesRetrieving::ZYLSysServicesRetrieving() { ZYLSysServicesTracer(); }

// Performs one GET with a fresh client and returns the client's result unchanged, so callers test
// for negative values themselves. The outputs and oversized_ are reset first, because a failed
// request may leave them untouched and they must not carry over from an earlier call. The body is
// filled even when the result is negative, which is what ExtractError relies on.
ZYLSysResult ZYLSysServicesRetrieving::Fetch(Request kind, const std::string& url, std::string* body,
                                             bool* loginPage) {
  body->clear();
  *loginPage = false;
  oversized_ = false;
  QALHttpClient client;
  for (const char* header : kCommonHeaders) client.AddRequestHeaders(header, kAddHeaderMode);
  const bool registry = kind == Request::kRegistryTenant || kind == Request::kRegistryPublic;
  if (registry) client.AddRequestHeaders(kRegistryHeader, kAddHeaderMode);
  // These request kinds ask the client to keep the body of an error answer, since their callers
  // pass it to ExtractError. The other two kinds give up on a negative result without looking at
  // the body.
  if (registry || kind == Request::kServicesList) {
    const std::int32_t keep = 1;
    client.SetOptions(kQALHttpOptionKeepErrorBody, &keep, sizeof keep);
  }
  void* data = nullptr;
  int length = 0;
  ZYLSysResult result = client.Get(url.c_str(), kWholeBody, &data, &length, nullptr);
  // The length is tested for being positive before the cast to size_t; a negative length would
  // otherwise turn into a huge size.
  if (data != nullptr && length > 0) {
    if (static_cast<std::size_t>(length) > kZYLSysServicesMaxAnswer) {
      // Refused before any parse: the reader sees an empty, oversized answer.
      oversized_ = true;
    } else {
      body->assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
    }
  }
  // The buffer belongs to this method after Get and is released on every path, whether its content
  // was copied, refused or empty. The status text below is handled the same way.
  std::free(data);
  // The login-page test: status 200 and the identity service's header.
  char* status = nullptr;
  std::size_t statusLength = 0;
  if (client.GetResponseHeaders(&status, &statusLength, nullptr, kStatusCodeQuery, nullptr) >= 0 &&
      status != nullptr) {
    *loginPage = std::strtol(status, nullptr, 10) == 200 && ZYLSysHasIAMVersionHeader(client.Driver());
  }
  std::free(status);
  return result;
}

// Asks the apps listing which registry it belongs to and returns the registry URL, or an empty
// string on any failure. The answer must be an object with a string id and a services array of
// exactly one object holding a non-empty url. The caller's tenant id is written only at the very
// end, so a failure leaves it unchanged.
std::string ZYLSysServicesRetrieving::ZYLSysAtlasregFromAwareAppnest(const std::string& appsListingUrl,
                                                                    bool allowCloud, std::string* tenantId) {
  if (appsListingUrl.empty()) return {};
  const std::string url = ZYLSysWithoutTrailingSlashes(appsListingUrl) + "/api/v1/public/registry/info";
  std::string body;
  bool loginPage = false;
  const ZYLSysResult result = Fetch(Request::kRegistryInfo, url, &body, &loginPage);
  const std::string traced = ZYLSysServicesUrlForTrace(url);
  if (result < 0) {
    ZYLSysServicesTrace("ZYLSysAtlasregFromAwareAppnest: URL %s failed with %#08x", traced.c_str(),
                        static_cast<unsigned>(result));
    return {};
  }
  ZYLSysJSONValue answer;
  if (!ParseAnswer(body, &answer)) {
    ZYLSysServicesReport("ZYLSysAtlasregFromAwareAppnest: HTTP body is not a JSON (%s)", traced.c_str());
    return {};
  }
  const ZYLSysJSONValue& services = answer.GetMember("services");
  const ZYLSysJSONValue& id = answer.GetMember("id");
  if (services.GetKind() != ZYLSysJSONKind::kArray || id.GetKind() != ZYLSysJSONKind::kString) {
    ZYLSysServicesReport("ZYLSysAtlasregFromAwareAppnest: JSON has not expected format (%s)", traced.c_str());
    return {};
  }
  bool takeId = false;
  // With a tenant id that is not a cloud id and cloud allowed, the tenant named in the answer is
  // accepted and later handed back. Otherwise the answer must belong to the current tenant,
  // compared without regard to case; note that this compares with ZYLSysGetCurrentTenantId and not
  // with the argument.
  if (!ZYLSysIsCloudTenantId(*tenantId) && allowCloud) {
    ZYLSysServicesTrace("ZYLSysAtlasregFromAwareAppnest: Cloud tenant found: %s", id.GetString().c_str());
    takeId = true;
  } else {
    const std::string current = ZYLSysGetCurrentTenantId();
    if (id.GetString() != current && Lower(id.GetString()) != Lower(current)) {
      ZYLSysServicesReport("ZYLSysAtlasregFromAwareAppnest: JSON is not for tenant %s: (%s)", current.c_str(),
                           traced.c_str());
      return {};
    }
  }
  if (services.GetArray().Size() != 1) {
    ZYLSysServicesReport("ZYLSysAtlasregFromAwareAppnest: JSON has not expected array size (%s)", traced.c_str());
    return {};
  }
  const ZYLSysJSONValue& entry = services.GetArray().At(0);
  if (entry.GetKind() != ZYLSysJSONKind::kObject) {
    ZYLSysServicesReport("ZYLSysAtlasregFromAwareAppnest: JSON has not expected object in array (%s)",
                         traced.c_str());
    return {};
  }
  const ZYLSysJSONValue& registry = entry.GetMember("url");
  if (registry.GetKind() != ZYLSysJSONKind::kString) {
    ZYLSysServicesReport("ZYLSysAtlasregFromAwareAppnest: JSON has not url (%s)", traced.c_str());
    return {};
  }
  if (registry.GetString().empty()) {
    ZYLSysServicesReport("ZYLSysAtlasregFromAwareAppnest: JSON has empty URL (%s)", traced.c_str());
    return {};
  }
  ZYLSysServicesTrace("ZYLSysAtlasregFromAwareAppnest: AtlasregURL=%s", registry.GetString().c_str());
  if (takeId) *tenantId = id.GetString();
  return registry.GetString();
}

ZYLSysResult ZYLSysServicesRetrieving::InitFromAtlasreg(bool isPublic, const std::uint32_t* wanted,
                                                        const std::string& registryUrl,
                                                        const std::string& tenantId) {
  // Values already held in user_ win over the arguments, which only fill gaps. The public request
  // also uses the registry URL of user_, so origin is set only when the URL really came from this
  // call's argument.
  if (user_.tenantId.empty()) user_.tenantId = tenantId;
  if (user_.registryUrl.empty()) {
    user_.registryUrl = registryUrl;
    user_.origin = 5;
  }
  // The public request names no tenant and can run without an id; the tenant request puts the id
  // into its query and cannot.
  if (user_.registryUrl.empty() || (!isPublic && user_.tenantId.empty())) return E_INVALIDARG;
  const std::string url = isPublic ? user_.registryUrl + "/api/v1/platform/public"
                                   : user_.registryUrl + "/api/v1/platform/instance?id=" +
                                         ZYLSysArgPercentEncode(user_.tenantId);
  std::string body;
  bool loginPage = false;
  const ZYLSysResult result =
      Fetch(isPublic ? Request::kRegistryPublic : Request::kRegistryTenant, url, &body, &loginPage);
  if (result < 0) {
    ZYLSysServicesTrace("InitFromAtlasreg: call to Atlasreg failed (%i)", result);
    // Only results from -499 to -200 have their body examined for an error code. E_FAIL is passed
    // in place of the real result, so the return value 1 that ExtractError reserves for -403
    // cannot come from here. Results outside the range become the general registry failure.
    if (result >= -499 && result <= -200) return ExtractError(E_FAIL, &body);
    return kZYLSysServicesRegistryFailed;
  }
  // Both kinds of registry answer are parsed into privateAnswer_. The tenant pointer below points
  // into it, so it must not be parsed again before the extraction has finished.
  if (!ParseAnswer(body, &privateAnswer_)) return kZYLSysServicesBadAnswer;
  ZYLSysTenantData& record = isPublic ? public_ : user_;
  const ZYLSysJSONValue* tenant = nullptr;
  if (isPublic) {
    if (privateAnswer_.GetKind() != ZYLSysJSONKind::kObject) {
      ZYLSysServicesReport("InitFromAtlasreg: JSON for public tenant has unexpected format (no object)");
      return kZYLSysServicesBadAnswer;
    }
    const auto& pairs = privateAnswer_.GetObject().Pairs();
    if (pairs.empty()) {
      ZYLSysServicesReport("InitFromAtlasreg: there is no public tenant");
      return kZYLSysServicesBadAnswer;
    }
    if (pairs.size() > 1) {
      ZYLSysServicesTrace("InitFromAtlasreg: %zu public tenants found, only the first one will be used",
                          pairs.size());
    }
    // The public answer is an object keyed by tenant id, so the id is learned from the first key.
    // A tenant answer is looked up by the id already known.
    record.tenantId = pairs.front().Key();
    tenant = &pairs.front().Value();
  } else {
    tenant = &privateAnswer_.GetMember(user_.tenantId);
  }
  if (tenant->GetKind() != ZYLSysJSONKind::kObject) return kZYLSysServicesBadAnswer;
  answerLoaded_ = true;
  // A null pointer and a zero mask both mean all services, so the extraction is never started with
  // an empty request.
  const std::uint32_t mask = wanted != nullptr && *wanted != 0 ? *wanted : kZYLSysAllServices;
  std::uint32_t found = 0;
  const ZYLSysResult read = ExtractOneRegTenantData(mask, *tenant, &found, isPublic);
  // Both 0 (all wanted services found) and 1 (some found) count as extracted. answerLoaded_ was
  // set earlier and stays set even when the extraction fails.
  if (read >= 0) tenantExtracted_ = true;
  return read;
}

// Fills one record from a registry entry. The result compares the found bits with the wanted ones:
// with wanted 0x82 (bits 1 and 7) and only bit 1 found, the mask is 0x02 and the result is 1. Both
// bits found gives 0, none gives a bad answer.
ZYLSysResult ZYLSysServicesRetrieving::ExtractOneRegTenantData(std::uint32_t wanted, const ZYLSysJSONValue& tenant,
                                                               std::uint32_t* found, bool isPublic) {
  ZYLSysTenantData& record = isPublic ? public_ : user_;
  // An entry with fewer than two members is treated as an unknown tenant and refused before the
  // record is changed.
  if (tenant.GetKind() != ZYLSysJSONKind::kObject || tenant.GetObject().Pairs().size() < 2) {
    ZYLSysServicesReport("ExtractOneRegTenantData: tenant %s is invalid (seems unknown)", record.tenantId.c_str());
    return E_INVALIDARG;
  }
  record.wanted = wanted;
  std::string appsListing;
  // The apps listing is looked up apart from the service bits and does not affect the result; when
  // it is missing, the record keeps the URL it had. The non-empty test is needed because
  // ExtractOneRegUrl reports success for an empty url string.
  if (ExtractOneRegUrl(kZYLSysAppsListingRegistryName, tenant, &appsListing) && !appsListing.empty()) {
    record.appsListingUrl = ZYLSysWithoutTrailingSlashes(appsListing) + "/resources/AppsMngt";
  } else {
    ZYLSysServicesReport("ExtractOneRegTenantData: tenant %s has no Appnest (%s)", record.tenantId.c_str(),
                         kZYLSysAppsListingRegistryName);
  }
  std::uint32_t mask = 0;
  for (int bit = 0; bit < kZYLSysServiceCount; ++bit) {
    // The shift uses an unsigned 1 because bit 31 is in use and would not fit a signed int.
    if ((wanted & (1u << bit)) == 0) continue;
    for (const char* name : ZYLSysServiceTableRow(bit).registryNames) {
      if (name == nullptr) break;
      // The next name of the row is tried both when this name is absent and when its entry has no
      // URL. Each failed try clears the slot, so a wanted service that is not found ends with an
      // empty URL and not with an old one.
      if (ExtractOneRegUrl(name, tenant, &record.urls[bit])) {
        mask |= 1u << bit;
        break;
      }
    }
  }
  record.found = mask;
  *found = mask;
  if (mask == wanted) return 0;
  return mask != 0 ? 1 : kZYLSysServicesBadAnswer;
}

bool ZYLSysServicesRetrieving::ExtractOneRegUrl(const char* name, const ZYLSysJSONValue& tenant, std::string* url) {
  const ZYLSysJSONValue* member = nullptr;
  // The first spelling with a non-null member decides. If "Idrenna" exists but has no string url,
  // "IDRENNA" and "idrenna" are not tried and the lookup fails.
  for (const std::string& key : {std::string(name), Upper(name), Lower(name)}) {
    const ZYLSysJSONValue& candidate = tenant.GetMember(key);
    if (!candidate.IsNull()) {
      member = &candidate;
      break;
    }
  }
  url->clear();
  if (member == nullptr) {
    ZYLSysServicesTrace("ExtractOneRegUrl: %s service not found", name);
    return false;
  }
  const ZYLSysJSONValue& value = member->GetMember("url");
  if (member->GetKind() != ZYLSysJSONKind::kObject || value.GetKind() != ZYLSysJSONKind::kString) {
    ZYLSysServicesTrace("ExtractOneRegUrl: %s service has no URL", name);
    return false;
  }
  *url = value.GetString();
  return true;
}

ZYLSysResult ZYLSysServicesRetrieving::LoadServicesList(std::size_t* count, const std::string& appsListingUrl,
                                                        const std::string& tenantId, bool isPublic) {
  *count = 0;
  const ZYLSysTenantData& record = isPublic ? public_ : user_;
  // The URL must be exactly the one stored in the record, so a list is never loaded from another
  // apps listing than the tenant's own. The record needs that URL before this call;
  // InitFromAtlasreg is one way to set it.
  if (appsListingUrl.empty() || appsListingUrl != record.appsListingUrl) return E_INVALIDARG;
  const std::string url = appsListingUrl + (isPublic ? "/api/v1/public/services" : "/api/v1/services");
  std::string body;
  bool loginPage = false;
  const ZYLSysResult result = Fetch(Request::kServicesList, url, &body, &loginPage);
  if (result < 0) return ExtractError(result, &body);
  // A login page arrives with status 200 and so is not a negative result. It is tested before
  // parsing so that the caller learns a login is needed and does not get a bad answer.
  if (loginPage) return kZYLSysServicesLoginPage;
  ZYLSysJSONValue& answer = isPublic ? publicAnswer_ : privateAnswer_;
  if (!ParseAnswer(body, &answer)) return kZYLSysServicesBadAnswer;
  const ZYLSysResult read = ReadPlatforms(answer, isPublic, count);
  // For a user list this only locates the tenant, since read is false; the services are read by a
  // later SearchOneTenant call with read set. For a public list the search reads the services at
  // once and its result replaces the failure that ReadPlatforms returns. A failed check leaves the
  // count at 0, so its own result is returned.
  if (*count != 0 && (!tenantId.empty() || isPublic)) return SearchOneTenant(tenantId, false, nullptr, isPublic);
  return read;
}

ZYLSysResult ZYLSysServicesRetrieving::ReadPlatforms(const ZYLSysJSONValue& answer, bool isPublic,
                                                     std::size_t* count) {
  *count = 0;
  const ZYLSysJSONValue* list = nullptr;
  if (const ZYLSysResult checked = CheckServicesList(answer, &list); checked != 0) return checked;
  const ZYLSysJSONValue& platforms = *list;
  *count = platforms.GetArray().Size();
  if (isPublic) {
    if (*count == 0) ZYLSysServicesTrace("ExtractInitValues: there is no public tenant");
    if (*count > 1) {
      ZYLSysServicesTrace("ExtractInitValues: there is %zu public tenant, only the first one will be used", *count);
    }
    // A public list succeeds only through the search of its first platform.
    return kZYLSysServicesBadAnswer;
  }
  // A new list makes the earlier choice of tenant void, so tenantExtracted_ is cleared until
  // SearchOneTenant finds the tenant again. This happens even for an empty list, which then fails
  // below.
  platforms_ = platforms;
  tenantExtracted_ = false;
  if (*count == 0) {
    ZYLSysServicesReport("ExtractInitValues: platorms array empty");
    return kZYLSysServicesBadAnswer;
  }
  answerLoaded_ = true;
  return 0;
}

ZYLSysResult ZYLSysServicesRetrieving::SearchOneTenant(const std::string& tenantId, bool read,
                                                       const std::uint32_t* wanted, bool isPublic) {
  // The flag is set by InitFromAtlasreg and by ReadPlatforms for a user list, but not for a public
  // one. A public search therefore depends on one of those having succeeded that far before.
  if (!answerLoaded_) return kZYLSysServicesBadAnswer;
  ZYLSysJSONArray candidates;
  if (isPublic) {
    const ZYLSysJSONValue& list = publicAnswer_.GetMember("platforms");
    if (list.GetKind() != ZYLSysJSONKind::kArray || list.GetArray().Size() == 0) return kZYLSysServicesBadAnswer;
    // Only the first public platform becomes a candidate, so the loop below serves both cases and
    // the tenant id is not compared for the public one.
    candidates.Append(list.GetArray().At(0));
  } else {
    if (platforms_.GetKind() != ZYLSysJSONKind::kArray || platforms_.GetArray().Size() == 0) {
      return kZYLSysServicesBadAnswer;
    }
    candidates = platforms_.GetArray();
  }
  for (std::size_t index = 0; index < candidates.Size(); ++index) {
    const ZYLSysJSONValue& platform = candidates.At(index);
    if (platform.GetKind() != ZYLSysJSONKind::kObject) {
      ZYLSysServicesReport("SearchOneTenant: tenant is not an object");
      continue;
    }
    const ZYLSysJSONValue& id = platform.GetMember("id");
    if (id.GetKind() != ZYLSysJSONKind::kString) {
      ZYLSysServicesReport("SearchOneTenant: tenant has no tenant id");
      continue;
    }
    // User ids are compared exactly, with case. The first match ends the search, and whatever its
    // extraction returns is final, even if a later platform has the same id.
    if (!isPublic && id.GetString() != tenantId) continue;
    platformIndex_ = index;
    tenantExtracted_ = true;
    if (!read && !isPublic) return 0;
    const std::uint32_t mask = wanted != nullptr && *wanted != 0 ? *wanted : kZYLSysAllServices;
    std::uint32_t found = 0;
    return ExtractOneTenantData(mask, platform, isPublic ? &public_ : &user_, &found);
  }
  return kZYLSysServicesNoTenant;
}

ZYLSysResult ZYLSysServicesRetrieving::ExtractOneTenantData(std::uint32_t wanted, const ZYLSysJSONValue& platform,
                                                            ZYLSysTenantData* record, std::uint32_t* found) {
  // Without this check an empty request would equal the empty mask at once and be returned as a
  // success.
  if (wanted == 0) return E_INVALIDARG;
  const ZYLSysJSONValue& id = platform.GetMember("id");
  if (id.GetKind() != ZYLSysJSONKind::kString) {
    ZYLSysServicesReport("ExtractOneTenantData: tenant has no tenant id");
    return kZYLSysServicesBadAnswer;
  }
  record->tenantId = id.GetString();
  record->wanted = wanted;
  // This points into the record's own string, so record->tenantId must not change again while the
  // messages below use it.
  const char* tenant = record->tenantId.c_str();
  const ZYLSysJSONValue& name = platform.GetMember("name");
  if (name.GetKind() != ZYLSysJSONKind::kString) {
    ZYLSysServicesReport("ExtractOneTenantData: tenant %s has no tenant name", tenant);
    return kZYLSysServicesBadAnswer;
  }
  record->tenantName = name.GetString();  // stored decoded by the JSON reader
  const ZYLSysJSONValue& services = platform.GetMember("services");
  if (services.GetKind() != ZYLSysJSONKind::kArray) {
    ZYLSysServicesReport("ExtractOneTenantData: tenant %s has no services array", tenant);
    return kZYLSysServicesBadAnswer;
  }
  if (services.GetArray().Size() == 0) {
    ZYLSysServicesReport("ExtractOneTenantData: tenant %s has an empty array", tenant);
    return kZYLSysServicesBadAnswer;
  }
  std::uint32_t mask = 0;
  bool registryFound = false;
  for (const ZYLSysJSONValue* it = services.GetArray().Begin(); it != services.GetArray().End(); ++it) {
    const ZYLSysJSONValue& service = *it;
    // Reading stops as soon as all wanted bits are set, so apps listing or registry entries that
    // come later in the array are not looked at.
    if (mask == wanted) break;
    if (service.GetKind() != ZYLSysJSONKind::kObject) continue;
    const ZYLSysJSONValue& serviceId = service.GetMember("id");
    if (serviceId.GetKind() != ZYLSysJSONKind::kString) {
      ZYLSysServicesReport("ExtractOneTenantData: tenant %s has a service which id is not a string", tenant);
      continue;
    }
    const std::string& text = serviceId.GetString();
    if (text == kZYLSysAppsListingListId) {
      // An apps listing URL already in the record, for instance from the registry, is kept; the
      // list only fills a gap.
      if (!record->appsListingUrl.empty()) {
        ZYLSysServicesTrace("ExtractOneTenantData: tenant already has a Appnest (%s)",
                            record->appsListingUrl.c_str());
      } else {
        std::string url;
        if (ExtractOneUrl(text.c_str(), service, &url)) {
          record->appsListingUrl = ZYLSysWithoutTrailingSlashes(url) + "/resources/AppsMngt";
        } else {
          ZYLSysServicesReport("ExtractOneTenantData: no Rosecard/Appnest URL found");
        }
      }
      continue;
    }
    bool matched = false;
    for (int bit = 0; bit < kZYLSysServiceCount && !matched; ++bit) {
      // Bits already found are skipped, so the first usable URL of a service wins over later
      // duplicates. An entry without a URL leaves its bit unset, and a later entry with the same
      // id can still supply it.
      if ((wanted & (1u << bit)) == 0 || (mask & (1u << bit)) != 0) continue;
      for (const char* listId : ZYLSysServiceTableRow(bit).listIds) {
        if (listId == nullptr || text != listId) continue;
        // Set even when the URL turns out to be missing, because the id has been recognised. It
        // ends the outer loop and keeps the entry from being tested as the registry.
        matched = true;
        if (ExtractOneUrl(text.c_str(), service, &record->urls[bit])) mask |= 1u << bit;
        break;
      }
    }
    if (matched) continue;
    if (text == kZYLSysRegistryListId && !registryFound) {
      std::string url;
      if (ExtractOneUrl(text.c_str(), service, &url)) {
        // Unlike the apps listing, the registry URL from the list replaces one already in the
        // record; within one call the first usable entry wins.
        record->registryUrl = url;
        registryFound = true;
      } else {
        ZYLSysServicesReport("ExtractOneTenantData: tenant %s has an incorrect Atlasreg", tenant);
      }
    }
  }
  record->found = mask;
  *found = mask;
  if (mask == wanted) return 0;
  return mask != 0 ? 1 : kZYLSysServicesBadAnswer;
}

bool ZYLSysServicesRetrieving::ExtractOneUrl(const char* id, const ZYLSysJSONValue& service, std::string* url) {
  const ZYLSysJSONValue& value = service.GetMember("url");
  if (value.GetKind() == ZYLSysJSONKind::kString) {
    *url = value.GetString();
    return true;
  }
  url->clear();
  ZYLSysServicesTrace("ExtractOneUrl: %s service has no URL", id);
  return false;
}

ZYLSysResult ZYLSysServicesRetrieving::ExtractError(ZYLSysResult requestResult, const std::string* body) {
  const unsigned traced = static_cast<unsigned>(requestResult);
  // Without a body there is no error code to examine. This also covers an oversized error answer,
  // whose body Fetch left empty.
  if (body == nullptr || body->empty()) {
    ZYLSysServicesReport("ExtractError: result %#08x without body", traced);
    return E_FAIL;
  }
  ZYLSysJSONValue answer;
  if (!ParseAnswer(*body, &answer)) {
    ZYLSysServicesReport("ExtractError: result %#08x with a body which was not JSON", traced);
    return kZYLSysServicesBadAnswer;
  }
  const ZYLSysJSONValue& code = answer.GetMember("code");
  if (code.GetKind() != ZYLSysJSONKind::kInteger) {
    ZYLSysServicesReport("ExtractError: result %#08x with no code found", traced);
    return kZYLSysServicesBadAnswer;
  }
  const ZYLSysJSONValue& message = answer.GetMember("message");
  if (message.GetKind() == ZYLSysJSONKind::kString) {
    ZYLSysServicesTrace("ExtractError: result %#08x with code %lli message %s", traced,
                        static_cast<long long>(code.GetInteger()),
                        ZYLSysServicesExcerpt(message.GetString()).c_str());
  } else {
    ZYLSysServicesTrace("ExtractError: result %#08x with code %lli", traced,
                        static_cast<long long>(code.GetInteger()));
  }
  // Only -403 together with code 4 gives 1, which callers see as a non-negative result; -404 with
  // code 4, or -403 with code 5, gives E_FAIL.
  return requestResult == -403 && code.GetInteger() == 4 ? 1 : E_FAIL;
}

// Works in two ways. With an empty vector it adds a record for each platform that can be read;
// otherwise it completes the given records with their tenant names. It returns 0 when the number
// done equals the number of candidates, else 1: three platforms of which two are readable give 1,
// and so does a pass that completes nothing.
ZYLSysResult ZYLSysServicesRetrieving::ExtractInitValues(std::vector<ZYLSysTenantData>* records,
                                                         const std::string& appsListingUrl, std::uint32_t wanted) {
  // All records are checked before the request, so one invalid or already completed record stops
  // the call with nothing changed.
  for (const ZYLSysTenantData& record : *records) {
    if (!record.IsValid() || record.completed) return E_INVALIDARG;
  }
  if (appsListingUrl.empty()) return E_INVALIDARG;
  std::string body;
  bool loginPage = false;
  const ZYLSysResult result = Fetch(Request::kServicesList, appsListingUrl + "/api/v1/services", &body, &loginPage);
  if (result < 0) return ExtractError(result, &body);
  if (loginPage) return kZYLSysServicesLoginPage;
  ZYLSysJSONValue answer;
  if (!ParseAnswer(body, &answer)) return kZYLSysServicesBadAnswer;
  if (answer.GetKind() != ZYLSysJSONKind::kObject) {
    ZYLSysServicesReport("ExtractInitValues: JSON is not an object");
    return kZYLSysServicesBadAnswer;
  }
  const ZYLSysJSONValue* list = nullptr;
  if (const ZYLSysResult checked = CheckServicesList(answer, &list); checked != 0) return checked;
  const ZYLSysJSONValue& platforms = *list;
  if (platforms.GetArray().Size() == 0) {
    ZYLSysServicesReport("ExtractInitValues: there is no public tenant");
    return kZYLSysServicesBadAnswer;
  }
  ZYLSysServicesTrace("ExtractInitValues: there are %zu available tenants", platforms.GetArray().Size());
  // Remembered before the loop because records grows while it runs; testing the vector again would
  // switch to the other way of working after the first platform.
  const bool emptyOnEntry = records->empty();
  const std::size_t candidates = emptyOnEntry ? platforms.GetArray().Size() : records->size();
  std::size_t done = 0;
  for (const ZYLSysJSONValue* it = platforms.GetArray().Begin(); it != platforms.GetArray().End(); ++it) {
    const ZYLSysJSONValue& platform = *it;
    if (platform.GetKind() != ZYLSysJSONKind::kObject) {
      ZYLSysServicesReport("ExtractInitValues: incorrect platform");
      continue;
    }
    ZYLSysTenantData read;
    std::uint32_t found = 0;
    // When completing records the result is not tested, only the name. ExtractOneTenantData stores
    // the name before it looks at the services, so a platform whose services cannot be read still
    // completes its record.
    const ZYLSysResult readResult = ExtractOneTenantData(wanted, platform, &read, &found);
    if (emptyOnEntry) {
      if (readResult >= 0) {
        records->push_back(read);
        ++done;
      }
      continue;
    }
    const ZYLSysJSONValue& id = platform.GetMember("id");
    if (id.GetKind() != ZYLSysJSONKind::kString) continue;
    for (ZYLSysTenantData& record : *records) {
      // The completed test keeps a platform listed twice from counting a record twice, which would
      // upset the comparison with candidates.
      if (record.tenantId != id.GetString() || read.tenantName.empty() || record.completed) continue;
      record.tenantName = read.tenantName;
      record.completed = 1;
      ++done;
    }
  }
  if (done == candidates) return 0;
  if (emptyOnEntry) {
    ZYLSysServicesTrace("ExtractInitValues: %zu load tenant on %zu candidats", done, candidates);
  } else {
    ZYLSysServicesTrace("ExtractInitValues: %zu completed tenant on %zu candidats", done, candidates);
  }
  return 1;
}

// Returns 2 when the tenant uses delegated authentication, 1 when it does not, and 0 when this
// cannot be told because the request or any part of the answer failed.
int ZYLSysServicesRetrieving::GetAuthenticationType(const std::string& identityUrl, const std::string& tenantId) {
  const std::string url = identityUrl + "/api/public/tenant/type";
  std::string body;
  bool loginPage = false;
  if (Fetch(Request::kAuthenticationType, url, &body, &loginPage) < 0) return 0;
  const std::string traced = ZYLSysServicesUrlForTrace(url);
  ZYLSysJSONValue answer;
  if (!ParseAnswer(body, &answer)) {
    ZYLSysServicesReport("GetAuthenticationType: HTTP body is not a JSON (%s)", traced.c_str());
    return 0;
  }
  // The tenant id is put in lower case for the lookup, so the answer is expected to use lower case
  // keys. An id with capitals is found only through this step.
  const ZYLSysJSONValue& tenant = answer.GetMember(Lower(tenantId));
  if (tenant.IsNull()) {
    ZYLSysServicesReport("GetAuthenticationType: tenant not found in JSON (%s)", traced.c_str());
    return 0;
  }
  if (tenant.GetKind() != ZYLSysJSONKind::kObject) {
    ZYLSysServicesReport("GetAuthenticationType: invalid type for tenant in JSON (%s)", traced.c_str());
    return 0;
  }
  const ZYLSysJSONValue& delegated = tenant.GetMember("usingDelegatedAuthentication");
  if (delegated.GetKind() != ZYLSysJSONKind::kBoolean) {
    ZYLSysServicesReport("GetAuthenticationType: invalid type for usingDelegatedAuthentication in JSON (%s)",
                         traced.c_str());
    return 0;
  }
  return delegated.GetBoolean() ? 2 : 1;
}
