// Feeds arbitrary bytes as each of the five answers of tenant and service
// discovery (registry information, registry tenant, public registry tenant,
// services lists, authentication type) to its reader. The first byte chooses
// the request's outcome (success, an error status with its body, the login
// page); the rest is the body. Nothing goes to the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"

namespace {

class CannedAnswers : public ZYLSysServicesRetrieving {
 public:
  CannedAnswers(ZYLSysResult result, bool loginPage, std::string body)
      : result_(result), loginPage_(loginPage), body_(std::move(body)) {}
  ZYLSysResult Fetch(Request, const std::string&, std::string* body, bool* loginPage) override {
    *body = body_;
    *loginPage = loginPage_;
    return result_;
  }

 private:
  ZYLSysResult result_;
  bool loginPage_;
  std::string body_;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ZYLSysResult results[] = {0, -403, -500, -12029};
  const ZYLSysResult result = results[data[0] & 3];
  const bool loginPage = (data[0] & 4) != 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    CannedAnswers work(result, loginPage, body);
    std::string tenant;
    work.ZYLSysAtlasregFromAwareAppnest("https://apps.test", true, &tenant);
  }
  for (bool isPublic : {false, true}) {
    CannedAnswers work(result, loginPage, body);
    work.UserTenant().tenantId = "t1";
    const ZYLSysResult read = work.InitFromAtlasreg(isPublic, nullptr, "https://reg.test", "t1");
    const ZYLSysTenantData& record = isPublic ? work.PublicTenant() : work.UserTenant();
    Check((record.found & ~record.wanted) == 0);
    Check(read != 0 || record.found == record.wanted);
  }
  for (bool isPublic : {false, true}) {
    CannedAnswers work(result, loginPage, body);
    (isPublic ? work.PublicTenant() : work.UserTenant()).appsListingUrl = "https://apps.test";
    std::size_t count = 0;
    work.LoadServicesList(&count, "https://apps.test", isPublic ? "" : "t1", isPublic);
    const std::uint32_t all = kZYLSysAllServices;
    work.SearchOneTenant("t1", true, &all, false);
  }
  {
    CannedAnswers work(result, loginPage, body);
    std::vector<ZYLSysTenantData> records(1);
    records[0].origin = 1;
    records[0].wanted = kZYLSysAllServices;
    records[0].tenantId = "t1";
    work.ExtractInitValues(&records, "https://apps.test", kZYLSysAllServices);
    std::vector<ZYLSysTenantData> none;
    work.ExtractInitValues(&none, "https://apps.test", kZYLSysAllServices);
    const int type = work.GetAuthenticationType("https://iam.test", "T1");
    Check(type >= 0 && type <= 2);
  }
  return 0;
}
