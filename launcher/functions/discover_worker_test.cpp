/*
 * Runs the discovery worker against a registry store that lives for one test and compares its
 * answer as JSON text. The expected text is built from the registry's own records, so the filter
 * test checks which installations are chosen and in which order, not how a record is written. The
 * last test covers the written form by having a Python script parse the answer.
 */
#include "launcher/functions/discover_worker.h"

#include <gtest/gtest.h>

#include <memory>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/functions/installed_products_test_support.h"
#include "launcher/process/shared_data_test_support.h"

namespace {

// The fixture has the same name as the function under test, so the call in Discover needs its
// namespace in front.
class DiscoverAllInstall : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    Registry::ResetForTests();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the store goes first, then the registry is reset, and the base
    // fixture ends last.
    store_.reset();
    Registry::ResetForTests();
    core_testing::CoreTest::TearDown();
  }

  // The answer's content for params given as JSON text ("" for no params).
  std::string Discover(const std::string& params, int& code) {
    // Stays null when the text is empty, which is how a request without params reaches the worker.
    JSON::ValuePtr value;
    if (!params.empty()) {
      JSON::Driver driver;
      EXPECT_TRUE(driver.Parse(params)) << params;
      value = driver.GetRoot();
    }
    JSON::ValuePtr result;
    RosetteRequestInfo request("rid");
    request.protocolVersion = DaemonVersion(3, 1);
    code = FunctionalCore::DiscoverAllInstall(request, value, result);
    // `result` starts out null, so "none" shows that the worker set no answer; it cannot be
    // mistaken for the empty array "[]".
    return result ? result->ToString() : "none";
  }

  // The array of the records' own JSON forms.
  static std::string ArrayOf(const std::vector<std::string>& targets) {
    std::string text = "[";
    for (const auto& target : targets) {
      std::vector<CygnetInstall> found;
      // Only the install path is given as a filter, and it must select exactly one record.
      Registry::FindInstall(found, "", "", target, "");
      EXPECT_EQ(found.size(), 1u) << target;
      // A length above 1 means that a record already follows the bracket. Two records give "[x,
      // y]", and the separator has to match the array's own text form because the two are compared
      // as strings.
      if (text.size() > 1) text += ", ";
      text += found.empty() ? "" : found[0].ToJSON()->ToString();
    }
    return text + "]";
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
};

TEST_F(DiscoverAllInstall, NothingInstalledIsAnEmptyArray) {
  int code = -1;
  EXPECT_EQ(Discover("{}", code), "[]");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Discover("", code), "[]");
  EXPECT_EQ(code, 0);
}

TEST_F(DiscoverAllInstall, FiltersAloneAndTogether) {
  const launch_test::InstalledProducts products(root_ + "/products", *store_);
  const std::string a = products.A().target;
  const std::string b = products.B().target;
  struct Case {
    std::string params;
    std::vector<std::string> expected;
  };
  // Each case pairs the params with the targets expected, in order. Level is compared with regard
  // to case, as "r1" finds nothing, and a path must match whole: neither an added slash nor a
  // missing last character is accepted. Several filters must hold together, so R1 with Lite finds
  // nothing although each alone finds one product. In the last case the numeric level is ignored
  // while "Full" still narrows the answer to the first product.
  const Case cases[] = {
      {"", {a, b}},
      {"{}", {a, b}},
      {R"({"level": "R1"})", {a}},
      {R"({"level": "r1"})", {}},
      {R"({"instType": "Lite"})", {b}},
      {R"({"installPath": ")" + a + R"("})", {a}},
      {R"({"installPath": ")" + a + R"(/"})", {}},
      {R"({"installPath": ")" + b.substr(0, b.size() - 1) + R"("})", {}},
      {R"({"instID": ")" + products.B().id + R"("})", {b}},
      {R"({"level": "R1", "instType": "Full"})", {a}},
      {R"({"level": "R1", "instType": "Lite"})", {}},
      {R"({"level": "R2", "instType": "Lite", "installPath": ")" + b + R"(", "instID": ")" + products.B().id +
           R"("})",
       {b}},
      // A filter that is no String is no filter.
      {R"({"instID": )" + products.B().id + "}", {a, b}},
      {R"({"level": null, "instType": ["Full"], "installPath": true})", {a, b}},
      {R"({"level": 1, "instType": "Full"})", {a}},
  };
  for (const Case& c : cases) {
    int code = -1;
    EXPECT_EQ(Discover(c.params, code), ArrayOf(c.expected)) << c.params;
    EXPECT_EQ(code, 0) << c.params;
  }
}

// The answer as an independent reader sees it: one object per installation
// with the members of the installation record.
TEST_F(DiscoverAllInstall, AnswerIsTheRecordsForm) {
  const launch_test::InstalledProducts products(root_ + "/products", *store_);
  int code = -1;
  const std::string answer = Discover(R"({"instType": "Lite"})", code);
  const std::string file = root_ + "/answer.json";
  core_testing::WriteFile(file, answer);
  const std::string script =
      "import json,sys; a=json.load(open(sys.argv[1])); o=a[0]; "
      "print(len(a), o['id'], o['level'], o['installationType'], o['targetPath'], o['osds'], o['Trusted'], "
      "o['shortName'], list(o)[:4])";
  // Python's print puts one blank between the items and a line feed at the end. The list of the
  // first four keys also pins the order in which the record writes its members.
  EXPECT_EQ(shared_data_test::Output("python3 -c " + shared_data_test::Quote(script) + " " + shared_data_test::Quote(file)),
            "1 " + products.B().id + " R2 Lite " + products.B().target + " linux_x64 True instB ['id', 'cntId', "
            "'level', 'GAlevel']\n");
}

}  // namespace
