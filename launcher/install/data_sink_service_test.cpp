// The monitoring client talking through the fake helper program to a local
// HTTPS stand-in of the monitoring service, which reads our requests with
// Python's json reader.
#include <gtest/gtest.h>

#include <regex>

#include "launcher/install/data_sink.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

#ifdef FAKE_HELPER_BINARY
// The base class gets three texts; the last is a POSIX time zone rule: one hour ahead of UTC, two
// from the last Sunday of March to the last Sunday of October. The expected offsets below depend
// on it.
class DataSinkService : public service_test::BoundServiceTest {
 protected:
  DataSinkService() : BoundServiceTest("rid-dss", "qvdss", "CET-1CEST,M3.5.0,M10.5.0/3") {}
};

TEST_F(DataSinkService, TransactionAndRecordsReachTheService) {
  DataSink sink(Request(),
                std::string("https://") + service_test::kMonitorHost + "/monitoring/jsonrpc", 0, "");
  ASSERT_TRUE(sink.Open());
  EXPECT_EQ(sink.GetToken(), "txn-0001");
  EXPECT_TRUE(sink.Log("daemon-media_to_download_name", "pkg_A.zip"));
  // 2024-07-01 12:00:00 UTC is summer time in the pinned zone.
  EXPECT_TRUE(sink.LogDatetime("daemon-media_download_start_time", 1719835200));
  EXPECT_TRUE(sink.Log("daemon-installer_end_status", 0));
  EXPECT_TRUE(sink.Push());

  const auto requests = Service().Requests();
  // Open sends the create call, and the three Log calls only collect records, which Push sends
  // together in one logRecords call.
  ASSERT_EQ(requests.size(), 2u);
  // The id carries the time of the test run, so both offsets of the zone must match: +0100s in
  // winter, +0200d in summer. The match also takes in the path and the opening brace, so the texts
  // compared below start at "method".
  const std::regex id(R"(^/monitoring/jsonrpc \{"id": "\d{4}_\d{2}_\d{2}-\d{6}\+0[12]00[sd]", )");
  for (const auto& request : requests) EXPECT_TRUE(std::regex_search(request, id)) << request;
  EXPECT_EQ(std::regex_replace(requests[0], id, ""), R"("method": "InstallationMonitoringV1::create", "params": null})");
  EXPECT_EQ(std::regex_replace(requests[1], id, ""),
            R"("method": "InstallationMonitoringV1::logRecords", "params": {"installation": "txn-0001", "records": [)"
            R"({"key": "daemon-media_to_download_name", "type": "string", "value": "pkg_A.zip"}, )"
            R"({"key": "daemon-media_download_start_time", "type": "datetime", "value": "2024-07-01T14:00:00+0200d"}, )"
            R"({"key": "daemon-installer_end_status", "type": "integer", "value": 0}]}})");
}
#endif

}  // namespace
