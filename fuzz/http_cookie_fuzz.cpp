// Arbitrary Set-Cookie lines and URLs through the cookie store, and arbitrary
// bytes through the private cookie cache's reader. The input's first three
// lines are the URL a cookie came from, its Set-Cookie line and the URL of a
// later request; the whole input is also read as a cache file. Checks what the
// store promises: a cookie is only ever sent to a host that its domain
// domain-matches (the host itself, or a sub-domain when the cookie is not
// host-only), and the cache reader keeps the store within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_private_cookie_cache.h"
#include "platform/temp_dir.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The cache lives in a private scratch folder of this run, never in the
// user's own one.
void UseScratchCache() {
  static std::string folder;
  static const bool ready = [] {
    if (platform::MakePrivateTemporaryFolder("cookie-fuzz-", folder)) std::abort();
    setenv("QMB_TVX_TMP", folder.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(folder); });
    unsetenv("ZYLCommunicationHub");
    return true;
  }();
  (void)ready;
}

// The next line, cut at a NUL byte: the store's calls take C strings, so
// the checks must look at the same bytes the store is given.
std::string_view NextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line.substr(0, line.find('\0'));
}

bool DomainMatches(const std::string& host, const std::string& domain, bool hostOnly) {
  if (host == domain) return true;
  if (hostOnly || domain.empty() || host.size() <= domain.size()) return false;
  return host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

void SetAndGet(std::string_view input) {
  std::string_view rest = input;
  const std::string from(NextLine(rest));
  // One line ("\r\n" would separate several), in the form the store
  // files: "Set-Cookie: " before a bare line.
  std::string line;
  for (const char c : NextLine(rest)) {
    if (c != '\r') line += c;
  }
  const std::string to(NextLine(rest));
  QALSysCookieMaster::ResetForTest();
  std::string filed = line;
  if (filed.rfind("Cookie: ", 0) == 0) {
    filed.insert(0, "Set-");
  } else if (filed.find("Cookie: ") == std::string::npos) {
    filed.insert(0, "Set-Cookie: ");
  }
  const QALHttpCookie cookie(from, filed);
  // Filed as a driver files an answer's line, without the cache.
  (void)QALSysSetCookie(from.c_str(), line.c_str(), kQALSysCookieFromDriver | kQALSysCookieNoCache);
  Require(QALSysCookieMaster::Count() <= 1);
  std::string text;
  const ZYLSysResult found = QALSysGetCookieLocal(to.c_str(), nullptr, &text, kQALSysCookieRequestForm |
                                                                                  kQALSysCookieNoImport);
  if (found != S_OK || text.empty()) return;
  // Something was sent: it is this cookie, and the request's host (the
  // domain a host-only cookie of that URL gets) domain-matches it.
  Require(cookie.valid != 0 && cookie.domainAccepted && !cookie.name.empty());
  const QALHttpCookie probe(to, "probe=1");
  Require(DomainMatches(probe.domain, cookie.domain, cookie.hostOnly));
  Require(text.find(cookie.name) != std::string::npos);
}

void ReadAsCache(std::string_view input) {
  QALSysCookieMaster::ResetForTest();
  ZYLSysPrivateCookieCache* cache = ZYLSysPrivateCookieCache::Open(nullptr);
  if (cache == nullptr) return;
  {
    const std::string path = ZYLSysPrivateCookieCache::FilePath();
    std::filesystem::remove(path);
    std::ofstream out(path, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  std::filesystem::permissions(ZYLSysPrivateCookieCache::FilePath(), std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_write);
  (void)cache->Load();
  ZYLSysPrivateCookieCache::Destroy(&cache);
  Require(QALSysCookieMaster::Count() <= kQALSysCookiesInAll);
  std::filesystem::remove(ZYLSysPrivateCookieCache::FilePath());
  QALSysCookieMaster::ResetForTest();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  UseScratchCache();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  SetAndGet(input);
  ReadAsCache(input);
  return 0;
}
