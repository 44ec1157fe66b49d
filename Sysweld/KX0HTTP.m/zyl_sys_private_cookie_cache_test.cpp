#include "Sysweld/KX0HTTP.m/zyl_sys_private_cookie_cache.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie_test_support.h"
#include "platform/free_port_test_support.h"

namespace {

using cookie_testing::ChildAction;
using cookie_testing::RunChild;
using Cache = cookie_testing::CookieStoreTest;

constexpr const char* kNextYear = "; Expires=Wed, 09 Jun 2100 10:18:14 GMT";
// Too short to be read: a persistent cookie without expiry.
constexpr std::string_view kShortExpires = "; Expires=Wed, 09 Jun 21";
constexpr const char* kChildTest = "ZYLSysPrivateCookieCacheChild.Acts";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The entries of the file: pairs of url and text lines, each ending "\r\n";
// -1 when the file holds anything else (a half entry).
int WholeEntries(const std::string& content) {
  int entries = 0;
  std::size_t at = 0;
  while (at < content.size()) {
    const std::size_t urlEnd = content.find("\r\n", at);
    if (urlEnd == std::string::npos || content.compare(at, 8, "https://") != 0) return -1;
    const std::size_t textEnd = content.find("\r\n", urlEnd + 2);
    if (textEnd == std::string::npos || content.compare(urlEnd + 2, 12, "Set-Cookie: ") != 0) return -1;
    const std::string text = content.substr(urlEnd + 2, textEnd - urlEnd - 2);
    const bool expires = text.find(kNextYear) != std::string::npos ||
                         (text.size() >= kShortExpires.size() &&
                          text.compare(text.size() - kShortExpires.size(), kShortExpires.size(), kShortExpires) == 0);
    if (text.find('\n') != std::string::npos || !expires) return -1;
    ++entries;
    at = textEnd + 2;
  }
  return entries;
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// What a second process does: "get <url>" writes the request's Cookie line to
// QAL_COOKIE_OUT; "append <name prefix> <count> <ready file> <go file>" loads
// the cache, says it is ready, waits for the go and sets the persistent
// cookies; "load" loads the cache only.
TEST(ZYLSysPrivateCookieCacheChild, Acts) {
  const std::string action = ChildAction();
  if (action.empty()) GTEST_SKIP() << "run by the cache tests in a second process";
  std::istringstream words(action);
  std::string verb;
  words >> verb;
  if (verb == "get") {
    std::string url;
    words >> url;
    std::string text;
    QALSysGetCookie(url.c_str(), nullptr, &text, kQALSysCookieRequestForm);
    std::ofstream(std::getenv("QAL_COOKIE_OUT"), std::ios::binary) << text;
  } else if (verb == "append") {
    std::string prefix;
    int count = 0;
    std::string ready;
    std::string go;
    words >> prefix >> count >> ready >> go;
    QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
    std::ofstream(ready) << "ready";
    for (int i = 0; i < 3000 && !std::filesystem::exists(go); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < count; ++i) {
      const std::string line = "c" + std::to_string(i) + "=" + prefix + kNextYear;
      const std::string url = "https://h" + std::to_string(i % 20) + ".test/";
      ASSERT_EQ(QALSysSetCookie(url.c_str(), line.c_str(), 2), S_OK);
    }
  } else if (verb == "load") {
    QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
  }
}

TEST_F(Cache, PersistentCookiesReachTheNextProcess) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  ASSERT_EQ(QALSysSetCookie("https://h.test/", (std::string("a=1") + kNextYear).c_str(), 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "session=2", 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "aged=3; Max-Age=3600", 2), S_OK);
  const std::string content = ReadFile(file);
  EXPECT_EQ(content.find("session"), std::string::npos);
  EXPECT_EQ(content.find("Max-Age"), std::string::npos);  // written with its end as Expires
  EXPECT_EQ(content.rfind("https://h.test:443/\r\nSet-Cookie: a=1", 0), 0u) << content;
  EXPECT_EQ(Mode(ZYLSysPrivateCookieCache::FolderPath()), 0700);
  EXPECT_EQ(Mode(file), 0600);
  EXPECT_EQ(http_testing::Run("stat -c %a '" + ZYLSysPrivateCookieCache::FolderPath() + "' '" + file + "'"),
            "700\n600\n");

  const std::string out = ZYLSysPrivateCookieCache::FolderPath() + "/out";
  ASSERT_EQ(RunChild(kChildTest, "get https://h.test/x", "QAL_COOKIE_OUT='" + out + "'"), 0);
  EXPECT_EQ(ReadFile(out), "Cookie: a=1; aged=3\r\n");
}

// A cookie without Path keeps the default path of the request that set it
// in the next process (the url line is read back as that request).
TEST_F(Cache, TheDefaultPathSurvivesTheFile) {
  ASSERT_EQ(QALSysSetCookie("https://h.test/a/b/page", (std::string("q=2") + kNextYear).c_str(), 2), S_OK);
  const std::string out = ZYLSysPrivateCookieCache::FolderPath() + "/out";
  for (const char* url : {"https://h.test/a/b/x", "https://h.test/a/x"}) {
    ASSERT_EQ(RunChild(kChildTest, std::string("get ") + url, "QAL_COOKIE_OUT='" + out + "'"), 0);
    EXPECT_EQ(ReadFile(out), Get(url)) << url;
  }
  EXPECT_EQ(Get("https://h.test/a/x"), "");
}

TEST_F(Cache, ANewProcessCompactsAndDropsTheDead) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  const std::string line = std::string("a=1") + kNextYear;
  ASSERT_EQ(QALSysSetCookie("https://h.test/", line.c_str(), 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", line.c_str(), 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", (std::string("b=1") + kNextYear).c_str(), 2), S_OK);
  // An Expires text too short to read: no expiry, yet persistent; it
  // survives every compaction.
  ASSERT_EQ(QALSysSetCookie("https://h.test/", (std::string("short=1") + std::string(kShortExpires)).c_str(), 2), S_OK);
  EXPECT_EQ(WholeEntries(ReadFile(file)), 4);
  ASSERT_EQ(RunChild(kChildTest, "load"), 0);
  EXPECT_EQ(WholeEntries(ReadFile(file)), 3);
  ASSERT_EQ(RunChild(kChildTest, "load"), 0);
  EXPECT_EQ(WholeEntries(ReadFile(file)), 3);
  EXPECT_NE(ReadFile(file).find("Set-Cookie: short=1" + std::string(kShortExpires) + "\r\n"), std::string::npos);
  // An expired cookie rewrites the file at once, without it.
  ASSERT_EQ(QALSysSetCookie("https://h.test/", "a=; Max-Age=0", 2), S_OK);
  EXPECT_EQ(ReadFile(file).find("a=1"), std::string::npos);
  EXPECT_EQ(WholeEntries(ReadFile(file)), 2);
}

// A process whose hub is on keeps no cookies: it neither compacts the file
// (two entries of one cookie stay) nor appends to it.
TEST_F(Cache, WithTheHubOnTheFileIsLeftAlone) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  const std::string folder = ZYLSysPrivateCookieCache::FolderPath();
  const std::string line = std::string("a=1") + kNextYear;
  ASSERT_EQ(QALSysSetCookie("https://h.test/", line.c_str(), 2), S_OK);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", line.c_str(), 2), S_OK);
  const std::string before = ReadFile(file);
  ASSERT_EQ(WholeEntries(before), 2);
  std::ofstream(folder + "/go") << "go";
  const std::string hubPort = std::to_string(platform::testing::FreeLoopbackPort());
  ASSERT_EQ(RunChild(kChildTest, "append r 5 " + folder + "/ready " + folder + "/go",
                     "ZYLCommunicationHub=" + hubPort),
            0);
  EXPECT_EQ(ReadFile(file), before);
}

TEST_F(Cache, LoadingIsBounded) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  std::filesystem::create_directories(ZYLSysPrivateCookieCache::FolderPath());
  const std::string entry = std::string("https://h.test:443/\r\nSet-Cookie: ok=1") + kNextYear + "\r\n";
  std::string content = entry;
  content += "https://h.test:443/\nSet-Cookie: long=" + std::string(9000, 'x') + kNextYear + "\n";  // dropped
  content += "https://h.test:443/\nSet-Cookie: lf=1" + std::string(kNextYear) + "\n";  // LF only: taken
  content += "\r\nhttps://h.test:443/\r\nSet-Cookie: after=1\r\n";                     // after the end
  {
    std::ofstream(file, std::ios::binary) << content;
  }
  ::chmod(file.c_str(), 0600);
  QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
  EXPECT_EQ(Get("https://h.test/"), "Cookie: ok=1; lf=1\r\n");
  EXPECT_EQ(WholeEntries(ReadFile(file)), 2);

  // A file above 4 MiB: the first load's compaction reads all of it, in
  // pieces, and keeps what the store's bounds let live (the session cookies
  // in it are not written back).
  QALSysCookieMaster::ResetForTest();
  std::string big = entry;
  const std::string dropped = "https://h.test:443/\r\nSet-Cookie: z=" + std::string(8100, 'z') + "\r\n";
  while (big.size() < kZYLSysPrivateCookieCacheMaxRead) big += dropped;
  big += "https://h.test:443/\r\nSet-Cookie: f=1" + std::string(kNextYear) + "\r\n";
  {
    std::ofstream(file, std::ios::binary) << big;
  }
  QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
  EXPECT_EQ(Get("https://h.test/"), "Cookie: ok=1; f=1\r\n");
  EXPECT_EQ(WholeEntries(ReadFile(file)), 2);
}

// A file that grew past the read cap (written by an older version, or while
// no process compacted it): a plain load (the login panel's reload) reads
// its newest part, as later entries win; the first load of a process
// compacts it whole, so an entry in the part a load would not read is kept
// as long as the store's bounds keep it.
TEST_F(Cache, AFileBeyondTheReadCapLosesNoEntry) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  std::filesystem::create_directories(ZYLSysPrivateCookieCache::FolderPath());
  QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);  // done, from no file: the plain load comes first
  std::string big = "https://login.test:443/\r\nSet-Cookie: login=1" + std::string(kNextYear) + "\r\n";
  for (int i = 0; big.size() < kZYLSysPrivateCookieCacheMaxRead + (1 << 20); ++i) {
    big += "https://flood.test:443/\r\nSet-Cookie: f" + std::to_string(i) + "=" + std::string(1000, 'v') + kNextYear +
           "\r\n";
  }
  big += "https://late.test:443/\r\nSet-Cookie: late=1" + std::string(kNextYear) + "\r\n";
  {
    std::ofstream(file, std::ios::binary) << big;
  }
  ::chmod(file.c_str(), 0600);
  {
    ZYLSysPrivateCookieCache* cache = ZYLSysPrivateCookieCache::Open(nullptr);
    ASSERT_NE(cache, nullptr);
    ZYLSysPrivateCookieCache::Reload(&cache, nullptr, 0);
    ZYLSysPrivateCookieCache::Destroy(&cache);
    EXPECT_EQ(Get("https://late.test/"), "Cookie: late=1\r\n");
    EXPECT_EQ(Get("https://login.test/"), "");  // in the part not read
    EXPECT_EQ(ReadFile(file), big);             // and the file left alone
  }
  QALSysCookieMaster::ResetForTest();
  QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
  EXPECT_EQ(Get("https://login.test/"), "Cookie: login=1\r\n");
  EXPECT_EQ(Get("https://late.test/"), "Cookie: late=1\r\n");
  EXPECT_EQ(WholeEntries(ReadFile(file)), static_cast<int>(2 + kQALSysCookiesPerDomain));
}

// A site that floods the store: the answers' cookies the store's bound
// evicts at once never reach the file, and the file stays within its bound
// while another site's persistent cookie, set after the flood, survives the
// next start.
TEST_F(Cache, AFloodOfCookiesKeepsTheFileBoundedAndOtherSitesCookies) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  const std::string value(300, 'v');
  for (int answer = 0; answer < 3; ++answer) {
    const QALSysCookieCacheBatch batch;  // as a driver files an answer's Set-Cookie lines
    for (int i = 0; i < 4500; ++i) {
      const std::string line = "f" + std::to_string(i) + "=" + value + kNextYear;
      ASSERT_EQ(QALSysSetCookie("https://flood.test/", line.c_str(), 2), S_OK);
    }
  }
  EXPECT_EQ(WholeEntries(ReadFile(file)), static_cast<int>(3 * kQALSysCookiesPerDomain));
  ASSERT_EQ(QALSysSetCookie("https://login.test/", (std::string("login=1") + kNextYear).c_str(), 2), S_OK);
  // The login window's exchange files a page's cookies one by one: 3 000 of
  // them, of a size that made a 3.8 MB file.
  const std::string big(1200, 'w');
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "w" + std::to_string(i) + "=" + big + kNextYear;
    ASSERT_EQ(QALSysSetCookie("https://page.test/", line.c_str(), 6), S_OK);
  }
  const std::uintmax_t size = std::filesystem::file_size(file);
  EXPECT_LE(size, kZYLSysPrivateCookieCacheMaxRead / 2 + kQALSysCookiesPerDomain * 1400) << size;
  ASSERT_GT(WholeEntries(ReadFile(file)), 0);
  // The next start.
  ASSERT_EQ(RunChild(kChildTest, "load"), 0);
  const std::string out = ZYLSysPrivateCookieCache::FolderPath() + "/out";
  ASSERT_EQ(RunChild(kChildTest, "get https://login.test/", "QAL_COOKIE_OUT='" + out + "'"), 0);
  EXPECT_EQ(ReadFile(out), "Cookie: login=1\r\n");
  EXPECT_EQ(WholeEntries(ReadFile(file)), static_cast<int>(1 + 2 * kQALSysCookiesPerDomain));
}

// Torn entries (a writer that died after a url line, a text line left
// without its url) cost only themselves: the load finds its place again on
// the next url line, keeps every whole entry, and the first load's
// compaction writes them all back.
TEST_F(Cache, TornEntriesCostOnlyThemselves) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  std::filesystem::create_directories(ZYLSysPrivateCookieCache::FolderPath());
  const auto entry = [](const std::string& name) {
    return "https://h.test:443/\r\nSet-Cookie: " + name + "=1" + kNextYear + "\r\n";
  };
  std::string content = entry("a");
  content += "https://h.test:443/\r\n";                               // cut after its url line
  content += entry("b") + entry("c");
  content += "Set-Cookie: orphan=1" + std::string(kNextYear) + "\r\n";  // a text without its url
  content += entry("d");
  content += "https://other.test:443/\r\n";                           // cut again
  content += "https://h.test:443/\r\n";
  content += entry("e");
  content += "https://h.test:443/\r\nSet-Cookie: torn=1; Exp";        // a last line without its end
  {
    std::ofstream(file, std::ios::binary) << content;
  }
  ::chmod(file.c_str(), 0600);
  QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
  EXPECT_EQ(Get("https://h.test/"), "Cookie: a=1; b=1; c=1; d=1; e=1\r\n");
  const std::string compacted = ReadFile(file);
  EXPECT_EQ(WholeEntries(compacted), 5) << compacted;
  // The compacted file reads back the same in the next process.
  const std::string out = ZYLSysPrivateCookieCache::FolderPath() + "/out";
  ASSERT_EQ(RunChild(kChildTest, "get https://h.test/", "QAL_COOKIE_OUT='" + out + "'"), 0);
  EXPECT_EQ(ReadFile(out), "Cookie: a=1; b=1; c=1; d=1; e=1\r\n");
}

// A crash or a power loss tears the last entry inside its Set-Cookie line
// (the line has no end): an entry another process appends afterwards is not
// glued to the torn line but stands on a line of its own, so the next
// process loads it (and the torn entry, which no load ever takes, is gone).
TEST_F(Cache, AnEntryAppendedAfterATornLineIsLoaded) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  // This process has loaded the cache already: its next set only appends.
  QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
  std::filesystem::create_directories(ZYLSysPrivateCookieCache::FolderPath());
  const std::string whole = "https://h.test:443/\r\nSet-Cookie: first=1" + std::string(kNextYear) + "\r\n";
  for (const std::string torn : {"https://h.test:443/\r\nSet-Cookie: torn=1; Exp", "https://h.test:443/\r",
                                 "https://h.te"}) {
    SCOPED_TRACE(torn);
    {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << whole << torn;
    }
    ::chmod(file.c_str(), 0600);
    ASSERT_EQ(QALSysSetCookie("https://h.test/", (std::string("late=1") + kNextYear).c_str(), 2), S_OK);
    // The torn line is gone (a url line it leaves is dropped by the reader
    // as that of an entry cut after it), the new entry stands on its own.
    const std::string content = ReadFile(file);
    const std::string late = "\nhttps://h.test:443/\r\nSet-Cookie: late=1" + std::string(kNextYear) + "\r\n";
    EXPECT_EQ(content.find("torn"), std::string::npos) << content;
    EXPECT_EQ(content.rfind(whole, 0), 0u) << content;
    ASSERT_GE(content.size(), late.size());
    EXPECT_EQ(content.substr(content.size() - late.size()), late) << content;
    const std::string out = ZYLSysPrivateCookieCache::FolderPath() + "/out";
    ASSERT_EQ(RunChild(kChildTest, "get https://h.test/", "QAL_COOKIE_OUT='" + out + "'"), 0);
    EXPECT_EQ(ReadFile(out), "Cookie: first=1; late=1\r\n");
  }
}

// A full disk tears an append: what could not be written whole is taken
// back, so the file keeps whole entries only and the entry appended once
// there is room again is not glued to a torn line (which would lose it at
// the next load). The cache folder is a file system of 64 KiB here,
// filled up to the byte mid-append, then freed.
TEST_F(Cache, AnAppendTornByAFullDiskIsTakenBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string folder = ZYLSysPrivateCookieCache::FolderPath();
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << errno;
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  ASSERT_EQ(QALSysSetCookie("https://h.test/", (std::string("first=1") + kNextYear).c_str(), 2), S_OK);
  // Every page of the file system taken but the cache file's own: its
  // appends fill that page's rest, then find no room.
  const std::string filler = folder + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string page(4096, 'f');
    while (out.write(page.data(), static_cast<std::streamsize>(page.size())) && out.flush()) {
    }
  }
  int set = 0;
  std::size_t before = std::filesystem::file_size(file);
  for (; set < 200; ++set) {
    const std::string line = "c" + std::to_string(set) + "=" + std::string(40, 'v') + kNextYear;
    ASSERT_EQ(QALSysSetCookie("https://h.test/", line.c_str(), 2), S_OK);
    const std::size_t now = std::filesystem::file_size(file);
    if (now == before) break;  // this one found no room
    before = now;
  }
  ASSERT_LT(set, 200) << "the file system never filled up";
  EXPECT_GE(WholeEntries(ReadFile(file)), set + 1) << ReadFile(file);
  std::filesystem::remove(filler);
  ASSERT_EQ(QALSysSetCookie("https://h.test/", (std::string("late=1") + kNextYear).c_str(), 2), S_OK);
  const std::string content = ReadFile(file);
  EXPECT_EQ(WholeEntries(content), set + 2) << content;
  // The next process loads the entries written whole and the late one.
  const std::string out = "/tmp/" + std::to_string(::getpid()) + "-torn-out";
  ASSERT_EQ(RunChild(kChildTest, "get https://h.test/", "QAL_COOKIE_OUT='" + out + "'"), 0);
  const std::string loaded = ReadFile(out);
  std::filesystem::remove(out);
  EXPECT_NE(loaded.find("first=1"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("late=1"), std::string::npos) << loaded;
}

TEST_F(Cache, LinksAreRefused) {
  const std::string folder = ZYLSysPrivateCookieCache::FolderPath();
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  http_testing::ScratchFolder elsewhere;
  const std::string target = elsewhere.Write("target", "");
  QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
  // A link in place of the file (the load made the file).
  std::filesystem::remove(file);
  std::filesystem::create_symlink(target, file);
  EXPECT_EQ(QALSysSetCookie("https://h.test/", (std::string("a=1") + kNextYear).c_str(), 2), S_OK);
  EXPECT_EQ(QALSysSetCookie("https://h.test/", "a=; Max-Age=0", 2), S_OK);
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  std::filesystem::remove(file);
  // A link in place of the folder.
  const std::string moved = folder + ".moved";
  std::filesystem::rename(folder, moved);
  std::filesystem::create_symlink(elsewhere.Path(), folder);
  EXPECT_EQ(QALSysSetCookie("https://h.test/", (std::string("b=1") + kNextYear).c_str(), 2), S_OK);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() + "/" + kZYLSysPrivateCookieCacheName));
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  // A file that others may read is not used either.
  {
    std::ofstream(file) << "";
  }
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(QALSysSetCookie("https://h.test/", (std::string("c=1") + kNextYear).c_str(), 2), S_OK);
  EXPECT_EQ(ReadFile(file), "");
}

TEST_F(Cache, TwoProcessesAppendWholeEntries) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  const std::string folder = ZYLSysPrivateCookieCache::FolderPath();
  const std::string go = folder + "/go";
  std::vector<std::future<int>> children;
  for (const char* name : {"p", "q"}) {
    const std::string action =
        std::string("append ") + name + " 500 " + folder + "/ready-" + name + " " + go;
    children.push_back(std::async(std::launch::async, [action] { return RunChild(kChildTest, action); }));
  }
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(folder + "/ready-p") && std::filesystem::exists(folder + "/ready-q")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(go) << "go";
  for (std::future<int>& child : children) EXPECT_EQ(child.get(), 0);
  EXPECT_EQ(WholeEntries(ReadFile(file)), 1000);
  // Both set the same 500 cookies: a new process keeps one entry each.
  ASSERT_EQ(RunChild(kChildTest, "load"), 0);
  EXPECT_EQ(WholeEntries(ReadFile(file)), 500);
}

// The names of the cookies the file holds (each entry's "Set-Cookie: name").
std::set<std::string> NamesInFile(const std::string& content) {
  std::set<std::string> names;
  static const std::string kPrefix = "\nSet-Cookie: ";
  for (std::size_t at = content.find(kPrefix); at != std::string::npos; at = content.find(kPrefix, at + 1)) {
    const std::size_t start = at + kPrefix.size();
    names.insert(content.substr(start, content.find('=', start) - start));
  }
  return names;
}

std::set<std::string> Names(const char* prefix, int count) {
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) names.insert(prefix + std::to_string(i));
  return names;
}

// A compaction (a new process's first load) while another process appends:
// every entry appended survives, none is half written.
TEST_F(Cache, CompactionKeepsWhatAnotherProcessAppends) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  const std::string folder = ZYLSysPrivateCookieCache::FolderPath();
  const std::string go = folder + "/go";
  std::future<int> appender = std::async(std::launch::async, [&] {
    return RunChild(kChildTest, "append p 500 " + folder + "/ready " + go);
  });
  for (int i = 0; i < 3000 && !std::filesystem::exists(folder + "/ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(go) << "go";
  int compactions = 0;
  while (appender.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready || compactions == 0) {
    QALSysCookieMaster::ResetForTest();
    QALSysCookieMaster::LoadPrivateCacheOnce(nullptr);
    ++compactions;
  }
  EXPECT_EQ(appender.get(), 0);
  const std::string content = ReadFile(file);
  EXPECT_GE(WholeEntries(content), 500) << compactions << " compactions";
  EXPECT_EQ(NamesInFile(content), Names("c", 500)) << compactions << " compactions";
}

// Deleting a cookie (setting it expired) rewrites the file at once: the
// entries another process appended since this process loaded the file stay.
TEST_F(Cache, DeletingKeepsWhatAnotherProcessAppended) {
  const std::string file = ZYLSysPrivateCookieCache::FilePath();
  const std::string folder = ZYLSysPrivateCookieCache::FolderPath();
  ASSERT_EQ(QALSysSetCookie("https://h0.test/", (std::string("gone=1") + kNextYear).c_str(), 2), S_OK);
  std::ofstream(folder + "/go") << "go";
  ASSERT_EQ(RunChild(kChildTest, "append p 10 " + folder + "/ready " + folder + "/go"), 0);
  ASSERT_EQ(QALSysSetCookie("https://h0.test/", "gone=; Max-Age=0", 2), S_OK);
  const std::string content = ReadFile(file);
  EXPECT_EQ(WholeEntries(content), 10) << content;
  EXPECT_EQ(NamesInFile(content), Names("c", 10));
}

}  // namespace
