/*
 * Checks the start URL comparison on a table of address pairs, covering HTTP and HTTPS addresses,
 * ones that do not parse, other schemes, and addresses without "://".
 */
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_url.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
  const char* a;
  const char* b;
  bool same;
};

TEST(ZYLSysDlgSameUrl, Table) {
  // A port is dropped only when it is the default of its own scheme: 443 vanishes under https but
  // counts under http, and 80 the other way round. Blanks and line ends around an address are
  // trimmed before comparing.
  const UrlCase cases[] = {
      {"https://h:443/x", "https://H/x", true},
      {"https://H/x", "https://h:443/x", true},
      {"http://h:80/x", "HTTP://h/x", true},
      {"HTTPS://Host.Example:443/x?a=B", "https://host.example/x?a=B", true},
      {"https://h/", "https://h", true},
      {"  https://h/x\r\n", "https://h/x", true},
      // The old "remove every :80 and :443" made these equal.
      {"http://h:8080/x", "http://h80/x", false},
      {"https://h:4430/x", "https://h0/x", false},
      {"http://h:443/x", "http://h/x", false},
      {"https://h:80/x", "https://h/x", false},
      {"http://h/x", "https://h/x", false},
      // Path, query and fragment keep their case.
      {"https://h/X", "https://h/x", false},
      {"https://h/x?a=1", "https://h/x?a=2", false},
      {"https://h/x#a", "https://h/x", false},
      {"https://u:p@h/x", "https://h/x", false},
      // Not parsable: only the same text.
      {"https://h:99999/x", "https://h:99999/x", true},
      {"https://h:99999/x", "https://h/x", false},
      {"https://h:abc/x", "https://h/x", false},
      // Other schemes.
      {"res://ZYLSysDlg/104", "RES://zylsysdlg/104", true},
      {"res://ZYLSysDlg/104?Realm=R", "res://ZYLSysDlg/104", false},
      {"file:///tmp/a.html", "FILE:///tmp/a.html", true},
      {"file:///tmp/A.html", "file:///tmp/a.html", false},
      {"about:blank", "About:Blank", true},
      {"about:blank", "https://h/", false},
      {"", "", true},
      {"", "https://h/", false},
  };
  for (const UrlCase& c : cases) {
    // Each pair is compared in both orders, since the answer must not depend on which address is
    // the start URL.
    EXPECT_EQ(c.same, ZYLSysDlgSameUrl(c.a, c.b)) << c.a << " vs " << c.b;
    EXPECT_EQ(c.same, ZYLSysDlgSameUrl(c.b, c.a)) << c.b << " vs " << c.a;
  }
}

}  // namespace
