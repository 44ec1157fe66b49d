// Tenant and service discovery: which tenant this process works for and where
// that tenant's services live, learnt once per process from the run-time
// arguments, the environment and three web services of the platform (the
// service registry, the apps listing and the identity service).
//
// Two stages fill a process-wide singleton of two records (the user's tenant
// and, when the platform exposes one, a public tenant):
// - the no-CAS stage (ZYLSysTenantDataSingletonInitNoCAS) needs no login: it
//   chooses where to look (the record's origin), asks the registry or the
//   apps listing for the tenant's service URLs, finds the public tenant and
//   publishes the identity service's URL and the key URLs into the
//   environment and the run-time arguments;
// - the CAS stage (ZYLSysTenantDataSingletonInitCASOnce) asks the apps
//   listing's authenticated services list which tenants the logged-in user
//   may use and marks them completed.
// Each stage succeeds at most once per process: concurrent callers wait for
// the running attempt, and a failed attempt lets the next caller try again.
//
// Requests (each by a fresh QALHttpClient, a whole-body GET with the headers
// "Cache-Control: no-cache", "Accept: application/json, */*",
// "Content-Type: application/json;charset=UTF-8" in this order):
//   registry information   <apps listing>/api/v1/public/registry/info
//   registry, one tenant   <registry>/api/v1/platform/instance?id=<tenant>
//   registry, public       <registry>/api/v1/platform/public
//   services list          <apps listing>/api/v1/services (or /public/services)
//   authentication type    <identity>/api/public/tenant/type
// The two registry requests add "x-requested-with: registry-native-cpp-1.0.0";
// they and the services lists keep an error answer's body (its {"code",
// "message"} is decoded). The tenant id in the registry URL is
// percent-encoded: it comes from the run-time argument "tenant", which callers
// of the hub can set, and must stay one query value. Every answer is read
// whole, and one above kZYLSysServicesMaxAnswer bytes is refused (0x803D0000)
// before it is parsed. URLs are traced without their query values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

// Results of discovery.
inline constexpr ZYLSysResult kZYLSysServicesBadAnswer = static_cast<ZYLSysResult>(0x803D0000u);
inline constexpr ZYLSysResult kZYLSysServicesCodeNotZero = static_cast<ZYLSysResult>(0x803D0001u);
inline constexpr ZYLSysResult kZYLSysServicesLoginPage = static_cast<ZYLSysResult>(0x803D0005u);
inline constexpr ZYLSysResult kZYLSysServicesRegistryFailed = static_cast<ZYLSysResult>(0x803D0010u);
inline constexpr ZYLSysResult kZYLSysServicesNoTenant = 1169;  // positive: callers take it as success
inline constexpr ZYLSysResult kZYLSysServicesNotDiscovered = static_cast<ZYLSysResult>(0x8007139Fu);
// The largest answer read.
inline constexpr std::size_t kZYLSysServicesMaxAnswer = std::size_t{8} << 20;

inline constexpr int kZYLSysServiceCount = 32;
inline constexpr std::uint32_t kZYLSysAllServices = 0xFFFFFFFFu;
// The three services used by name.
inline constexpr int kZYLSysServiceDashboard = 1;
inline constexpr int kZYLSysServiceIdentity = 7;
inline constexpr int kZYLSysServiceDataManagement = 12;

// One row of the service table: bit i of the masks, slot i of the record.
struct ZYLSysServiceRow {
  const char* registryNames[3];  // primary name, then further names (null ends)
  const char* listIds[2];        // lower case (null ends)
};
// The 32 rows (zyl_sys_service_table.cpp) and the two entries of their own.
const ZYLSysServiceRow& ZYLSysServiceTableRow(int bit);
extern const char* const kZYLSysAppsListingRegistryName;  // in the registry's tenant object
extern const char* const kZYLSysAppsListingListId;        // in the services list
extern const char* const kZYLSysRegistryListId;           // in the services list only

struct ZYLSysTenantData {
  std::int32_t origin = 0;  // 1 to 7, 0 nothing known
  std::int32_t authenticationType = 0;
  std::uint8_t completed = 0;
  std::string appsListingUrl;
  std::string registryUrl;
  std::uint32_t wanted = 0;
  std::uint32_t found = 0;
  std::string tenantId;
  std::string tenantName;
  std::array<std::string, kZYLSysServiceCount> urls;

  bool IsValid() const { return origin >= 1 && origin <= 7 && wanted != 0; }
  bool HasServices() const { return IsValid() && found != 0; }
  void Clear() { *this = ZYLSysTenantData(); }
};

// "tenant" argument, LT_ONLINE_INSTANCE, ZYL_TENANT, else "OnPremise".
std::string ZYLSysFindTenantId(bool* cloud);
// The tenant id the login uses (env QMB_TVX_IN: found afresh on every call;
// otherwise the first cloud id found stays).
std::string ZYLSysGetCurrentTenantId();
bool ZYLSysIsCloudTenant();

// The no-CAS stage: 1 once it has succeeded, 0 after a failure.
int ZYLSysTenantDataSingletonInitNoCAS();
// The CAS stage, once: true once a run succeeded.
bool ZYLSysTenantDataSingletonInitCASOnce();
// Copies the user's tenant: 0 all wanted found, 1 some; 0x8007139F before
// discovery (the record emptied).
ZYLSysResult ZYLSysGetCurrentTenantDataNoCAS(ZYLSysTenantData* record);
// Whether the singleton holds a public tenant, and a copy of it (tests and
// the hub's commands).
bool ZYLSysGetPublicTenantData(ZYLSysTenantData* record);

// The work object of one stage. Its requests go through Fetch, which a test
// or the fuzz target may replace.
class ZYLSysServicesRetrieving {
 public:
  ZYLSysServicesRetrieving();
  virtual ~ZYLSysServicesRetrieving() = default;
  ZYLSysServicesRetrieving(const ZYLSysServicesRetrieving&) = delete;
  ZYLSysServicesRetrieving& operator=(const ZYLSysServicesRetrieving&) = delete;

  // The requests.
  enum class Request { kRegistryInfo, kRegistryTenant, kRegistryPublic, kServicesList, kAuthenticationType };
  // One GET: the request result (0, -status, or another negative code), the
  // body, and whether the answer is the identity service's login page.
  virtual ZYLSysResult Fetch(Request kind, const std::string& url, std::string* body, bool* loginPage);

  static ZYLSysResult FindTenantIdTo(std::string* id, bool* cloud);
  static bool GetParameter(const char* name, std::string* value);

  // Discovery steps.
  void InitDataFromArgs(bool preferApps, ZYLSysTenantData* record);
  void InitDataWithAtlasreg(const std::string& url, const std::string& tenantId, ZYLSysTenantData* record);
  void InitDataWithAppnest(const std::string& url, const std::string& tenantId, ZYLSysTenantData* record);
  ZYLSysResult InitFullFromArgs();

  // Requests and readers.
  std::string ZYLSysAtlasregFromAwareAppnest(const std::string& appsListingUrl, bool allowCloud,
                                             std::string* tenantId);
  ZYLSysResult InitFromAtlasreg(bool isPublic, const std::uint32_t* wanted, const std::string& registryUrl,
                                const std::string& tenantId);
  ZYLSysResult LoadServicesList(std::size_t* count, const std::string& appsListingUrl, const std::string& tenantId,
                                bool isPublic);
  ZYLSysResult ExtractInitValues(std::vector<ZYLSysTenantData>* records, const std::string& appsListingUrl,
                                 std::uint32_t wanted);
  int GetAuthenticationType(const std::string& identityUrl, const std::string& tenantId);
  ZYLSysResult ExtractError(ZYLSysResult requestResult, const std::string* body);
  ZYLSysResult ExtractOneRegTenantData(std::uint32_t wanted, const ZYLSysJSONValue& tenant, std::uint32_t* found,
                                       bool isPublic);
  bool ExtractOneRegUrl(const char* name, const ZYLSysJSONValue& tenant, std::string* url);
  ZYLSysResult ExtractOneTenantData(std::uint32_t wanted, const ZYLSysJSONValue& platform, ZYLSysTenantData* record,
                                    std::uint32_t* found);
  bool ExtractOneUrl(const char* id, const ZYLSysJSONValue& service, std::string* url);
  ZYLSysResult SearchOneTenant(const std::string& tenantId, bool read, const std::uint32_t* wanted, bool isPublic);

  ZYLSysTenantData& UserTenant() { return user_; }
  ZYLSysTenantData& PublicTenant() { return public_; }
  bool AnswerLoaded() const { return answerLoaded_; }
  bool TenantExtracted() const { return tenantExtracted_; }
  bool FallbackUsed() const { return fallbackUsed_; }

  // The CAS stage's check of one tenant (0 completed, E_UNEXPECTED not) and
  // of the user's and the public tenant together (0 both, 1 one, E_UNEXPECTED
  // none): only their completed flags and names change.
  ZYLSysResult GetTenantDataCAS(ZYLSysTenantData* record);
  ZYLSysResult GetTenantDataCAS(ZYLSysTenantData* user, ZYLSysTenantData* publicTenant);

 protected:
  // The answer of Fetch was above kZYLSysServicesMaxAnswer (its body empty).
  bool oversized_ = false;

 private:
  // Reads an answer; false for one that is not JSON or is too large.
  bool ParseAnswer(const std::string& body, ZYLSysJSONValue* target);
  ZYLSysResult ReadPlatforms(const ZYLSysJSONValue& answer, bool isPublic, std::size_t* count);
  ZYLSysResult RunAppsListingPath();
  void FindPublicTenant();

  bool answerLoaded_ = false;
  bool tenantExtracted_ = false;
  bool fallbackUsed_ = false;
  ZYLSysJSONValue privateAnswer_;
  ZYLSysJSONValue publicAnswer_;
  ZYLSysJSONValue platforms_;  // the kept array of the last private list
  std::size_t platformIndex_ = 0;
  ZYLSysTenantData user_;
  ZYLSysTenantData public_;
};

// Whether a tenant id names a cloud tenant: not empty and not "OnPremise".
inline bool ZYLSysIsCloudTenantId(const std::string& tenantId) {
  return !tenantId.empty() && tenantId != "OnPremise";
}
// The URL without its trailing "/" characters.
inline std::string ZYLSysWithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The URL as traced: its query values cut out ("?id=..." becomes "?id=").
std::string ZYLSysServicesUrlForTrace(std::string_view url);
