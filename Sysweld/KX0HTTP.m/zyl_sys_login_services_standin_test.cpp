// The stand-ins of the login panel's services and of the cookie store's
// driver entry points: no web view, no cookie; the IAM header test
// asks the driver's response headers.
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"

#include <gtest/gtest.h>

#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"

namespace {

TEST(ZYLSysLoginServicesStandIn, NoWebView) {
  EXPECT_FALSE(IsWebview2EnvAvailable());
  EXPECT_FALSE(QALSysUseWebView2());
  QALUnicodeString url("https://h.test/"), scratch;
  EXPECT_EQ(FuncGetCookiesWebView2(url, scratch), E_FAIL);
  EXPECT_EQ(FuncSetCookiesWebView2(url, QALUnicodeString("Set-Cookie: a=1")), E_FAIL);
  EXPECT_EQ(FuncDeleteAllCookieWebview2(), E_FAIL);
}

TEST(ZYLSysLoginServicesStandIn, IamVersionHeaderIsOneHeaderQuery) {
  http_testing::DriverHolder driver(http_testing::ScriptedDriver::Create());
  EXPECT_FALSE(ZYLSysHasIAMVersionHeader(nullptr));
  EXPECT_FALSE(ZYLSysHasIAMVersionHeader(driver.get()));  // no response yet
  driver->SetResponseHeaders("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_FALSE(ZYLSysHasIAMVersionHeader(driver.get()));
  driver->SetResponseHeaders("HTTP/1.1 200 OK\r\nX-VQ-IAM-VERSION: 3.2\r\n\r\n");
  const int before = driver->headerQueries;
  EXPECT_TRUE(ZYLSysHasIAMVersionHeader(driver.get()));
  EXPECT_EQ(driver->headerQueries, before + 1);
}

}  // namespace
