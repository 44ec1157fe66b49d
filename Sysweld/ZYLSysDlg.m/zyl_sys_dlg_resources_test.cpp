#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_resources.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_page_dump.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_sizing.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Sysweld/KX0HTTP.m/http_test_support.h"

namespace {

TEST(ZYLSysDlgResource, Addresses) {
  const struct {
    const char* uri;
    bool found;
  } cases[] = {
      {"res://ZYLSysDlg/104", true},
      {"res://ZYLSysDlg/104?Realm=R", true},
      {"res://ZYLSysDlg/104#top", true},
      {"RES://zylsysdlg/104", true},
      {"res://ZYLSysDlg/105", false},
      {"res://ZYLSysDlg/1040", false},
      {"res://ZYLSysDlg/104/", false},
      {"res://ZYLSysDlg/../104", false},
      {"res://Other/104", false},
      {"https://ZYLSysDlg/104", false},
      {"res://ZYLSysDlg/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string bytes = "old";
    std::string type = "old";
    EXPECT_EQ(c.found, ZYLSysDlgResource(c.uri, &bytes, &type)) << c.uri;
    if (c.found) {
      EXPECT_EQ(type, "text/html; charset=utf-8");
      EXPECT_NE(bytes.find("<title>Authentication</title>"), std::string::npos);
    } else {
      EXPECT_EQ(bytes, "old") << c.uri;
    }
  }
}

// The page as an independent browser shows it: the form of the panel's
// login page, and the realm line of its own query, set as text. The
// auto-size script measures its block (at least 400 px wide) in a frame
// narrower than that; the dump's script gives the elements' markup; the
// icon script finds a page's shortcut icon and base.
TEST(ZYLSysDlgResource, LoginPageInChromium) {
  http_testing::ScratchFolder folder;
  std::string bytes;
  std::string type;
  ASSERT_TRUE(ZYLSysDlgResource(kZYLSysDlgLoginPageUrl, &bytes, &type));
  const std::string page = folder.Write("page.html", bytes);
  const std::string measureScript = folder.Write("measure.js", kZYLSysDlgMeasureScript);
  const std::string markupScript = folder.Write("markup.js", kZYLSysDlgPageMarkupScript);
  const std::string linksScript = folder.Write("links.js", kZYLSysDlgIconLinksScript);
  std::string out = http_testing::Run("python3 " TEST_SOURCE_DIR "/Sysweld/ZYLSysDlg.m/login_page_check.py '" + page +
                                      "' '" + folder.Path() + "' '" + measureScript + "' '" + markupScript + "' '" +
                                      linksScript + "' 2>&1");
  const std::size_t measureAt = out.find("scripts ");
  const std::size_t linksAt = out.find("\nlinks-page scripts ");
  ASSERT_NE(measureAt, std::string::npos) << out;
  ASSERT_NE(linksAt, std::string::npos) << out;
  ZYLSysJSON document;
  ZYLSysJSONValue values;
  ASSERT_GE(document.Parse(values, std::string_view(out).substr(measureAt + 8, linksAt - measureAt - 8)), 0) << out;
  ZYLSysDlgPageMeasure measure;
  EXPECT_TRUE(ZYLSysDlgReadMeasure(values.GetArray().At(0).GetString(), &measure)) << out;
  EXPECT_GE(measure.scrollWidth, 400) << out;
  EXPECT_GE(measure.scrollHeight, 200) << out;
  // The markup as the page dump writes the host's JSON result.
  ZYLSysExchangeDump::ResetProcessState();
  setenv("ZYLSysDlgTraceFilePath", (folder.Path() + "/dump").c_str(), 1);
  const std::unique_ptr<ZYLSysDlgPageDump> dump = ZYLSysDlgPageDump::FromEnvironment();
  unsetenv("ZYLSysDlgTraceFilePath");
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(dump->WriteScriptResult(values.GetArray().At(1).GetString()), 0);
  std::string markup;
  for (const auto& entry : std::filesystem::directory_iterator(ZYLSysExchangeDump::ProcessFolder())) {
    std::ifstream in(entry.path(), std::ios::binary);
    markup.assign(std::istreambuf_iterator<char>(in), {});
  }
  ZYLSysExchangeDump::ResetProcessState();
  EXPECT_EQ(markup.rfind("<head>", 0), 0u) << markup.substr(0, 200);  // the html element's inner HTML first
  EXPECT_NE(markup.find("<title>Authentication</title>"), std::string::npos);
  EXPECT_GE(std::count(markup.begin(), markup.end() - 1, '<'), 40) << markup.substr(0, 200);
  std::string icon;
  std::string base;
  EXPECT_TRUE(ZYLSysDlgReadIconLinks(values.GetArray().At(2).GetString(), &icon, &base)) << out;
  EXPECT_EQ(icon, "");  // the login page has no icon
  // A page with icon links: the first whose rel is exactly "shortcut icon",
  // the first base with an address; its measured element of 150 px.
  ZYLSysJSON linksDocument;
  ZYLSysJSONValue linksValues;
  ASSERT_GE(linksDocument.Parse(linksValues, std::string_view(out).substr(linksAt + 20)), 0) << out;
  EXPECT_TRUE(ZYLSysDlgReadIconLinks(linksValues.GetArray().At(2).GetString(), &icon, &base)) << out;
  EXPECT_EQ(icon, "./f.ico");
  EXPECT_EQ(base, "https://b.example/x/");
  EXPECT_TRUE(ZYLSysDlgReadMeasure(linksValues.GetArray().At(0).GetString(), &measure)) << out;
  EXPECT_EQ(measure.scrollWidth, 150) << out;
  EXPECT_EQ(measure.scrollHeight, 120) << out;
  out.resize(measureAt);
  EXPECT_EQ(out,
            "title Authentication\n"
            "forms ['Authentication post div_login']\n"
            "input type=text name=username id=username size=50 autocomplete=on\n"
            "input type=password name=login_password id=login_password size=50 autocomplete=off\n"
            "input type=submit name=Login id=ButtonForDefaultLogin value=Login\n"
            "background linear-gradient(135deg, rgb(24, 37, 46), rgb(162, 182, 194))\n"
            "color rgb(255, 255, 255)\n"
            "query  title Authentication realm None children 0\n"
            "query ?Realm=R title Authentication realm 'Realm: R' children 0\n"
            "query ?Realm= title Authentication realm None children 0\n"
            "query ?a=1&Realm=Caf%C3%A9+Nord&b title Authentication realm 'Realm: Caf\\xe9 Nord' children 0\n"
            "query ?Realm=%3Cb%3Ex%3C%2Fb%3E title Authentication realm 'Realm: <b>x</b>' children 0\n"
            "query ?Realm=%E0%A4 title Authentication realm 'Realm: %E0%A4' children 0\n");
}

}  // namespace
