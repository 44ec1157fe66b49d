/*
 * Checks the icon path in two groups: plain tests feed strings, pixels and hand-built icon files
 * straight to the functions, and fixture tests run download and load against a local HTTP server.
 * The server process and its folder are shared by the fixture's tests through static members,
 * while each test gets its own temporary folder, named by QALTemp. The server's folder also holds
 * the reference files and the request log, so a test can compare bytes and pixels or prove that no
 * request was sent. A download must come before its load, because loading consumes the file.
 */
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Sysweld/KX0HTTP.m/http_test_support.h"

namespace {

// The base and the navigation URL name different hosts, so each expected address shows which of
// the two was used. For "./i.ico" the navigation URL is cut after "/app/" and the reference
// appended, giving "/app/./i.ico": dot segments stay unresolved. A base without a scheme leaves
// "/x.ico" as it was.
TEST(ZYLSysDlgIcon, ReferenceTable) {
  const std::string nav = "https://login.example/app/login.jsp?x=1";
  const struct {
    const char* reference;
    const char* base;
    const char* url;
  } cases[] = {
      {"http://cdn.example/i.ico", "https://other.example/", "http://cdn.example/i.ico"},
      {"HTTPS://cdn.example/i.ico", "https://other.example/", "HTTPS://cdn.example/i.ico"},
      {"//cdn.example/i.ico", "https://base.example/dir/", "https://cdn.example/i.ico"},
      {"//cdn.example/i.ico", "http://base.example", "http://cdn.example/i.ico"},
      {"/img/i.ico", "https://base.example:8443/dir/page", "https://base.example:8443/img/i.ico"},
      {"/img/i.ico", "https://base.example", "https://base.example/img/i.ico"},
      {"./i.ico", "https://base.example/other/", "https://login.example/app/./i.ico"},
      {"../i.ico", "https://base.example/other/", "https://login.example/app/../i.ico"},
      {"favicon.ico", "https://base.example/", "favicon.ico"},
      {"data:image/png;base64,AAAA", "https://base.example/", "data:image/png;base64,AAAA"},
      {"file:///etc/passwd", "https://base.example/", "file:///etc/passwd"},
      {"/x.ico", "no-scheme", "/x.ico"},
      {"", "https://base.example/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ZYLSysDlgIconUrl(c.reference, c.base, nav), c.url) << c.reference;
  EXPECT_TRUE(ZYLSysDlgMayFetchIcon("https://h/"));
  EXPECT_TRUE(ZYLSysDlgMayFetchIcon("http://ab/x"));
  EXPECT_FALSE(ZYLSysDlgMayFetchIcon("https://"));
  EXPECT_FALSE(ZYLSysDlgMayFetchIcon("https://h"));
  EXPECT_FALSE(ZYLSysDlgMayFetchIcon("about:blank"));
}

// The two long answers hit different limits: with 5000 letters the whole answer still fits in 16
// KiB but the address exceeds 4096 bytes, while 20000 letters exceed the limit for the answer
// itself. The 500 nested arrays check that deep nesting is refused like other non-objects.
TEST(ZYLSysDlgIcon, LinksAnswers) {
  const struct {
    std::string answer;
    bool read;
    const char* icon;
    const char* base;
  } cases[] = {
      {R"({"icon":"/f.ico","base":"https://b/"})", true, "/f.ico", "https://b/"},
      {R"({"icon":null,"base":null})", true, "", ""},
      {R"({"icon":"x"})", true, "x", ""},
      {R"({"icon":1,"base":null})", false, "", ""},
      {R"(["/f.ico"])", false, "", ""},
      {"{\"icon\":\"" + std::string(5000, 'a') + "\"}", false, "", ""},
      {"{\"icon\":\"" + std::string(20000, 'a') + "\"}", false, "", ""},
      {std::string(500, '[') + std::string(500, ']'), false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start with old text so that a refused answer is seen to clear them, not just to
    // return false.
    std::string icon = "old";
    std::string base = "old";
    EXPECT_EQ(ZYLSysDlgReadIconLinks(c.answer, &icon, &base), c.read) << c.answer.substr(0, 60);
    EXPECT_EQ(icon, c.icon) << c.answer.substr(0, 60);
    EXPECT_EQ(base, c.base) << c.answer.substr(0, 60);
  }
}

TEST(ZYLSysDlgIcon, WhiteBecomesTransparent) {
  platform::Image image;
  image.width = 4;
  image.height = 1;
  // Four pixels: opaque white, white with alpha 0, nearly white (254, 255, 255) and a dark one
  // with alpha 4. The first two become four zero bytes, so alpha plays no part in the match; the
  // third shows there is no tolerance.
  image.rgba = {255, 255, 255, 255, 255, 255, 255, 0, 254, 255, 255, 255, 1, 2, 3, 4};
  ZYLSysDlgWhiteToTransparent(&image);
  EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 254, 255, 255, 255, 1, 2, 3, 4}));
}

using zyl_sys_dlg_icon_test::Put16;
using zyl_sys_dlg_icon_test::Put32;

// An icon file of one bitmap image: `count` directory entries that all
// point at it, the bitmap header with the given fields, `body` bytes after it.
std::string IcoOf(std::uint32_t width, std::uint32_t doubleHeight, std::uint32_t bits, std::uint32_t compression,
                  std::uint32_t colours, std::size_t body, std::uint32_t count = 1, std::uint32_t offsetShift = 0) {
  // The directory header takes 6 bytes and each entry 16, so with one entry the bitmap header
  // starts at byte 22. A non-zero offsetShift moves the recorded offset without moving the data,
  // which makes the entry point to the wrong place.
  std::string ico;
  Put16(ico, 0);
  Put16(ico, 1);
  Put16(ico, count);
  const std::uint32_t offset = 6 + 16 * count + offsetShift;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A directory entry has one byte for each side, so 256 is stored as 0, which the ICO format
    // reads as 256. The full width follows in the bitmap header.
    ico.push_back(static_cast<char>(width & 0xFF));
    // The bitmap header's height covers the colour rows and the mask rows together, so a 2 x 2
    // image passes 4 here and the entry gets 2.
    ico.push_back(static_cast<char>((doubleHeight / 2) & 0xFF));
    ico += std::string(2, '\0');
    Put16(ico, 1);
    Put16(ico, bits);
    Put32(ico, static_cast<std::uint32_t>(40 + body));
    Put32(ico, offset);
  }
  // The 40-byte bitmap header: its own size, width, doubled height, planes, bits, compression,
  // image size, two resolutions, colours used and colours that matter. The order and widths are
  // fixed by the format.
  Put32(ico, 40);
  Put32(ico, width);
  Put32(ico, doubleHeight);
  Put16(ico, 1);
  Put16(ico, bits);
  Put32(ico, compression);
  Put32(ico, 0);
  Put32(ico, 0);
  Put32(ico, 0);
  Put32(ico, colours);
  Put32(ico, 0);
  return ico + std::string(body, '\x7F');
}

// Icon files of every shape the reader refuses, beside ones it takes; none
// is read outside its data (the test runs under AddressSanitizer).
TEST(ZYLSysDlgIcon, IcoShapes) {
  // Body sizes follow from rows padded to 4 bytes. A 2-pixel 24-bit row is 6 bytes, padded to 8,
  // and a mask row takes 4, hence 2 * 8 + 2 * 4. A 1-bit image adds a palette of 2 * 4 bytes. Zero
  // colours at 8 bits means 256 entries, or 1024 bytes, so a body of 100 is cut short. The
  // 257-colour and 257-wide cases carry enough bytes, so they are refused for the value and not
  // for the length.
  const struct {
    const char* name;
    std::string data;
    bool read;
  } cases[] = {
      {"a 2 x 2 24-bit image with its mask", IcoOf(2, 4, 24, 0, 0, 2 * 8 + 2 * 4), true},
      {"no mask", IcoOf(2, 4, 24, 0, 0, 2 * 8), true},
      {"a 1-bit image and its palette", IcoOf(3, 6, 1, 0, 0, 8 + 3 * 4 + 3 * 4), true},
      {"a 256 x 256 32-bit image", IcoOf(256, 512, 32, 0, 0, 256 * 256 * 4 + 256 * 32), true},
      {"colour rows cut short", IcoOf(2, 4, 24, 0, 0, 2 * 8 - 1), false},
      {"a palette cut short", IcoOf(2, 4, 8, 0, 0, 100), false},
      {"a palette of 257 colours", IcoOf(2, 4, 8, 0, 257, 2000), false},
      {"compressed", IcoOf(2, 4, 24, 1, 0, 64), false},
      {"16 bits", IcoOf(2, 4, 16, 0, 0, 64), false},
      {"257 pixels wide", IcoOf(257, 4, 24, 0, 0, 4000), false},
      {"an odd height", IcoOf(2, 5, 24, 0, 0, 64), false},
      {"no height", IcoOf(2, 0, 24, 0, 0, 64), false},
      {"a directory of 65535 entries in a short file", IcoOf(2, 4, 24, 0, 0, 64, 1).replace(4, 2, "\xFF\xFF"), false},
      {"an image beyond the file's end", IcoOf(2, 4, 24, 0, 0, 24, 1, 100), false},
      {"a cursor file", IcoOf(2, 4, 24, 0, 0, 24).replace(2, 1, "\x02"), false},
      {"no entries", std::string("\0\0\1\0\0\0", 6), false},
      {"six bytes short of a directory", std::string("\0\0\1\0\1\0", 6), false},
  };
  for (const auto& c : cases) {
    ZYLSysDlgIcoImage image;
    std::string error;
    EXPECT_EQ(ZYLSysDlgReadIco(c.data, &image, &error), c.read) << c.name << ": " << error;
    // A refused file has no image to decode, so the remaining checks apply to accepted ones.
    if (!c.read) continue;
    platform::Image decoded;
    // The rebuilt data must be a bitmap the image layer accepts, with the size the reader
    // reported; otherwise the opacity values would not line up with the pixels.
    ASSERT_TRUE(platform::DecodeImage(image.data, kZYLSysDlgIconMaxPixels, decoded, error)) << c.name << ": " << error;
    EXPECT_EQ(decoded.width, image.width) << c.name;
    EXPECT_EQ(decoded.height, image.height) << c.name;
    // One opacity value per pixel is expected even for the case without a mask. These are bitmap
    // images; a PNG image would leave the vector empty.
    EXPECT_EQ(image.alpha.size(), static_cast<std::size_t>(image.width) * image.height) << c.name;
  }
}

// Reads in binary mode so that bytes compare exactly. A file that can't be opened gives an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The icons of a Python stand-in (made with PIL), downloaded into QALTemp.
class ZYLSysDlgIconDownload : public ::testing::Test {
 protected:
  // Starts the server once for the whole suite. If it fails to start, port_ stays 0 and SetUp
  // reports that in each test.
  static void SetUpTestSuite() {
    site_ = new http_testing::ScratchFolder();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "HTTPDriver"}) unsetenv(name);
    // The shell prints its own process id and then replaces itself with Python through exec, which
    // keeps the id. The first line read is therefore the server's pid, and the second, printed by
    // the server, its port.
    pipe_ = popen(("echo $$; exec /usr/bin/python3 " TEST_SOURCE_DIR "/Sysweld/ZYLSysDlg.m/icon_standin.py '" + site_->Path() +
                   "'")
                      .c_str(),
                  "r");
    char line[32] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) pid_ = std::atoi(line);
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
  }
  static void TearDownTestSuite() {
    // The signal has to come before pclose, which waits for the process to end and would otherwise
    // block on a running server. The folder is deleted last, when the server no longer uses it.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
    delete site_;
  }
  void SetUp() override {
    ASSERT_GT(port_, 0) << "the icon stand-in (the system's python3 with PIL: python3-pil) did not start";
    // The folder belongs to the fixture object, which is new for each test, so FilesInTemp counts
    // just what the current test left there.
    setenv("QALTemp", temp_.Path().c_str(), 1);
  }
  void TearDown() override { unsetenv("QALTemp"); }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Counts the lines of the server's log. The log is shared by the suite, so a test must compare
  // the count before and after, not with a fixed number.
  int Requests() const {
    std::ifstream in(site_->Path() + "/requests.log");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  std::size_t FilesInTemp() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(temp_.Path()), {}));
  }

  static http_testing::ScratchFolder* site_;
  static FILE* pipe_;
  static int pid_;
  static int port_;
  http_testing::ScratchFolder temp_;
};
http_testing::ScratchFolder* ZYLSysDlgIconDownload::site_ = nullptr;
FILE* ZYLSysDlgIconDownload::pipe_ = nullptr;
int ZYLSysDlgIconDownload::pid_ = 0;
int ZYLSysDlgIconDownload::port_ = 0;

// A 16 x 16 icon: white pixels come out transparent, every other pixel as
// PIL wrote it; the private file is gone after loading. Icon files (PIL's of
// PNG images, icotool's of 32-bit and 4-bit bitmaps with their masks) give
// their largest image.
TEST_F(ZYLSysDlgIconDownload, SixteenBySixteenIcons) {
  for (const char* name : {"icon16.png", "icon16.bmp", "icon16.ico", "icon16-bitmap.ico", "icon16-palette.ico"}) {
    // Width and height differ on purpose: 16 and 20 coming back in the same order shows they are
    // neither swapped nor replaced by the image's real size.
    const ZYLSysDlgIconFile file = ZYLSysDlgDownloadIconToFile(Url(std::string("/") + name), 16, 20);
    ASSERT_EQ(file.result, 0) << name;
    EXPECT_EQ(file.width, 16);
    EXPECT_EQ(file.height, 20);
    ASSERT_FALSE(file.path.empty()) << name;
    EXPECT_EQ(file.path.rfind(temp_.Path() + "/LoginDlgIcon-", 0), 0u) << file.path;
    struct stat status {};
    ASSERT_EQ(::lstat(file.path.c_str(), &status), 0);
    // The mask 07777 also covers the set-id and sticky bits, so 0600 must be the complete mode.
    EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    // The download stores the body byte for byte; this has to be compared before the load, which
    // deletes the file.
    EXPECT_EQ(ReadAll(file.path), ReadAll(site_->Path() + "/" + name)) << name;

    platform::Image icon;
    std::string error;
    ASSERT_TRUE(ZYLSysDlgLoadIcon(file.path, &icon, &error)) << name << ": " << error;
    EXPECT_FALSE(std::filesystem::exists(file.path)) << name;
    // The largest image of an icon file.
    const int side = std::string(name) == "icon16.ico" ? 32 : 16;
    ASSERT_EQ(icon.width, side) << name;
    ASSERT_EQ(icon.height, side) << name;
    const std::string expected = ReadAll(site_->Path() + "/" + name + ".rgba");
    ASSERT_EQ(expected.size(), icon.rgba.size()) << name;
    int transparent = 0;
    for (std::size_t i = 0; i < expected.size(); i += 4) {
      const auto* pil = reinterpret_cast<const std::uint8_t*>(expected.data() + i);
      // White, or transparent in a bitmap's mask.
      const bool white = (pil[0] == 255 && pil[1] == 255 && pil[2] == 255) || pil[3] == 0;
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(icon.rgba[i + k], white ? 0 : pil[k]) << name << " pixel " << i / 4 << " channel " << k;
      }
      transparent += white ? 1 : 0;
    }
    // Guards against an image with hardly any transparent pixels, for which the loop above would
    // prove little about the white rule.
    EXPECT_GT(transparent, 50) << name;
  }
  EXPECT_EQ(FilesInTemp(), 0u);
}

// Refusals: a body beyond 1 MiB is not written; an image declaring
// 100000 x 100000 pixels is not decoded (and its file is removed); other
// schemes are never asked for; a missing icon or no QALTemp writes nothing.
TEST_F(ZYLSysDlgIconDownload, Refusals) {
  ZYLSysDlgIconFile file = ZYLSysDlgDownloadIconToFile(Url("/big.png"), 16, 16);
  EXPECT_EQ(file.result, kZYLSysDlgIconTooLarge);
  EXPECT_TRUE(file.path.empty());
  EXPECT_EQ(FilesInTemp(), 0u);

  file = ZYLSysDlgDownloadIconToFile(Url("/huge.png"), 16, 16);
  // The download succeeds because it limits the bytes of the body, not the declared dimensions.
  // The pixel limit of 1024 * 1024 applies at loading, where 100000 x 100000 is far beyond it.
  ASSERT_EQ(file.result, 0);
  ASSERT_FALSE(file.path.empty());
  platform::Image icon;
  std::string error;
  EXPECT_FALSE(ZYLSysDlgLoadIcon(file.path, &icon, &error));
  // The text must name pixels, which shows that the size limit stopped the load and not some other
  // decoding error.
  EXPECT_NE(error.find("pixels"), std::string::npos) << error;
  EXPECT_EQ(icon.width, 0);
  EXPECT_EQ(FilesInTemp(), 0u);

  // An unchanged log count after the loop proves that the addresses were turned down before a
  // request went out. The last two addresses would reach the running server if a scheme were
  // assumed for them.
  const int before = Requests();
  for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x.ico"),
                                 std::string("data:image/png;base64,AAAA"), std::string("/icon16.png"),
                                 "127.0.0.1:" + std::to_string(port_) + "/icon16.png"}) {
    file = ZYLSysDlgDownloadIconToFile(url, 16, 16);
    EXPECT_EQ(file.result, E_INVALIDARG) << url;
    EXPECT_TRUE(file.path.empty()) << url;
  }
  EXPECT_EQ(Requests(), before);

  file = ZYLSysDlgDownloadIconToFile(Url("/missing.ico"), 16, 16);
  EXPECT_LT(file.result, 0);
  EXPECT_TRUE(file.path.empty());
  unsetenv("QALTemp");
  file = ZYLSysDlgDownloadIconToFile(Url("/icon16.png"), 16, 16);
  // Without a folder the result is still 0, so a caller must check that path is non-empty before
  // loading, not just the result.
  EXPECT_EQ(file.result, 0);
  EXPECT_TRUE(file.path.empty());
  EXPECT_EQ(FilesInTemp(), 0u);
}

// Loading never follows a link put in the file's place, and removes the
// link, not what it points to.
TEST_F(ZYLSysDlgIconDownload, LoadRefusesALink) {
  // The target is a valid PNG that would load under its own name, so the failure below can come
  // just from the link.
  const std::string target = temp_.Write("target.png", ReadAll(site_->Path() + "/icon16.png"));
  const std::string link = temp_.Path() + "/LoginDlgIcon-link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  platform::Image icon;
  std::string error;
  EXPECT_FALSE(ZYLSysDlgLoadIcon(link, &icon, &error));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(target));
}

}  // namespace
