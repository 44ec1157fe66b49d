// The look-up sent through the fake helper program to a local HTTPS stand-in
// of the media web service: Python's json reader parses our request, and the
// records come from its answer.
#include <gtest/gtest.h>

#include <regex>

#include "launcher/web/product_info.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

#ifdef FAKE_HELPER_BINARY
class ProductInfoService : public service_test::BoundServiceTest {
 protected:
  // The zone UTC0 fixes the mark at the end of the request id to +0000s, which the pattern in the
  // first test relies on.
  ProductInfoService() : BoundServiceTest("rid-svc", "qvsvc", "UTC0") {}
};

TEST_F(ProductInfoService, LookUpThroughTheHelperToTheService) {
  const std::string url = std::string("https://") + service_test::kMediaHost + "/webservices/jsonrpc/";
  std::vector<MediaInfo> media;
  // A type is given but no cluster, and levelType is empty, so the request must drop the first and
  // send the second as null.
  ASSERT_EQ(Operations::GetProductInfo(Request(), "R2024x", url, "linux_x64", "CODE",
                                       "20240131T120000Z", "GA", "", "oiid-1", "", "", {"ABC", "DEF"}, media),
            0);
  ASSERT_EQ(media.size(), 2u);
  // The size is 12 megabytes in bytes, and the file name has lost the "?token=1" that the link
  // keeps.
  EXPECT_EQ(media[0].ToString(),
            "MediaInfo [fileName=pkg_ABC.zip, downloadLink=https://dl.quorvane.com/media/pkg_ABC.zip?token=1, "
            "desc=ABC of R2024x, cafDownloadLink=https://caf.quorvane.com/ABC, hash=abcdef0123456789abcdef0123456789, "
            "hashAlgorithmLabel=1, codelevel=20240131T120000Z, size=12582912, isHF=false, isValid=true]");
  EXPECT_EQ(media[1].GetFileName(), "pkg_DEF.zip");

  const auto requests = Service().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The id changes with the clock, so only its form is checked; the group captures the rest for an
  // exact comparison.
  const std::regex shape(R"(/webservices/jsonrpc/ \{"id": "\d{4}_\d{2}_\d{2}-\d{6}\+0000s", (.*)\})");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(requests[0], match, shape)) << requests[0];
  EXPECT_EQ(match[1],
            R"("method": "MediaBorel::find", "params": {"os": "linux_x64", "release": "R2024x", )"
            R"("codeLevel": "20240131T120000Z", "codeType": "GA", "levelType": null, "processTrigrams": ["ABC", "DEF"]})");
}

// The host passes the domain rule, or the result would be 1. The 2 shows that the failure comes
// from the call itself, and the empty request list that the service was never handed the text.
TEST_F(ProductInfoService, AServiceWhoseCertificateIsForAnotherHostIsNotReached) {
  std::vector<MediaInfo> media;
  EXPECT_EQ(Operations::GetProductInfo(Request(), "R", "https://other.quorvane.com/ws", "",
                                       "", "", "", "", "oiid-1", "", "", {"ABC"}, media),
            2);
  EXPECT_TRUE(Service().Requests().empty());
}
#endif

}  // namespace
