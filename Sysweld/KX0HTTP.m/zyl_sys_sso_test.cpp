// Single sign-on without a panel, against a Python stand-in of the CAS and
// identity service over HTTPS with a test CA (zyl_sys_sso_standin.py).
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso_test_support.h"
#include "platform/http_client_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

using sso_testing::kPassword;
using sso_testing::StandIn;

// Each row names a root, the result CheckIfCASValid must give and the user name it must leave. The
// noemail row expects a session-expired result together with the user "alice": a name without an
// email is not a valid session, yet the name is still handed back.
TEST(ZYLSysSso, CheckIfCASValidTable) {
  SKIP_WITHOUT_TEST_SEAMS();
  StandIn& standIn = StandIn::Get();
  struct Case {
    std::string root;
    ZYLSysResult result;
    const char* user;
  } cases[] = {
      {standIn.Base() + "/me", 0, "alice"},
      {standIn.Base() + "/me/", 0, "alice"},
      {standIn.Base() + "/noemail", kZYLSysSessionExpired, "alice"},
      {standIn.Base() + "/anon", kZYLSysSessionExpired, ""},
      {"https://127.0.0.1:1/x", kZYLSysSessionExpired, ""},
      {"", E_FAIL, ""},
  };
  for (const Case& c : cases) {
    // The outputs start as "old", so a row that expects an empty user also proves that a failing
    // call clears what the caller passed in.
    QALUnicodeString user("old"), email("old");
    std::string body = "old";
    EXPECT_EQ(CheckIfCASValid(QALUnicodeString::FromUTF8(c.root), &user, &email, &body, true), c.result) << c.root;
    EXPECT_EQ(user.ToStdString(), c.user) << c.root;
    // Email and body are checked on success alone; the table makes no promise about them for a
    // failed call.
    if (c.result == 0) {
      EXPECT_EQ(email.ToStdString(), "a@x.test");
      EXPECT_NE(body.find("\"username\""), std::string::npos);
    }
  }
  // Through the environment's root.
  setenv("VIZOZIZAVARA_DUZ_IZI", (standIn.Base() + "/me").c_str(), 1);
  QALUnicodeString user, email, answer;
  EXPECT_EQ(ZYLSysCASUrlCheck(&user, &email, &answer, 0), 0);
  EXPECT_EQ(user.ToStdString(), "alice");
  setenv("VIZOZIZAVARA_DUZ_IZI", "", 1);
  EXPECT_EQ(ZYLSysCASUrlCheck(&user, &email, &answer, 0), E_FAIL);
  unsetenv("VIZOZIZAVARA_DUZ_IZI");
  EXPECT_EQ(ZYLSysGetCASRootUrl(), "");
}

TEST(ZYLSysSso, FormLoginTable) {
  // The posts column tells how far a login got. The none row fails with 0 posts, so no credentials
  // were sent, while the done row succeeds with 0 posts because no form had to be submitted. A
  // wrong password still costs exactly one post: there is no retry.
  SKIP_WITHOUT_TEST_SEAMS();
  StandIn& standIn = StandIn::Get();
  struct Case {
    const char* path;
    const char* password;
    ZYLSysResult result;
    int posts;
  } cases[] = {
      {"/escaped/login", kPassword, 0, 1},
      {"/plain/login", kPassword, 0, 1},
      {"/field/login", kPassword, 0, 1},
      {"/plain/login", "wrong", E_ACCESSDENIED, 1},
      {"/none/login", kPassword, E_FAIL, 0},
      {"/done/login", kPassword, 0, 0},
      {"/plain/login?redirect_authn_status=true", kPassword, 0, 1},
      {"/plain/login?redirect_authn_status=true", "wrong", E_ACCESSDENIED, 1},
      {"/plain/acme/login", kPassword, E_ACCESSDENIED, 1},  // CASTGC_acme is not this process's cookie
  };
  for (const Case& c : cases) {
    standIn.Reset();
    const std::string url = standIn.Base() + c.path;
    EXPECT_EQ(ZYLSysCASFormLogin(url.c_str(), "alice", c.password, nullptr), c.result) << c.path;
    int posts = 0;
    for (const std::string& line : standIn.Lines()) {
      if (line.find("\"POST\"") == std::string::npos) continue;
      ++posts;
      // The password is one intact form field; no request line carries it.
      if (c.password == kPassword) {
        // The password p&x=1#é must arrive percent-encoded: & as %26, = as %3D, # as %23 and é as
        // its two UTF-8 bytes %C3%A9. The closing & in the expected text shows that the field ends
        // there and was not cut short or split.
        EXPECT_NE(line.find("password=p%26x%3D1%23%C3%A9&"), std::string::npos) << line;
      }
      // The ticket has to come back with every post, including those with a wrong password.
      EXPECT_NE(line.find("lt=LT-7-abc&_eventId=submit"), std::string::npos) << line;
    }
    EXPECT_EQ(posts, c.posts) << c.path;
  }
}

TEST(ZYLSysSso, FormLoginRefusesMissingArgumentsAndClearTextUrls) {
  StandIn& standIn = StandIn::Get();
  standIn.Reset();
  EXPECT_EQ(ZYLSysCASFormLogin(nullptr, "a", "b", nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysCASFormLogin("https://h.test/login", nullptr, "b", nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysCASFormLogin("https://h.test/login", "a", nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysCASFormLogin("http://cas.example.test/login", "a", "b", nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysCASFormLogin("http://127.0.0.1.example.test/login", "a", "b", nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysCASFormLogin("http://localhost@evil.test/login", "a", "b", nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysCASFormLogin("ftp://127.0.0.1/login", "a", "b", nullptr), E_INVALIDARG);
  EXPECT_TRUE(standIn.Lines().empty());
}

// A ticket may stand in JSON escaped inside a script string, in plain JSON or in a hidden input
// field. A value without its closing quote counts as not found rather than being returned cut off,
// and so does a field without a value.
TEST(ZYLSysSso, LoginTicketForms) {
  struct Case {
    const char* page;
    bool found;
    const char* ticket;
  } cases[] = {
      {R"(var s = "{\"lt\":\"LT-7-abc\",\"x\":1}";)", true, "LT-7-abc"},
      {R"({"lt":"LT-1"})", true, "LT-1"},
      {R"(<input name="lt" type="hidden" value="LT-2">)", true, "LT-2"},
      {R"({"lt":"LT-1)", false, ""},
      {R"(<input name="lt">)", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string ticket;
    EXPECT_EQ(ZYLSysFindLoginTicket(c.page, &ticket), c.found) << c.page;
    if (c.found) {
      EXPECT_EQ(ticket, c.ticket) << c.page;
    }
  }
}

// The cookie name of a cloud tenant, in a process of its own (it is fixed at
// its first use).
TEST(ZYLSysSsoChild, CookieName) {
  // In a normal run of the suite the variable is absent and the test skips itself; only the parent
  // test starts it with the variable set.
  if (std::getenv("SSO_COOKIE_CHILD") == nullptr) GTEST_SKIP() << "run by CookieNameTable";
  std::printf("@@ %s\n", ZYLSysGetCASCookieName().ToStdString().c_str());
}

// The newline in the last two expected names matters: "@@ CASTGC" alone would also match "@@
// CASTGC_acme". The first row shows the tenant Acme turned into lower case.
TEST(ZYLSysSso, CookieNameTable) {
  struct Case {
    const char* environment;
    const char* name;
  } cases[] = {
      {"LT_ONLINE_INSTANCE=Acme", "@@ CASTGC_acme"},
      {"LT_ONLINE_INSTANCE=Acme ZYL_AUTHCHECKMETHOD=4", "@@ CASTGC\n"},
      {"ZYL_AUTHCHECKMETHOD=x", "@@ CASTGC\n"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(http_testing::RunSelf(std::string("env -u ZYL_TENANT -u QMB_TVX_IN SSO_COOKIE_CHILD=1 ") +
                                        c.environment,
                                    "ZYLSysSsoChild.CookieName", &output),
              0);
    EXPECT_NE(output.find(c.name), std::string::npos) << c.environment << "\n" << output;
  }
}

TEST(ZYLSysSso, WriteTextFileNeverFollowsALink) {
  http_testing::ScratchFolder scratch;
  const std::string path = scratch.Path() + "/a.txt";
  // The first text is longer than the second on purpose: without truncation the file would read
  // "secondline, longer".
  EXPECT_EQ(ZYLSysWriteTextFile(path.c_str(), "first line, longer"), 0);
  EXPECT_EQ(ZYLSysWriteTextFile(path.c_str(), "second"), 0);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "second");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The link's target is read again at the end, since the error code alone would not prove that
  // the file behind the link stayed untouched.
  const std::string target = scratch.Write("target.txt", "keep");
  std::filesystem::create_symlink(target, scratch.Path() + "/link.txt");
  EXPECT_EQ(ZYLSysWriteTextFile((scratch.Path() + "/link.txt").c_str(), "x"), E_FAIL);
  EXPECT_EQ(ZYLSysWriteTextFile(nullptr, "x"), E_FAIL);
  std::ifstream kept(target);
  std::string keptText;
  std::getline(kept, keptText);
  EXPECT_EQ(keptText, "keep");
}

// The session dump: only with QMB_TVX_JSESSION_DIR (read once, so a child
// per case), files 0600, none in a folder others may write.
TEST(ZYLSysSsoChild, Dump) {
  if (std::getenv("SSO_DUMP_CHILD") == nullptr) GTEST_SKIP() << "run by SessionDumpTable";
  std::printf("@@ %d\n", ZYLSysLoginSessionDump("IDRENNA", "https://h.test/cas/"));
}

// The order of the rows matters. The last row looks again at the folder where the first row left
// one file, so a count of 1 there means that nothing was added without the variable.
TEST(ZYLSysSso, SessionDumpTable) {
  http_testing::ScratchFolder scratch;
  const std::string own = scratch.Path() + "/own";
  const std::string open = scratch.Path() + "/open";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(open);
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  // The mode is set explicitly because the umask would normally take the write right for others
  // away from a newly created folder.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  struct Case {
    std::string environment;
    std::string folder;
    int files;
  } cases[] = {
      {"QMB_TVX_JSESSION_DIR='" + own + "'", own, 1},
      {"QMB_TVX_JSESSION_DIR='" + open + "'", open, 0},
      {"-u QMB_TVX_JSESSION_DIR", own, 1},  // nothing more
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(http_testing::RunSelf("env " + c.environment + " SSO_DUMP_CHILD=1", "ZYLSysSsoChild.Dump", &output), 0);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(c.folder)) {
      ++files;
      EXPECT_NE(entry.path().filename().string().find("_0000_IDRENNA_URL.txt"), std::string::npos);
      EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(files, c.files) << c.environment << "\n" << output;
  }
}

}  // namespace
