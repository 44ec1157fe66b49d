// Images for icons: decoding PNG, JPEG, GIF and BMP data and resampling it,
// with gdk-pixbuf (the image library the tray program uses as well).
//
// The data comes from web pages. Its format and pixel size are read from its
// own header first, by the small readers here, and data of another format or
// of more pixels than the caller allows is refused before any decoder
// allocates the image: a few header bytes can otherwise claim gigabytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// width × height pixels, rows from the top, 4 bytes per pixel: red, green,
// blue and alpha (not premultiplied).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif, kBmp };

// The format and size the header of `data` declares. For a GIF the size
// covers every frame as well as the logical screen. False, with kUnknown,
// when the data is none of the four formats or its header is cut short or
// malformed.
bool ReadImageHeader(const std::string& data, ImageFormat& format, int& width, int& height);

// The most scans a JPEG may hold: each scan of a progressive image is one
// more pass of the decoder over the whole image (an encoder's progressive
// image has about ten), so a small file that repeats a scan thousands of
// times would hold a decoder for minutes.
inline constexpr int kMaxJpegScans = 32;
// The most images a GIF may hold: the decoder composes each one.
inline constexpr int kMaxGifImages = 256;

// Whether `data`, whose header shows `format`, is whole and bounded in the
// work it asks of a decoder: a JPEG reaches its end-of-image marker after at
// most kMaxJpegScans scans, a PNG its IEND chunk, a GIF its trailer after at
// most kMaxGifImages images, an uncompressed BMP holds every declared row. An
// image cut short is refused rather than completed with made-up rows. False,
// with a text for the log, otherwise.
bool IsWholeAndBounded(const std::string& data, ImageFormat format, std::string& reason);

// Decoding takes memory in proportion to the image's pixels (a few hundred
// MiB for 4096 × 4096): at most this many decodes run at once in the
// process, and a decode that finds no turn within kDecodeTurnWaitSeconds is
// refused.
inline constexpr int kConcurrentDecodes = 2;
inline constexpr int kDecodeTurnWaitSeconds = 30;

// Decodes the first image of `data`. False, with a text for the log, when the
// format is unknown, the declared size has more than `maxPixels` pixels, the
// data is not IsWholeAndBounded, no turn came, or decoding fails.
bool DecodeImage(const std::string& data, std::uint64_t maxPixels, Image& image, std::string& error);

// The image resampled to width × height (both at least 1), with a filter
// that averages the covered area when shrinking. False when the sizes are
// not positive or memory runs out.
bool ScaleImage(const Image& source, int width, int height, Image& scaled);

}  // namespace platform
