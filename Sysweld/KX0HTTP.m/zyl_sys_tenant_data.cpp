// Tenant and service discovery: the origin of the service URLs, the two
// stages and the process-wide singleton (see the header).
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_services_trace.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "platform/environment.h"

namespace {

// Also the exact text, case included, by which ZYL_TENANT declares an installation that is not in
// the cloud.
const char* const kOnPremise = "OnPremise";

// A run-time argument with a value; false when absent or without one.
bool RuntimeArgument(const char* name, std::string* value) {
  int count = 0;
  // Cleared first, so a caller that ignores the result sees an empty string and not an older
  // value. An argument that is present with empty text can still give true, which is why several
  // callers test for emptiness as well.
  value->clear();
  return ZYLSysTSGetArgEx(name, &count, nullptr, value) == 0 && count > 0;
}

// The process-wide singleton. `mutex` guards the three fields; they are
// written only inside the two stages, which the stage locks serialise.
struct Singleton {
  std::mutex mutex;
  bool hasPublic = false;
  ZYLSysTenantData user;
  ZYLSysTenantData publicTenant;
};

// The initialisation of a local static runs once even when threads race for it. The object is
// never deleted, so threads still running at exit can go on using it.
Singleton& TheSingleton() {
  static Singleton* singleton = [] {
    ZYLSysServicesTracer();
    return new Singleton();  // lives until the process ends
  }();
  return *singleton;
}

// The registry's fallback to the apps listing happens once per process: a
// second failing attempt of the no-CAS stage does not fall back again.
std::atomic<bool> g_fallbackUsed{false};

}  // namespace

// ---- Tenant id and parameters ------------------------------------------------

ZYLSysResult ZYLSysServicesRetrieving::FindTenantIdTo(std::string* id, bool* cloud) {
  // The first source with a non-empty value wins: the run-time argument, then LT_ONLINE_INSTANCE,
  // then ZYL_TENANT. The first two count as cloud whatever their text; only ZYL_TENANT is compared
  // with "OnPremise". With ZYL_TENANT=acme alone the result is acme and cloud. The function
  // returns 0 in each case, as the absence of a tenant is a valid answer.
  std::string value;
  if (RuntimeArgument("tenant", &value) && !value.empty()) {
    ZYLSysServicesTrace("Tenant id found from arg %s=%s", "tenant", value.c_str());
    *id = value;
    *cloud = true;
    return 0;
  }
  if (QALGetEnvU("LT_ONLINE_INSTANCE", &value) && !value.empty()) {
    ZYLSysServicesTrace("Tenant id found from env var LT_ONLINE_INSTANCE=%s", value.c_str());
    *id = value;
    *cloud = true;
    return 0;
  }
  if (QALGetEnvU("ZYL_TENANT", &value) && !value.empty()) {
    ZYLSysServicesTrace("Tenant id found from env var ZYL_TENANT=%s", value.c_str());
    *id = value;
    *cloud = value != kOnPremise;
    return 0;
  }
  *id = kOnPremise;
  *cloud = false;
  ZYLSysServicesTrace("Tenant id not found so initialized to %s", kOnPremise);
  return 0;
}

std::string ZYLSysFindTenantId(bool* cloud) {
  std::string id;
  bool isCloud = false;
  ZYLSysServicesRetrieving::FindTenantIdTo(&id, &isCloud);
  if (cloud != nullptr) *cloud = isCloud;
  return id;
}

std::string ZYLSysGetCurrentTenantId() {
  // With QMB_TVX_IN set, the id is looked up anew on every call. The variable itself is read once,
  // so setting it after the first call has no effect.
  static const bool everyCall = QALGetEnvU("QMB_TVX_IN");
  if (everyCall) return ZYLSysFindTenantId(nullptr);
  static std::mutex mutex;
  static std::string kept;  // guarded by mutex; set once, to a cloud id
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.empty()) {
    bool cloud = false;
    const std::string id = ZYLSysFindTenantId(&cloud);
    // An on-premise answer is not kept, because a tenant argument may still be added later, as
    // SetEnvValuesFromSingleton does. A cloud id, once kept, hides later changes of the arguments
    // and the environment from this function, though not from ZYLSysFindTenantId.
    if (!cloud) {
      ZYLSysServicesTrace("ZYLSysGetCurrentTenantId still not static");
      return kOnPremise;
    }
    kept = id;
  }
  ZYLSysServicesTrace("ZYLSysGetCurrentTenantId static: %s", kept.c_str());
  return kept;
}

bool ZYLSysIsCloudTenant() { return ZYLSysIsCloudTenantId(ZYLSysGetCurrentTenantId()); }

// The argument wins over the environment variable of the same name, and an empty text in either
// counts as missing. On failure the value is cleared, so callers can pass a field of a record
// directly.
bool ZYLSysServicesRetrieving::GetParameter(const char* name, std::string* value) {
  if (RuntimeArgument(name, value) && !value->empty()) {
    ZYLSysServicesTrace("Parameter found from arg %s=%s", name, ZYLSysServicesUrlForTrace(*value).c_str());
    return true;
  }
  if (QALGetEnvU(name, value) && !value->empty()) {
    ZYLSysServicesTrace("Parameter found from env var %s=%s", name, ZYLSysServicesUrlForTrace(*value).c_str());
    return true;
  }
  value->clear();
  ZYLSysServicesTrace("Parameter \"%s\" not found", name);
  return false;
}

// ---- Origins -----------------------------------------------------------------

void ZYLSysServicesRetrieving::InitDataFromArgs(bool preferApps, ZYLSysTenantData* record) {
  // Decides where the service URLs will come from and records it as origin: 1 for a registry, 2
  // for an apps listing, 3 and 4 for the registry and the listing derived from Url, 7 for URLs
  // given outright. The order of the branches is the priority. InitFullFromArgs switches on this
  // number, so the two must change together.
  record->Clear();
  bool cloud = false;
  FindTenantIdTo(&record->tenantId, &cloud);
  // The mere presence of ZYL_SERVICES has the effect of preferApps: AtlasregURL is passed over,
  // and a plain Url leads to origin 4 instead of 3.
  if (!preferApps) preferApps = QALGetEnvU("ZYL_SERVICES");
  std::string registry;
  std::string appsListing;
  std::string url;
  // This tenant needs no discovery, since its URLs come straight from the parameters. Only two
  // services are wanted, and a found bit is set only for a URL that was given; with CasUrl alone,
  // found differs from wanted and ZYLSysGetCurrentTenantDataNoCAS returns 1.
  if (record->tenantId == "VqCloudID") {
    record->origin = 7;
    record->wanted = (1u << kZYLSysServiceIdentity) | (1u << kZYLSysServiceDataManagement);
    GetParameter("AtlasregURL", &record->registryUrl);
    GetParameter("AppnestURL", &record->appsListingUrl);
    if (GetParameter("Url", &record->urls[kZYLSysServiceDataManagement])) {
      record->found |= 1u << kZYLSysServiceDataManagement;
    }
    if (GetParameter("CasUrl", &record->urls[kZYLSysServiceIdentity])) {
      record->found |= 1u << kZYLSysServiceIdentity;
    }
    ZYLSysServicesTrace("InitDataFromArgs: Tenant VqCloudID so services will be retrieved from args %s",
                        record->tenantId.c_str());
    return;
  }
  if (!preferApps && GetParameter("AtlasregURL", &registry)) {
    record->registryUrl = registry;
    record->origin = 1;
    ZYLSysServicesTrace("InitDataFromArgs: Services will be retrieved from AtlasregURL=%s",
                        ZYLSysServicesUrlForTrace(registry).c_str());
    return;
  }
  if (GetParameter("AppnestURL", &appsListing)) {
    record->appsListingUrl = appsListing;
    // A copy, because the call may replace the id. The new id is adopted only together with a
    // registry URL; when none is found, the record keeps its own tenant and the listing itself
    // becomes the source.
    std::string tenantId = record->tenantId;
    registry = ZYLSysAtlasregFromAwareAppnest(appsListing, true, &tenantId);
    if (registry.empty()) {
      record->origin = 2;
      ZYLSysServicesTrace("InitDataFromArgs: Services will be retrieved from AppnestURL=%s",
                          ZYLSysServicesUrlForTrace(appsListing).c_str());
    } else {
      record->registryUrl = registry;
      record->tenantId = tenantId;
      record->origin = 1;
      ZYLSysServicesTrace("InitDataFromArgs: Services will be retrieved from AtlasregURL=%s and tenant=%s (from "
                          "Appnest=%s)",
                          ZYLSysServicesUrlForTrace(registry).c_str(), tenantId.c_str(),
                          ZYLSysServicesUrlForTrace(appsListing).c_str());
    }
    return;
  }
  if (!ZYLSysIsCloudTenantId(record->tenantId) && GetParameter("Url", &url)) {
    record->appsListingUrl = ZYLSysWithoutTrailingSlashes(url) + "/resources/AppsMngt";
    record->registryUrl = record->appsListingUrl + "Registry";
    if (preferApps) {
      record->origin = 4;
      ZYLSysServicesTrace("InitDataFromArgs: Services will be retrieved from Url arg leading to AppnestURL=%s",
                          ZYLSysServicesUrlForTrace(record->appsListingUrl).c_str());
    } else {
      record->origin = 3;
      ZYLSysServicesTrace("ZYLSysTenantData: Services will be retrieved from Url arg leading to RegistryUrl=%s",
                          ZYLSysServicesUrlForTrace(record->registryUrl).c_str());
    }
    return;
  }
  ZYLSysServicesReport("ZYLSysTenantData: Not origin URL found to retrieve the services");
}

void ZYLSysServicesRetrieving::InitDataWithAtlasreg(const std::string& url, const std::string& tenantId,
                                                    ZYLSysTenantData* record) {
  // The record is cleared before url and tenantId are read, so neither may refer to a field of
  // that same record. An empty url leaves the tenant id filled in but sets no origin.
  record->Clear();
  record->tenantId = tenantId.empty() ? ZYLSysGetCurrentTenantId() : tenantId;
  if (url.empty()) {
    ZYLSysServicesReport("InitDataWithAtlasreg: URL input is empty");
    return;
  }
  record->registryUrl = url;
  record->origin = 5;
}

void ZYLSysServicesRetrieving::InitDataWithAppnest(const std::string& url, const std::string& tenantId,
                                                   ZYLSysTenantData* record) {
  // The same rule as in InitDataWithAtlasreg: the arguments must not be fields of the record being
  // cleared. InitFullFromArgs therefore passes its fallback URL from a local string.
  record->Clear();
  record->tenantId = tenantId.empty() ? ZYLSysGetCurrentTenantId() : tenantId;
  if (url.empty()) {
    ZYLSysServicesReport("InitDataWithAppnest: Appnest input is empty");
    return;
  }
  record->appsListingUrl = url;
  record->origin = 6;
}

// ---- The no-CAS discovery of one work object ------------------------------------

ZYLSysResult ZYLSysServicesRetrieving::RunAppsListingPath() {
  if (user_.appsListingUrl.empty() || user_.tenantId.empty()) return E_INVALIDARG;
  user_.wanted = kZYLSysAllServices;
  std::size_t count = 0;
  // Local copies keep the arguments steady should the calls below rewrite user_.
  const std::string appsListing = user_.appsListingUrl;
  const std::string tenantId = user_.tenantId;
  ZYLSysResult result = LoadServicesList(&count, appsListing, tenantId, false);
  if (result < 0) return result;
  // A listing that loads but holds no entry is a failure, even though the load itself succeeded.
  if (count == 0) return E_FAIL;
  const std::uint32_t wanted = kZYLSysAllServices;
  result = SearchOneTenant(tenantId, true, &wanted, false);
  // The record is marked completed here, so RunCAS finds nothing left to do for a tenant
  // discovered through the listing.
  if (result >= 0) user_.completed = 1;
  return result;
}

ZYLSysResult ZYLSysServicesRetrieving::InitFullFromArgs() {
  // The state of an earlier run is dropped, but whether the fallback is spent comes from the
  // process-wide flag, so a new work object does not get a second one.
  answerLoaded_ = false;
  tenantExtracted_ = false;
  fallbackUsed_ = g_fallbackUsed.load();
  InitDataFromArgs(false, &user_);
  ZYLSysResult result = 0;
  const std::uint32_t all = kZYLSysAllServices;
  switch (user_.origin) {
    case 0:
      ZYLSysServicesReport("InitFullFromArgs: Not origin URL found to retrieve the services");
      return E_INVALIDARG;
    case 7:
      break;
    case 5:
      result = InitFromAtlasreg(false, &all, user_.registryUrl, user_.tenantId);
      break;
    case 1:
    case 3: {
      result = InitFromAtlasreg(false, &all, user_.registryUrl, user_.tenantId);
      // The listing replaces a failed registry only if its URL is known: from the run-time
      // argument for origin 1, from the derived address for origin 3. The flag is set before the
      // attempt, so a fallback that fails is spent too, and the next run returns the registry's
      // own error.
      if (result < 0 && !fallbackUsed_) {
        std::string appsListing;
        if (user_.origin == 1) {
          RuntimeArgument("AppnestURL", &appsListing);
        } else {
          appsListing = user_.appsListingUrl;
        }
        if (!appsListing.empty()) {
          fallbackUsed_ = true;
          g_fallbackUsed = true;
          ZYLSysServicesTrace("InitFullFromArgs: Atlasreg failed, fallback with Appnest (%s)",
                              ZYLSysServicesUrlForTrace(appsListing).c_str());
          // The empty tenant makes InitDataWithAppnest take the current tenant id, and the origin
          // becomes 6, so the record no longer names the registry that failed.
          InitDataWithAppnest(appsListing, std::string(), &user_);
          result = RunAppsListingPath();
        }
      }
      break;
    }
    default:  // 2, 4, 6: the apps listing
      result = RunAppsListingPath();
      break;
  }
  if (result < 0) return result;
  // Reached only once the user's tenant is found. A missing public tenant is no error: the result
  // returned is that of the user's tenant.
  FindPublicTenant();
  return result;
}

void ZYLSysServicesRetrieving::FindPublicTenant() {
  // Looks for a second, public tenant beside a cloud tenant. It stops early when the identity
  // service reports authentication type 2. Otherwise it asks the registry without a tenant id and
  // turns to the apps listing only if that fails or no registry is known.
  if (!ZYLSysIsCloudTenantId(user_.tenantId) || user_.origin == 7) return;
  const std::string& identity = user_.urls[kZYLSysServiceIdentity];
  if (!identity.empty()) {
    user_.authenticationType = GetAuthenticationType(identity, user_.tenantId);
    if (user_.authenticationType == 2) return;
  }
  if (!user_.registryUrl.empty()) {
    const std::uint32_t all = kZYLSysAllServices;
    if (InitFromAtlasreg(true, &all, user_.registryUrl, std::string()) >= 0) {
      public_.origin = 1;
      return;
    }
  }
  if (!user_.appsListingUrl.empty()) {
    // Clears whatever a failed registry attempt may have left, so the record does not mix two
    // sources.
    public_.Clear();
    public_.appsListingUrl = user_.appsListingUrl;
    std::size_t count = 0;
    if (LoadServicesList(&count, public_.appsListingUrl, std::string(), true) >= 0) {
      public_.completed = 1;
      public_.origin = 2;
    }
  }
}

// ---- The singleton and the stages ----------------------------------------------

namespace {

ZYLSysResult ResetNoCAS() {
  Singleton& singleton = TheSingleton();
  {
    // The public tenant is withdrawn before the discovery starts, and the lock is released again
    // so that readers are not held up while the requests run. Until the end of the run
    // ZYLSysGetPublicTenantData returns false.
    std::lock_guard<std::mutex> lock(singleton.mutex);
    singleton.hasPublic = false;
  }
  ZYLSysServicesRetrieving work;
  const ZYLSysResult result = work.InitFullFromArgs();
  if (result < 0) {
    ZYLSysServicesReport("ResetNoCAS of singleton data failed ");
    return result;
  }
  // A record of origin 7 loads no answer, yet holds the URLs the arguments
  // gave: it reaches the singleton as well, so that configuration passes the
  // stage (the CAS stage already counts it as complete).
  if (work.AnswerLoaded() || work.UserTenant().origin == 7) {
    std::lock_guard<std::mutex> lock(singleton.mutex);
    singleton.user = work.UserTenant();
    // Without a valid public tenant the old record stays in place but hidden, since hasPublic was
    // set to false above.
    if (ZYLSysIsCloudTenantId(work.UserTenant().tenantId) && work.PublicTenant().IsValid()) {
      singleton.publicTenant = work.PublicTenant();
      singleton.hasPublic = true;
    }
  }
  return result;
}

// Sets a run-time argument from a record's URL: when missing it must not be
// empty; when present and different it stays and the mismatch is reported.
bool PublishArgument(const char* name, const std::string& value, const char* missing) {
  // A mismatch still returns true and so does not fail the stage: with Url=A as argument and B in
  // the record, A stays in force. Only an absent argument together with an empty record value
  // gives false.
  std::string current;
  if (!RuntimeArgument(name, &current)) {
    if (value.empty()) {
      ZYLSysServicesReport("%s", missing);
      return false;
    }
    ZYLSysTSAddArg(name, value);
    ZYLSysServicesTrace("SetEnvValuesFromSingleton: added arg %s=%s", name, ZYLSysServicesUrlForTrace(value).c_str());
  } else if (current != value) {
    ZYLSysServicesReport("SetEnvValuesFromSingleton: incorrect integrity arg %s=%s while URl=%s", name,
                         ZYLSysServicesUrlForTrace(current).c_str(), ZYLSysServicesUrlForTrace(value).c_str());
  }
  return true;
}

// Makes the discovered URLs visible to the rest of the process through the environment and the
// run-time arguments. It works on a copy, so the mutex is not held during these calls. The steps
// are not undone: when a later URL is missing and the result is false, the values set before it
// remain.
bool SetEnvValuesFromSingleton() {
  ZYLSysServicesTrace("SetEnvValuesFromSingleton: Start");
  ZYLSysTenantData record;
  {
    Singleton& singleton = TheSingleton();
    std::lock_guard<std::mutex> lock(singleton.mutex);
    record = singleton.user;
  }
  const std::string& identity = record.urls[kZYLSysServiceIdentity];
  if (identity.empty()) {
    ZYLSysServicesReport("SetEnvValuesFromSingleton: missing Idrenna URL");
    return false;
  }
  // Through the locked environment: request threads read it meanwhile.
  platform::SetEnvironmentVariable("VIZOZIZAVARA_DUZ_IZI", identity);
  platform::SetEnvironmentVariable("ZYLPLMBO_EXTAUTH", "1");
  bool cloud = false;
  const std::string current = ZYLSysFindTenantId(&cloud);
  // The argument is needed when the lookup would not lead to the record's tenant, for example when
  // the apps listing named another tenant id along with its registry.
  if (!(cloud && current == record.tenantId)) {
    std::string previous;
    RuntimeArgument("tenant", &previous);
    ZYLSysTSAddArg("tenant", record.tenantId);
    ZYLSysServicesTrace("SetEnvValuesFromSingleton: added arg %s=%s previously %s", "tenant", record.tenantId.c_str(),
                        previous.c_str());
  }
  std::string appsListing;
  // Unlike the URLs handled by PublishArgument, a differing AppnestURL is set anew from the
  // record. Only a cloud tenant must have one; on premise this step is skipped.
  if (ZYLSysIsCloudTenantId(record.tenantId) &&
      (!RuntimeArgument("AppnestURL", &appsListing) || appsListing != record.appsListingUrl)) {
    if (record.appsListingUrl.empty()) {
      ZYLSysServicesReport("SetEnvValuesFromSingleton: missing Appnest URL");
      return false;
    }
    ZYLSysTSAddArg("AppnestURL", record.appsListingUrl);
    ZYLSysServicesTrace("SetEnvValuesFromSingleton: added arg %s=%s", "AppnestURL",
                        ZYLSysServicesUrlForTrace(record.appsListingUrl).c_str());
  }
  if (!PublishArgument("Url", record.urls[kZYLSysServiceDataManagement],
                       "SetEnvValuesFromSingleton: missing Kelvault URL")) {
    return false;
  }
  return PublishArgument("AtlasregURL", record.registryUrl, "SetEnvValuesFromSingleton: missing Atlasreg URL");
}

bool RunNoCAS() {
  ZYLSysServicesTrace("ZYLSysTenantDataSingletonInitNoCAS: Start(AppName=<%s>)", QALHttpTools::GetExeName().c_str());
  if (ResetNoCAS() < 0) return false;
  {
    Singleton& singleton = TheSingleton();
    std::lock_guard<std::mutex> lock(singleton.mutex);
    // ResetNoCAS can succeed without storing a record, namely when no answer was loaded and the
    // origin is not 7. The singleton itself is therefore checked before anything is published from
    // it.
    if (!singleton.user.HasServices()) return false;
  }
  if (!SetEnvValuesFromSingleton()) return false;
  ZYLSysServicesTrace("ZYLSysTenantDataSingletonInitNoCAS: Succeeded");
  return true;
}

}  // namespace

ZYLSysResult ZYLSysServicesRetrieving::GetTenantDataCAS(ZYLSysTenantData* record) {
  if (!record->IsValid() || record->appsListingUrl.empty()) return E_INVALIDARG;
  // The extraction works on a copy, and only completed and tenantName are taken back, so it cannot
  // disturb the URLs found by the first stage.
  std::vector<ZYLSysTenantData> copies{*record};
  ExtractInitValues(&copies, record->appsListingUrl, record->wanted);
  record->completed = copies[0].completed;
  record->tenantName = copies[0].tenantName;
  return record->completed ? 0 : E_UNEXPECTED;
}

ZYLSysResult ZYLSysServicesRetrieving::GetTenantDataCAS(ZYLSysTenantData* user, ZYLSysTenantData* publicTenant) {
  if (!publicTenant->IsValid()) {
    ZYLSysServicesTrace("GetTenantDataCAS: second tenant without noCAS data will be ignored");
    return GetTenantDataCAS(user);
  }
  if (!user->IsValid() || user->appsListingUrl.empty()) return E_INVALIDARG;
  // The positions matter: index 0 is the user's tenant and index 1 the public one, both when
  // passed in and when read back.
  std::vector<ZYLSysTenantData> copies{*user, *publicTenant};
  ExtractInitValues(&copies, user->appsListingUrl, user->wanted);
  user->completed = copies[0].completed;
  user->tenantName = copies[0].tenantName;
  publicTenant->completed = copies[1].completed;
  publicTenant->tenantName = copies[1].tenantName;
  const int completed = (user->completed ? 1 : 0) + (publicTenant->completed ? 1 : 0);
  // Gives 0 when both are completed, 1 when only one is, and an error when neither is. RunCAS
  // treats every non-negative result as success, so a completed user tenant with an unlisted
  // public one gives 1 and passes.
  return completed == 2 ? 0 : completed == 1 ? 1 : E_UNEXPECTED;
}

namespace {

bool RunCAS() {
  ZYLSysServicesTrace("ZYLSysTenantDataSingletonInitCAS: Start(AppName=<%s>)", QALHttpTools::GetExeName().c_str());
  Singleton& singleton = TheSingleton();
  ZYLSysTenantData user;
  ZYLSysTenantData publicTenant;
  bool hasPublic = false;
  // The first stage must run before the singleton is read, and without holding its mutex: that
  // stage locks the same mutex, which is not recursive, and would block forever.
  const bool noCAS = ZYLSysTenantDataSingletonInitNoCAS() == 1;
  {
    std::lock_guard<std::mutex> lock(singleton.mutex);
    user = singleton.user;
    publicTenant = singleton.publicTenant;
    hasPublic = singleton.hasPublic;
  }
  if (!noCAS || !user.HasServices()) {
    ZYLSysServicesReport("ZYLSysTenantDataSingletonInitCAS: no-CAS initialization KO");
    return false;
  }
  // Origin 7 has its URLs from the parameters and a listing run has already set completed, so
  // neither needs the authenticated request.
  if (user.origin == 7 || user.completed) {
    ZYLSysServicesReport("ZYLSysTenantDataSingletonInitCAS: Already CAS initialized");
    return true;
  }
  ZYLSysResult result = 0;
  ZYLSysServicesRetrieving work;
  if (hasPublic) {
    result = work.GetTenantDataCAS(&user, &publicTenant);
    // A public tenant that the listing does not confirm is no longer offered, unless
    // ZYL_SERVICES_FORCEPUBLIC is set. After a failed request hasPublic is left as it was.
    if (result >= 0 && !publicTenant.completed) {
      hasPublic = QALGetEnvU("ZYL_SERVICES_FORCEPUBLIC");
      ZYLSysServicesTrace("ResetCAS: public tenant not listed by Rosette %s",
                          hasPublic ? "but forced through env var" : "so exposition removed");
    }
  } else {
    ZYLSysServicesTrace("ResetCAS: no public tenant to complete");
    result = work.GetTenantDataCAS(&user);
  }
  {
    std::lock_guard<std::mutex> lock(singleton.mutex);
    // Only the fields this stage may change are written back. This happens after a failure too,
    // and the record of the first stage stays usable.
    singleton.user.completed = user.completed;
    singleton.user.tenantName = user.tenantName;
    singleton.publicTenant.completed = publicTenant.completed;
    singleton.publicTenant.tenantName = publicTenant.tenantName;
    singleton.hasPublic = hasPublic;
  }
  if (result < 0) return false;
  ZYLSysServicesTrace("ZYLSysTenantDataSingletonInitCAS: Succeeded");
  return true;
}

}  // namespace

int ZYLSysTenantDataSingletonInitNoCAS() {
  static std::mutex mutex;
  static bool succeeded = false;  // guarded by mutex
  // The lock is held for the whole run, so callers arriving meanwhile wait and then get the
  // finished result. Only success is remembered: after a failure the next call starts the
  // discovery again. Code inside RunNoCAS must not call this function, or it would wait for
  // itself.
  std::lock_guard<std::mutex> lock(mutex);
  if (succeeded) return 1;
  succeeded = RunNoCAS();
  if (!succeeded) ZYLSysServicesReport("ZYLSysTenantDataSingletonInitNoCAS: FAILED");
  return succeeded ? 1 : 0;
}

bool ZYLSysTenantDataSingletonInitCASOnce() {
  static std::mutex mutex;
  static bool succeeded = false;  // guarded by mutex
  // This lock is separate from that of the no-CAS stage and is taken first, as RunCAS calls into
  // that stage. Taking them in the reverse order elsewhere could deadlock.
  std::lock_guard<std::mutex> lock(mutex);
  if (succeeded) return true;
  succeeded = RunCAS();
  if (!succeeded) ZYLSysServicesReport("ZYLSysTenantDataSingletonInitCAS: FAILED");
  return succeeded;
}

ZYLSysResult ZYLSysGetCurrentTenantDataNoCAS(ZYLSysTenantData* record) {
  Singleton& singleton = TheSingleton();
  std::lock_guard<std::mutex> lock(singleton.mutex);
  if (!singleton.user.HasServices()) {
    ZYLSysServicesReport("ZYLSysGetCurrentTenantDataNoCAS: has been called before the reset of the data");
    record->Clear();
    return kZYLSysServicesNotDiscovered;
  }
  *record = singleton.user;
  // Compares bit masks: with wanted 3 and found 1 the result is 1, meaning the record is usable
  // but a wanted service has no URL.
  return record->found == record->wanted ? 0 : 1;
}

bool ZYLSysGetPublicTenantData(ZYLSysTenantData* record) {
  Singleton& singleton = TheSingleton();
  std::lock_guard<std::mutex> lock(singleton.mutex);
  *record = singleton.publicTenant;
  // The record is filled in either case, possibly with a withdrawn tenant, so a caller must test
  // the result before using it.
  return singleton.hasPublic;
}
