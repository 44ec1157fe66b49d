/*
 * Checks header reading, decoding and scaling of images on data built in memory. Some helpers
 * write bare headers by hand, so a few dozen bytes can claim any size; Encode and image_samples
 * run real encoders to get complete images. Bare headers feed the tests of ReadImageHeader and of
 * refusals by size. Complete images go through DecodeImage, which must accept them whole and
 * refuse them once cut short or given too many scans. Scaling works on pixels filled in directly.
 */
#include "platform/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image_test_jpeg.h"

namespace {

using platform::Image;
using platform::ImageFormat;

// Decoded bytes may include zeros, so the copy goes by length, not up to a terminator. GLib
// allocated the buffer, so g_free releases it.
std::string Base64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string data(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return data;
}

// A width × height image with opaque red on its left half and half-transparent
// blue on its right half, encoded by gdk-pixbuf's own writer.
std::string Encode(const char* type, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      // Integer division gives the extra column of an odd width to the blue half: at width 33, x
      // from 16 on is blue.
      const bool left = x < width / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
      p[3] = left ? 255 : 128;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
  std::string data(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return data;
}

std::string Little16(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string Little32(std::uint32_t v) { return Little16(v & 0xFFFF) + Little16(v >> 16); }
std::string Big32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

// A PNG signature and IHDR claiming the size; no image data follows.
std::string PngHeader(std::uint32_t width, std::uint32_t height) {
  // Explicit lengths keep the zero bytes that would otherwise end the literals. The checksum is
  // zero rather than computed, so the header tests depend on a reader that does not verify it. The
  // first 20 of the 33 bytes end right after the width.
  return std::string("\x89PNG\r\n\x1a\n", 8) + Big32(13) + "IHDR" + Big32(width) + Big32(height) +
         std::string("\x08\x06\x00\x00\x00", 5) + Big32(0);
}

// A GIF whose logical screen and first frame have the given sizes.
std::string Gif(int screenWidth, int screenHeight, int frameWidth, int frameHeight) {
  // The flag byte 0x80 announces the two-colour table that follows. The pixel block stays the same
  // few bytes whatever frame size is claimed.
  return "GIF89a" + Little16(screenWidth) + Little16(screenHeight) + std::string("\x80\x00\x00", 3) +
         std::string("\0\0\0\xff\xff\xff", 6) + "," + Little16(0) + Little16(0) + Little16(frameWidth) +
         Little16(frameHeight) + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}

// Headers only, 14 + 40 = 54 bytes, with no pixel rows behind them. A negative height means rows
// stored from the top; -3 is written as FD FF FF FF.
std::string Bmp(std::int32_t width, std::int32_t height) {
  return "BM" + Little32(0) + Little32(0) + Little32(54) + Little32(40) + Little32(width) +
         Little32(static_cast<std::uint32_t>(height)) + Little16(1) + Little16(24) + std::string(24, '\0');
}

// A JPEG whose start-of-frame segment, after an APP0 segment, declares the size.
std::string JpegHeader(int width, int height) {
  // The frame header stores height before width, and its length of 11 counts its own two bytes.
  // The reader has to step over APP0 to reach it. Cut to 14 bytes, the data ends inside the
  // height.
  return std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x0B\x08", 13) +
         std::string{static_cast<char>(height >> 8), static_cast<char>(height & 0xFF), static_cast<char>(width >> 8),
                     static_cast<char>(width & 0xFF)} +
         std::string("\x01\x01\x11\x00", 4);
}

const char* const kOnePixelGif = "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";

TEST(Image, HeadersGiveFormatAndSize) {
  struct Case {
    std::string data;
    ImageFormat format;
    int width, height;
  } cases[] = {
      {PngHeader(512, 128), ImageFormat::kPng, 512, 128},
      {JpegHeader(300, 1000), ImageFormat::kJpeg, 300, 1000},
      {Encode("jpeg", 33, 7), ImageFormat::kJpeg, 33, 7},
      {Gif(10, 10, 4, 4), ImageFormat::kGif, 10, 10},
      {Gif(10, 10, 60000, 60000), ImageFormat::kGif, 60000, 60000},  // the frame counts too
      {Base64(kOnePixelGif), ImageFormat::kGif, 1, 1},
      {Bmp(7, -3), ImageFormat::kBmp, 7, 3},  // rows from the top
      {Encode("bmp", 5, 9), ImageFormat::kBmp, 5, 9},
      {PngHeader(0, 5), ImageFormat::kUnknown, 0, 0},
      {PngHeader(512, 128).substr(0, 20), ImageFormat::kUnknown, 0, 0},
      {JpegHeader(300, 1000).substr(0, 14), ImageFormat::kUnknown, 0, 0},
      {Bmp(-7, 3), ImageFormat::kUnknown, 0, 0},
      {"GIF89a", ImageFormat::kUnknown, 0, 0},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", ImageFormat::kUnknown, 0, 0},
      {"", ImageFormat::kUnknown, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 12));
    // Nothing is assigned here, so the comparison below relies on ReadImageHeader setting the
    // format on failure too.
    ImageFormat format;
    int width = 0, height = 0;
    EXPECT_EQ(platform::ReadImageHeader(c.data, format, width, height), c.format != ImageFormat::kUnknown);
    EXPECT_EQ(format, c.format);
    if (c.format != ImageFormat::kUnknown) {
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
    }
  }
}

TEST(Image, DecodesTheFourFormatsToRgba) {
  struct Case {
    std::string data;
    int width, height;
    bool keepsAlpha;
    int tolerance;  // JPEG is lossy
  } cases[] = {
      {Encode("png", 6, 4), 6, 4, true, 0},
      {Encode("bmp", 6, 4), 6, 4, false, 0},
      {Encode("jpeg", 16, 16), 16, 16, false, 40},
  };
  for (const auto& c : cases) {
    Image image;
    std::string error;
    ASSERT_TRUE(platform::DecodeImage(c.data, 1000, image, error)) << error;
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(c.width * c.height * 4));
    const std::uint8_t* leftTop = image.rgba.data();
    // The two corner pixels lie in different colour halves, so swapped red and blue channels or
    // mirrored rows would show.
    const std::uint8_t* rightBottom = image.rgba.data() + image.rgba.size() - 4;
    EXPECT_NEAR(leftTop[0], 255, c.tolerance);
    EXPECT_NEAR(leftTop[2], 0, c.tolerance);
    EXPECT_EQ(leftTop[3], 255);
    EXPECT_NEAR(rightBottom[2], 255, c.tolerance);
    // BMP and JPEG samples come back without the 128 that was drawn, so their pixels must be fully
    // opaque.
    EXPECT_EQ(rightBottom[3], c.keepsAlpha ? 128 : 255);
  }
  Image gif;
  std::string error;
  // The limit of 1 equals the pixel count of this image, which shows that the limit itself is
  // still allowed.
  ASSERT_TRUE(platform::DecodeImage(Base64(kOnePixelGif), 1, gif, error)) << error;
  EXPECT_EQ(gif.width, 1);
  EXPECT_EQ(gif.rgba.size(), 4u);
}

// Sizes that would make a decoder allocate gigabytes are refused from the
// header; under the address sanitizer an attempted allocation would abort.
TEST(Image, RefusesBeforeDecodingWhatIsTooLarge) {
  // The last case is a complete PNG of 65 × 64 = 4160 pixels, just over the limit, so only its
  // size can cause the refusal. 60000 × 60000 is 3,600,000,000, which does not fit a signed 32-bit
  // int.
  const std::string cases[] = {PngHeader(100000, 100000), Gif(10, 10, 60000, 60000), JpegHeader(65535, 65535),
                               Bmp(1, 0x7FFFFFFF), Encode("png", 65, 64)};
  for (const auto& data : cases) {
    Image image;
    std::string error;
    EXPECT_FALSE(platform::DecodeImage(data, 4096, image, error));
    EXPECT_NE(error.find("is larger than 4096 pixels"), std::string::npos) << error;
    EXPECT_TRUE(image.rgba.empty());
  }
  Image image;
  std::string error;
  EXPECT_FALSE(platform::DecodeImage("<svg/>", 4096, image, error));
  EXPECT_EQ(error, "not a PNG, JPEG, GIF or BMP image");
  // A header that promises more than the data holds.
  EXPECT_FALSE(platform::DecodeImage(PngHeader(16, 16), 4096, image, error));
}

TEST(Image, ScalingAveragesAndKeepsAlpha) {
  Image source;
  source.width = 4;
  source.height = 2;
  // All eight pixels are equal, so averaging must return the same four values; a darker colour
  // would mean that the alpha of 128 had been multiplied in.
  for (int i = 0; i < 8; ++i) source.rgba.insert(source.rgba.end(), {10, 200, 30, 128});
  Image scaled;
  ASSERT_TRUE(platform::ScaleImage(source, 2, 1, scaled));
  EXPECT_EQ(scaled.width, 2);
  EXPECT_EQ(scaled.height, 1);
  EXPECT_EQ(scaled.rgba, (std::vector<std::uint8_t>{10, 200, 30, 128, 10, 200, 30, 128}));
  EXPECT_FALSE(platform::ScaleImage(source, 0, 1, scaled));
  Image broken = source;
  // This leaves 31 bytes where 4 × 2 pixels need 32; a scaler relying on the size alone would read
  // past the end.
  broken.rgba.pop_back();
  EXPECT_FALSE(platform::ScaleImage(broken, 2, 1, scaled));
}

// What a decoder is handed must be whole and bounded in work: an image cut
// short is refused rather than completed with made-up rows, and a JPEG that
// repeats its scans is refused from its structure before any decoding.
TEST(Image, RefusesImagesCutShortAndJpegsOfManyScans) {
  const std::string progressive = image_samples::Jpeg(64, 48, true);
  const std::string baseline = image_samples::Jpeg(64, 48, false);
  const std::string png = Encode("png", 40, 30);
  const std::string gif = Base64(kOnePixelGif);
  const std::string bmp = Encode("bmp", 40, 30);
  // The expected texts spell out 32, so they have to change together with kMaxJpegScans. The cuts
  // fit the end of each format: two bytes are the JPEG end marker, one is the GIF trailer, and
  // twenty take the 12-byte IEND chunk and eight bytes before it.
  struct Case {
    const char* name;
    std::string data;
    const char* refusal;  // empty: decodes
  } cases[] = {
      {"progressive", progressive, ""},
      {"progressive, 32 scans", image_samples::RepeatLastScan(progressive, platform::kMaxJpegScans), ""},
      {"progressive, 33 scans", image_samples::RepeatLastScan(progressive, platform::kMaxJpegScans + 1),
       "the JPEG image has more than 32 scans"},
      {"progressive, 21500 scans", image_samples::RepeatLastScan(progressive, 21500),
       "the JPEG image has more than 32 scans"},
      {"baseline", baseline, ""},
      {"baseline cut short", baseline.substr(0, baseline.size() * 2 / 3), "the JPEG image is cut short"},
      {"baseline without its end marker", baseline.substr(0, baseline.size() - 2), "the JPEG image is cut short"},
      {"png cut short", png.substr(0, png.size() - 20), "the PNG image is cut short"},
      {"gif without its trailer", gif.substr(0, gif.size() - 1), "the GIF image is cut short"},
      {"bmp cut short", bmp.substr(0, bmp.size() - 40), "the BMP image is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    std::string error;
    const bool decoded = platform::DecodeImage(c.data, 4096 * 4096, image, error);
    EXPECT_EQ(decoded, *c.refusal == '\0') << error;
    if (*c.refusal != '\0') {
      // Searching backwards from position 0 can match only at the start, so the error must begin
      // with the expected text but may continue after it.
      EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << error;
      EXPECT_TRUE(image.rgba.empty());
    } else {
      EXPECT_EQ(image.width * image.height * 4, static_cast<int>(image.rgba.size()));
    }
  }
}

// Decodes from many threads at once all succeed: those beyond the few that
// run at a time wait for their turn.
TEST(Image, ConcurrentDecodesTakeTurns) {
  const std::string data = image_samples::Jpeg(256, 256, false);
  // With kConcurrentDecodes at 2, sixteen threads need about eight rounds. The last ones wait for
  // the rounds before them, which must fit into kDecodeTurnWaitSeconds, or those threads are
  // refused and the count falls short.
  constexpr int kThreads = 16;
  std::atomic<int> decoded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      Image image;
      std::string error;
      if (platform::DecodeImage(data, 256 * 256, image, error) && image.width == 256) ++decoded;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(decoded.load(), kThreads);
}

}  // namespace

