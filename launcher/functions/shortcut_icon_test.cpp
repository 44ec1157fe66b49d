/*
 * Checks the icon code from its pure helpers up to the choice of an icon. The plain tests compare
 * decoded bytes, scaled sizes, result codes and the exact layout of an icon file with values
 * worked out by hand. The ShortcutIcon fixture adds a private folder tree with a small
 * installation, where the tests run whole requests and look at the files, the returned path and
 * the log. python3 makes the source PNGs and icotool reads the icons back, so both must be
 * installed.
 */
#include "launcher/functions/shortcut_icon.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_testing::ReadFile;

// A strict encoder, the counterpart of the lenient decoder under test. Missing bytes count as zero
// bits and their digits become "=": "M" gives 0x4D0000, so the digits are 19 and 16, and the text
// is "TQ==".
std::string Base64(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[at]) << 16;
    if (at + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    if (at + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[at + 2]);
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += at + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    text += at + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return text;
}

// Runs a command line through the shell; its standard output and exit code.
std::string RunCommand(const std::string& command, int& code) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    code = -1;
    return output;
  }
  char buffer[4096];
  // Reads until the command closes its output, before pclose waits for it; closing earlier could
  // end the command with a broken pipe. Appending by length keeps zero bytes.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and reports -1, as a failed popen does.
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// Takes the highest byte first and shifts it up, so the bytes 20 01 read as 0x0120. `size` may be
// at most 4, and the caller must know that the bytes exist.
std::uint32_t Little(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

TEST(ShortcutIconBase64, DecodesLenientlyAsTheTableSays) {
  // Expected values with zero bytes are built with an explicit length, since a plain literal would
  // end at the first one. In "TW Fu" the blank is the third digit: 19, 22, 0, 5 give 4D 60 05, and
  // the left-over 'u', 46, gives 46 << 2 = 0xB8.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWFuTWE=", "ManMa"},
      {"TWFuTQ==", "ManM"},
      {"TWE", "Ma"},                             // last group of three
      {"TQ", "M"},                               // last group of two
      {"TWFuT", std::string("Man") + "L"},       // last group of one: 19 and a zero digit
      {"====", std::string(1, '\0')},           // padding counts as 0
      {"A===", std::string(1, '\0')},
      {"-_.,", "\xfb\xff\xbf"},                   // 62 63 62 63
      {"+/+/", "\xfb\xff\xbf"},
      {"TW Fu", std::string("\x4d\x60\x05", 3) + "\xb8"},  // the blank is a 0 and is not skipped
      {"@@@@", std::string(3, '\0')},
      {"TWE=TWE=", std::string("Ma\0Ma", 5)},  // padding inside the text is a 0 digit
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(FunctionalCore::DecodeBase64(text), bytes) << text;
  }
}

TEST(ShortcutIconSize, FitsBothSidesIn256) {
  // The sizes cover each branch: both sides within the limit, either side larger, and a side that
  // would shrink to 0. For 100 × 300 the width is (25600 + 150) / 300 = 85; for 4096 × 4095 the
  // shorter side also rounds to 256.
  struct Case {
    int w, h, nw, nh;
  } cases[] = {
      {512, 128, 256, 64}, {300, 1000, 77, 256}, {100, 300, 85, 256}, {256, 512, 128, 256}, {256, 256, 256, 256},
      {48, 48, 48, 48},    {1000, 1, 256, 1},    {257, 257, 256, 256}, {4096, 4095, 256, 256},
  };
  for (const auto& c : cases) {
    int nw = 0, nh = 0;
    FunctionalCore::FitIconSize(c.w, c.h, nw, nh);
    EXPECT_EQ(nw, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(nh, c.nh) << c.w << "x" << c.h;
  }
}

TEST(ShortcutIconFile, HeaderAndBottomUpPaddedRows) {
  platform::Image image;
  image.width = 48;
  image.height = 48;
  // Opaque white everywhere, so that the two corners changed below stand out in the output.
  image.rgba.assign(48 * 48 * 4, 0xFF);
  image.rgba[0] = 1;  // top left: red 1, green 255, blue 255, transparent
  image.rgba[3] = 0;
  // The first byte of the image's last row, 9024. Its alpha of 40 is low but not 0, so the mask
  // must leave this pixel's bit clear.
  const std::size_t bottomLeft = 47 * 48 * 4;
  image.rgba[bottomLeft] = 10;  // red 10, green 20, blue 30, alpha 40
  image.rgba[bottomLeft + 1] = 20;
  image.rgba[bottomLeft + 2] = 30;
  image.rgba[bottomLeft + 3] = 40;

  const std::string icon = FunctionalCore::BuildIconFile(image);
  // 48 × 192 colour bytes, 48 mask rows of 6 bytes written as 8.
  const std::uint32_t imageSize = 48 * 192 + 48 * 8;
  // Has to be an ASSERT: the checks below read at fixed offsets and would run past the end of a
  // shorter result.
  ASSERT_EQ(icon.size(), 62 + imageSize);
  // Pairs of offset and two-byte value. Offsets 0 to 12 lie in the file header and the entry, and
  // those from 22 on in the bitmap header. The entries at 38 and 40 are the two halves of the
  // compression field.
  const std::pair<std::size_t, std::uint32_t> fields[] = {
      {0, 0}, {2, 1}, {4, 1}, {10, 1}, {12, 32}, {38, 0}, {40, 0}, {22, 40}, {34, 1}, {36, 32},
  };
  for (const auto& [at, value] : fields) EXPECT_EQ(Little(icon, at, 2), value) << at;
  EXPECT_EQ(static_cast<std::uint8_t>(icon[6]), 48);
  EXPECT_EQ(static_cast<std::uint8_t>(icon[7]), 48);
  EXPECT_EQ(static_cast<std::uint8_t>(icon[8]), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(icon[9]), 0);
  EXPECT_EQ(Little(icon, 14, 4), 40 + imageSize);
  EXPECT_EQ(Little(icon, 18, 4), 22u);
  EXPECT_EQ(Little(icon, 26, 4), 48u);
  // Twice the image's height, because the colour rows and the mask rows are counted together.
  EXPECT_EQ(Little(icon, 30, 4), 96u);
  EXPECT_EQ(Little(icon, 42, 4), imageSize);
  EXPECT_EQ(icon.substr(46, 16), std::string(16, '\0'));
  // The bottom row comes first, as blue, green, red, alpha.
  EXPECT_EQ(icon.substr(62, 4), std::string("\x1e\x14\x0a\x28", 4));
  // The top row is the last colour row; its first pixel is transparent.
  EXPECT_EQ(icon.substr(62 + 47 * 192, 4), std::string("\xff\xff\x01\x00", 4));
  // The mask starts where the colour rows end: 62 + 9216 = 9278.
  const std::size_t mask = 62 + 48 * 192;
  for (int row = 0; row < 48; ++row) {
    const std::string bits = icon.substr(mask + row * 8, 8);
    // Only the top row's first pixel shows the background; padding is zero.
    EXPECT_EQ(bits, row == 47 ? std::string("\x80\0\0\0\0\0\0\0", 8) : std::string(8, '\0')) << row;
  }

  // One pixel past the limit must give empty bytes, the result SaveIcon reads as a failure.
  image.width = 257;
  EXPECT_EQ(FunctionalCore::BuildIconFile(image), "");
}

TEST(ShortcutIconData, TypesAndLimits) {
  // The types that look like paths must fail, as the type ends up in a file name. In the last case
  // the payload alone is as long as the limit, so the 22 characters before it push the text over.
  struct Case {
    std::string data;
    int code;
  } cases[] = {
      {"data:image/png;base64,iVBO", 0},
      {"data:image/x-icon;base64,AAAB", 0},
      {"data:image/png;base64,", 139},
      {"data:image/x\\..\\..\\target;base64,AAAA", 138},
      {"data:image/../../etc/cron.d/x;base64,AAAA", 138},
      {"data:image/svg+xml;base64,AAAA", 138},
      {"data:image/PNG;base64,AAAA", 138},
      {"data:image/;base64,AAAA", 138},
      {"data:image/png;base64," + std::string(FunctionalCore::kMaxEncodedIconBytes, 'A'), 138},
  };
  for (const auto& c : cases) {
    std::size_t separator = 0;
    // Even the refused types count as data URIs here. Judging the type is left to
    // DecodeEncodedIcon, so both steps are needed to see the refusal.
    ASSERT_TRUE(FunctionalCore::IsEncodedIcon(c.data, separator)) << c.data.substr(0, 40);
    FunctionalCore::EncodedIcon icon;
    EXPECT_EQ(FunctionalCore::DecodeEncodedIcon(c.data, separator, icon, false), c.code) << c.data.substr(0, 40);
  }
  std::size_t separator = 0;
  // The first value lacks the Base64 marker; the second has it, but a leading blank moves the
  // prefix away from the start.
  EXPECT_FALSE(FunctionalCore::IsEncodedIcon("data:image/png,AAAA", separator));
  EXPECT_FALSE(FunctionalCore::IsEncodedIcon(" data:image/png;base64,AAAA", separator));
}

// The daemon's folders in a private tree; an installation under "Target Dir".
class ShortcutIcon : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    InitFoldersAndConfig();
    // The blank in the folder's name makes every path of the installation contain one.
    target_ = root_ + "/Target Dir";
    osdsRoot_ = target_ + "/linux_x64";
    exe_ = osdsRoot_ + "/code/bin/app";
    fs::create_directories(osdsRoot_ + "/code/bin");
    // Must exist as a regular file: an empty icon value resolves to it, and the final check of
    // ChooseShortcutIcon looks at it.
    WriteFile(exe_, "#!/bin/sh\n");
    ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_ICON_PATH, iconFolder_, true));
    ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, tempFolder_, true));
  }
  static void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    core_testing::WriteFile(path, content);
  }
  // A PNG made by the standard-library writer beside this test.
  std::string MakePng(int width, int height) {
    // The same file is overwritten by each call, so the bytes are returned and not the path.
    const std::string path = root_ + "/source.png";
    int code = 0;
    RunCommand("python3 '" TEST_SOURCE_DIR "/launcher/functions/make_test_image.py' png " + std::to_string(width) + " " +
            std::to_string(height) + " '" + path + "'",
        code);
    // An EXPECT, because gtest's ASSERT macros need a function that returns void. After a failure
    // the returned text is not a usable PNG.
    EXPECT_EQ(code, 0);
    return ReadFile(path);
  }
  // Counts direct entries, folders included; it throws when the folder does not exist.
  std::size_t EntriesOf(const std::string& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  std::string target_, osdsRoot_, exe_, iconFolder_, tempFolder_;
};

TEST_F(ShortcutIcon, PngDataBecomesAnIconThatIcotoolReads) {
  struct Case {
    int w, h, iw, ih;
  } cases[] = {{512, 128, 256, 64}, {300, 1000, 77, 256}, {48, 20, 48, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string png = MakePng(c.w, c.h);
    const std::string data = "data:image/png;base64," + Base64(png);
    std::string iconPath;
    ASSERT_EQ(FunctionalCore::ProcessEncodedIcon(iconPath, data, data.find(";base64,")), 0);
    EXPECT_TRUE(std::regex_match(fs::path(iconPath).filename().string(),
                                 std::regex(R"(custom_icon_\d{4}_\d{2}_\d{2}-\d{6}[+-]\d{4}[dsi](_\d+)?\.ico)")))
        << iconPath;
    EXPECT_EQ(fs::path(iconPath).parent_path().string(), iconFolder_);
    EXPECT_EQ(EntriesOf(tempFolder_), 0u);  // the raw image is gone

    int code = 0;
    // Standard error is merged in, so a warning from icotool would break the exact comparison
    // below.
    const std::string listing = RunCommand("icotool -l '" + iconPath + "' 2>&1", code);
    EXPECT_EQ(code, 0) << listing;
    EXPECT_EQ(listing, "--icon --index=1 --width=" + std::to_string(c.iw) + " --height=" + std::to_string(c.ih) +
                           " --bit-depth=32 --palette-size=0\n");
    const std::string extracted = root_ + "/extracted.png";
    RunCommand("icotool -x -o '" + extracted + "' '" + iconPath + "' 2>&1", code);
    ASSERT_EQ(code, 0);

    // gdk-pixbuf reads icotool's PNG; it must hold the scaled source.
    platform::Image source, expected, actual;
    std::string error;
    ASSERT_TRUE(platform::DecodeImage(png, 1u << 24, source, error)) << error;
    // When the width is unchanged the source itself is expected; otherwise it is scaled by the
    // function the code uses. The pixels can therefore be compared exactly, and a swapped channel
    // or a flipped row order would show.
    ASSERT_TRUE(c.w == c.iw ? (expected = source, true) : platform::ScaleImage(source, c.iw, c.ih, expected));
    ASSERT_TRUE(platform::DecodeImage(ReadFile(extracted), 1u << 24, actual, error)) << error;
    ASSERT_EQ(actual.width, c.iw);
    ASSERT_EQ(actual.height, c.ih);
    EXPECT_TRUE(actual.rgba == expected.rgba);
    // The quadrants stay where they were: red top left, transparent bottom right.
    EXPECT_EQ(std::vector<std::uint8_t>(actual.rgba.begin(), actual.rgba.begin() + 4),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
    // The last byte is the alpha of the bottom right pixel.
    EXPECT_EQ(actual.rgba.back(), 0);
    // Leaves the icon folder empty for the next size.
    fs::remove(iconPath);
  }
}

TEST_F(ShortcutIcon, RawImageKeptOnlyWhenConfigured) {
  WriteFile(moduleDir_ + "/launcher.conf", "KEEP_ICON_RAW_IMAGE\n");
  // The fixture has already loaded a configuration, so it is dropped before the new file is read.
  Config::ResetForTests();
  ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  const std::string png = MakePng(4, 4);
  const std::string data = "data:image/png;base64," + Base64(png);
  std::string iconPath;
  ASSERT_EQ(FunctionalCore::ProcessEncodedIcon(iconPath, data, data.find(";base64,")), 0);
  ASSERT_EQ(EntriesOf(tempFolder_), 1u);
  // The folder holds one entry, as just asserted, so the first one is the raw image.
  const fs::path raw = fs::directory_iterator(tempFolder_)->path();
  EXPECT_TRUE(std::regex_match(raw.filename().string(), std::regex(R"(image_\d{4}_\d{2}_\d{2}-\d{6}[+-]\d{4}[dsi](_\d+)?\.png)")));
  // The kept file is the payload as it was sent, not the scaled or converted picture.
  EXPECT_EQ(ReadFile(raw.string()), png);
}

TEST_F(ShortcutIcon, IconDataIsWrittenUnchanged) {
  // The length is given because the text begins with zero bytes; 25 also takes in the literal's
  // closing zero. The bytes are no valid icon, so the test shows that the payload is not parsed.
  std::string bytes("\0\0\1\0garbage that is kept", 25);
  const std::string data = "data:image/x-icon;base64," + Base64(bytes);
  std::string iconPath;
  ASSERT_EQ(FunctionalCore::ProcessEncodedIcon(iconPath, data, data.find(";base64,")), 0);
  EXPECT_EQ(ReadFile(iconPath), bytes);
  // Such a payload goes straight to the icon folder and does not pass through the temporary one.
  EXPECT_EQ(EntriesOf(tempFolder_), 0u);
  EXPECT_TRUE(BacklogHas("[FunctionalCore::ProcessEncodedIcon] 'x-icon' standard type detected! nothing to do."));
}

TEST_F(ShortcutIcon, DataThatIsNoImageFails) {
  const std::string cases[] = {"data:image/png;base64,bm90IGFuIGltYWdl", "data:image/gif;base64,"};
  const int codes[] = {138, 139};
  for (int i = 0; i < 2; ++i) {
    // A value set beforehand shows that a failed call leaves the output alone.
    std::string iconPath = "untouched";
    EXPECT_EQ(FunctionalCore::ProcessEncodedIcon(iconPath, cases[i], cases[i].find(";base64,")), codes[i]);
    EXPECT_EQ(iconPath, "untouched");
  }
  EXPECT_TRUE(BacklogHas("[FunctionalCore::ProcessEncodedIcon] Cannot convert image to ico! (not a PNG, JPEG, GIF or BMP image)"));
  EXPECT_TRUE(BacklogHas("[FunctionalCore::ProcessEncodedIcon] Empty data in the encoded string: [data:image/gif;base64,]"));
  // The first payload is written as a raw image before its decoding fails, so an empty folder
  // proves that the failure path cleans up. The second one stops before anything is written.
  EXPECT_EQ(EntriesOf(tempFolder_), 0u);
  EXPECT_EQ(EntriesOf(iconFolder_), 0u);
}

TEST_F(ShortcutIcon, ChoiceFollowsTheOrderOfTheRules) {
  // Each file can be reached by one step of the search. "app" is in the first folder and "other"
  // in the second, while icons/app.exe and plain lie outside both and need the step relative to
  // the target.
  WriteFile(osdsRoot_ + "/resources/AppDescription/AllIcons/app.ico", "all");
  WriteFile(osdsRoot_ + "/resources/AppDescription/other.ico", "desc");
  WriteFile(osdsRoot_ + "/resources/AppDescription/sub/deep.ico", "deep");
  WriteFile(target_ + "/icons/app.exe", "exe");
  WriteFile(target_ + "/plain", "plain");
  // Exists but is no regular file, so it passes the search and must fail the final check.
  fs::create_directories(target_ + "/folder");
  const std::string x = "data:image/x-icon;base64," + Base64("ICON");
  // Some refusals come from different steps. "icons\..\..\x,1" fails on the whole value, before
  // the comma is looked at. "data:image/png" has no Base64 marker, so it is searched for as a
  // relative path. "data:image/x/../y;base64,AAAA" does count as embedded data and fails on its
  // type.
  struct Case {
    std::string value;
    int code;
    std::string icon;  // "@" stands for the target path
    int index;
    std::string logged;
  } cases[] = {
      {"", 0, exe_, 0, "No Icon relative path was given. Automatically using the one for the targeted exe: \"" + exe_ + "\""},
      {"app", 0, "@/linux_x64/resources/AppDescription/AllIcons/app.ico", 0, "The icon found in the default folder: "},
      {"other.ico", 0, "@/linux_x64/resources/AppDescription/other.ico", 0,
       "@/linux_x64/resources/AppDescription/AllIcons/other.ico not found!"},
      {"sub\\deep", 0, "@/linux_x64/resources/AppDescription/sub/deep.ico", 0,
       "@/linux_x64/resources/AppDescription/sub/deep.ico found!"},
      {"icons\\app.exe,2", 0, "@/icons/app.exe", 2,
       "The file wasn't found as '.ico' file! Trying to determine if it's a relative path..."},
      {"icons/app.exe, 7x", 0, "@/icons/app.exe", 7, "This file exists: \"@/icons/app.exe\""},
      {"plain,x", 0, "@/plain", 0,
       "Failed to convert icon index str [x] because an exception has been raised: (stoi)"},
      {"plain,99999999999", 0, "@/plain", 0,
       "Failed to convert icon index str [99999999999] because an exception has been raised: (stoi)"},
      {"missing,3", 138, "", 0, "File not found: @/missing"},
      {"folder", 138, "", 0, "The resolved path \"@/folder\" does not exist!"},
      {"..\\..\\etc\\passwd", 138, "", 0, "The icon path [..\\..\\etc\\passwd] is refused"},
      {"/etc/passwd", 138, "", 0, "No valid Icon path was found with the given parameters!"},
      {"icons\\..\\..\\x,1", 138, "", 0, "The icon path [icons\\..\\..\\x,1] is refused"},
      {"data:image/png", 138, "", 0, "No valid Icon path was found with the given parameters!"},
      {"data:image/x/../y;base64,AAAA", 138, "", 0, "Failed to decode icon behind the data: data:image/x/../y;base64,AAAA"},
      {x, 0, "", 0, "This file exists: \"" + iconFolder_ + "/custom_icon_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Clears the log, so that a line from an earlier case cannot satisfy the check at the end of
    // this one.
    Logger::ResetForTests();
    std::string icon = "untouched";
    // No case expects -1, so an index that was not set on success would show.
    int index = -1;
    const auto at = [&](std::string text) {
      // The search resumes behind the inserted path, so an "@" within that path is not replaced
      // again, which could go on without end.
      for (auto p = text.find('@'); p != std::string::npos; p = text.find('@', p + target_.size())) {
        text.replace(p, 1, target_);
      }
      return text;
    };
    EXPECT_EQ(FunctionalCore::ChooseShortcutIcon(c.value, osdsRoot_, target_, exe_, "[ExecInternalInt-(3.1)] ", icon,
                                                 index),
              c.code);
    if (c.code != 0) {
      EXPECT_EQ(icon, "untouched");
    } else if (c.value == x) {
      EXPECT_EQ(fs::path(icon).parent_path().string(), iconFolder_);
      EXPECT_EQ(ReadFile(icon), "ICON");
    } else {
      EXPECT_EQ(icon, at(c.icon));
      EXPECT_EQ(index, c.index);
    }
    // The tag passed to the call must stand in front of the text, which shows that the line came
    // from ChooseShortcutIcon and not from a helper.
    EXPECT_TRUE(BacklogHas("[ExecInternalInt-(3.1)] " + at(c.logged))) << at(c.logged);
  }
}

}  // namespace
