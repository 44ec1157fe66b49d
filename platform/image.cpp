/*
 * Turns untrusted-size image bytes into tight RGBA pixels with gdk-pixbuf, and scales such pixels.
 * DecodeImage reads the format and size straight from the bytes, refuses too many pixels, then
 * walks the file's structure to its end. Only after that does it wait for one of a limited number
 * of decode turns, shared by all threads of the process, and run the decoder. The structure
 * walkers read fixed offsets without checking them again, so ReadImageHeader must have accepted
 * the same data first. Pixels leave gdk-pixbuf through CopyPixels, for decoded and scaled images
 * alike.
 */
#include "platform/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <semaphore>

namespace platform {
namespace {

// Drops one reference, so a Loader or Pixbuf may hold only an object whose reference the holder
// owns; a borrowed pointer put in one would be released twice.
struct GObjectDeleter {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using Loader = std::unique_ptr<GdkPixbufLoader, GObjectDeleter>;
using Pixbuf = std::unique_ptr<GdkPixbuf, GObjectDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using ErrorHolder = std::unique_ptr<GError, ErrorDeleter>;

// The four readers do not check bounds: the caller must have made sure that the bytes at `at`
// exist. The casts to uint8_t matter because char may be signed, and a byte such as 0xF4 would
// otherwise spread its sign over the upper bits. Bytes 0x01 0xF4 give 256 + 244 = 500.
std::uint32_t Big16(const std::string& d, std::size_t at) {
  return (static_cast<std::uint8_t>(d[at]) << 8) | static_cast<std::uint8_t>(d[at + 1]);
}
std::uint32_t Big32(const std::string& d, std::size_t at) { return (Big16(d, at) << 16) | Big16(d, at + 2); }
// Lowest byte first: 0x2C 0x01 gives 44 + 256 = 300.
std::uint32_t Little16(const std::string& d, std::size_t at) {
  return static_cast<std::uint8_t>(d[at]) | (static_cast<std::uint8_t>(d[at + 1]) << 8);
}
std::uint32_t Little32(const std::string& d, std::size_t at) { return Little16(d, at) | (Little16(d, at + 2) << 16); }

bool ReadPng(const std::string& d, int& width, int& height) {
  // Signature, then the first chunk, which must be the 13-byte IHDR.
  if (d.size() < 24 || d.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || d.compare(12, 4, "IHDR") != 0) return false;
  // The first chunk's data starts at 16, after the 8-byte signature, the 4-byte length and the
  // 4-byte type; width and height are its first two fields, which is why 24 bytes are enough.
  const std::uint32_t w = Big32(d, 16), h = Big32(d, 20);
  // Beyond this limit the casts to int below would turn negative.
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// Walks the markers to the first start-of-frame segment.
bool ReadJpeg(const std::string& d, int& width, int& height) {
  if (d.size() < 4 || static_cast<std::uint8_t>(d[0]) != 0xFF || static_cast<std::uint8_t>(d[1]) != 0xD8) return false;
  std::size_t at = 2;
  while (at + 1 < d.size()) {
    if (static_cast<std::uint8_t>(d[at]) != 0xFF) return false;
    const std::uint8_t marker = static_cast<std::uint8_t>(d[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // The end of the image or the start of a scan before any frame header means there is no size
    // to report.
    if (marker == 0xD9 || marker == 0xDA || at + 2 > d.size()) return false;
    // The length counts its own two bytes, so 2 is an empty segment, and adding it to `at` lands
    // on the next marker.
    const std::uint32_t length = Big16(d, at);
    if (length < 2) return false;
    // 0xC4, 0xC8 and 0xCC lie within the range of the frame markers but do not start a frame, so
    // reading a size from them would give nonsense.
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      if (length < 7 || at + 7 > d.size()) return false;
      // After the two length bytes and one precision byte come the height, then the width, hence
      // offsets 3 and 5.
      height = static_cast<int>(Big16(d, at + 3));
      width = static_cast<int>(Big16(d, at + 5));
      return width > 0 && height > 0;
    }
    at += length;
  }
  return false;
}

// Skips a run of GIF data sub-blocks (length byte, bytes; 0 ends the run).
bool SkipGifSubBlocks(const std::string& d, std::size_t& at) {
  while (at < d.size()) {
    const std::size_t length = static_cast<std::uint8_t>(d[at]);
    ++at;
    if (length == 0) return true;
    // This may step past the end of the data; the loop then stops and the run counts as
    // unfinished. For 02 AA BB 00, `at` moves on by 4 and the result is true.
    at += length;
  }
  return false;
}

// The logical screen and every image descriptor up to the trailer (or the
// end of the data): the decoder sizes its buffers after each of them.
bool ReadGif(const std::string& d, int& width, int& height) {
  if (d.size() < 13 || (d.compare(0, 6, "GIF87a") != 0 && d.compare(0, 6, "GIF89a") != 0)) return false;
  std::uint32_t w = Little16(d, 6), h = Little16(d, 8);
  std::size_t at = 13;
  const std::uint8_t flags = static_cast<std::uint8_t>(d[10]);
  // A global colour table follows the 13-byte header when the top bit is set: 3 bytes for each of
  // 2^(n+1) colours, where n is the low three bits. n = 0 skips 6 bytes, n = 7 skips 768.
  if (flags & 0x80) at += 3u << ((flags & 7) + 1);
  while (at < d.size()) {
    const std::uint8_t block = static_cast<std::uint8_t>(d[at++]);
    if (block == 0x3B) break;
    if (block == 0x21) {
      // The increment passes the extension's label byte. Data that ends early only stops the walk
      // here, keeping the size found so far; GifIsWholeAndBounded is what refuses such data.
      if (++at > d.size() || !SkipGifSubBlocks(d, at)) break;
    } else if (block == 0x2C) {
      if (at + 9 > d.size()) break;
      // An image may reach beyond the logical screen: on a screen 10 wide, one at left 8 and 6
      // wide raises the width to 14. The sum of two 16-bit values cannot overflow here.
      w = std::max(w, Little16(d, at) + Little16(d, at + 4));
      h = std::max(h, Little16(d, at + 2) + Little16(d, at + 6));
      const std::uint8_t local = static_cast<std::uint8_t>(d[at + 8]);
      at += 9;
      if (local & 0x80) at += 3u << ((local & 7) + 1);
      if (++at > d.size() || !SkipGifSubBlocks(d, at)) break;  // code size, then the data
    } else {
      return false;
    }
  }
  if (w == 0 || h == 0) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

bool ReadBmp(const std::string& d, int& width, int& height) {
  if (d.size() < 26 || d.compare(0, 2, "BM") != 0) return false;
  const std::uint32_t headerSize = Little32(d, 14);
  // 64 bits wide, so that negating the lowest 32-bit height does not overflow; the resulting
  // 2147483648 is then refused by the range check.
  std::int64_t w = 0, h = 0;
  if (headerSize == 12) {
    w = Little16(d, 18);
    h = Little16(d, 20);
  } else if (headerSize >= 40) {
    w = static_cast<std::int32_t>(Little32(d, 18));
    h = static_cast<std::int32_t>(Little32(d, 22));
    if (h < 0) h = -h;  // rows stored from the top
  } else {
    return false;
  }
  if (w <= 0 || h <= 0 || h > 0x7FFFFFFF) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// Walks a JPEG's segments and scans to its end-of-image marker: false, with
// the reason, when the data ends before it (a decoder would make up the
// missing rows) or holds more than kMaxJpegScans scans (each scan of a
// progressive image is another pass over all of its coefficients).
bool JpegIsWholeAndBounded(const std::string& d, std::string& reason) {
  // Starts behind the two-byte start marker that ReadJpeg has checked.
  std::size_t at = 2;
  int scans = 0;
  while (at + 1 < d.size()) {
    if (static_cast<std::uint8_t>(d[at]) != 0xFF) {
      reason = "a JPEG segment does not start with a marker";
      return false;
    }
    const std::uint8_t marker = static_cast<std::uint8_t>(d[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    // Whatever follows the end marker is ignored.
    if (marker == 0xD9) return true;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (at + 2 > d.size()) break;
    const std::uint32_t length = Big16(d, at);
    if (length < 2) {
      reason = "a JPEG segment has a length below 2";
      return false;
    }
    // A length that runs past the data ends the outer loop, which reports the image as cut short.
    at += length;
    if (marker != 0xDA) continue;
    if (++scans > kMaxJpegScans) {
      reason = "the JPEG image has more than " + std::to_string(kMaxJpegScans) + " scans";
      return false;
    }
    // The scan's coded data runs to the next marker other than a restart
    // marker; 0xFF 0x00 is a coded 0xFF.
    while (at + 1 < d.size()) {
      if (static_cast<std::uint8_t>(d[at]) == 0xFF) {
        const std::uint8_t next = static_cast<std::uint8_t>(d[at + 1]);
        // For a run of 0xFF bytes the walk moves on one at a time, so that the last of them is
        // paired with the marker code. The break leaves `at` on the marker for the outer loop to
        // read.
        if (next != 0x00 && next != 0xFF && (next < 0xD0 || next > 0xD7)) break;
      }
      ++at;
    }
  }
  reason = "the JPEG image is cut short (no end-of-image marker)";
  return false;
}

// Walks a PNG's chunks to IEND.
bool PngIsWhole(const std::string& d, std::string& reason) {
  std::size_t at = 8;
  while (at + 8 <= d.size()) {
    // 64 bits wide, so that adding 12 to a length near 2^32 cannot wrap round and send the walk
    // backwards. A first chunk of 13 bytes takes `at` from 8 to 33.
    const std::uint64_t length = Big32(d, at);
    const bool end = d.compare(at + 4, 4, "IEND") == 0;
    at += 12 + length;  // length, type, data, CRC
    // Checked before `end`, so an IEND chunk whose own CRC is missing still counts as cut short.
    if (at > d.size()) break;
    if (end) return true;
  }
  reason = "the PNG image is cut short (no IEND chunk)";
  return false;
}

// Walks a GIF's blocks to its trailer, counting its images: a decoder
// composes every one of them.
bool GifIsWholeAndBounded(const std::string& d, std::string& reason) {
  std::size_t at = 13;
  const std::uint8_t flags = static_cast<std::uint8_t>(d[10]);
  if (flags & 0x80) at += 3u << ((flags & 7) + 1);
  int images = 0;
  while (at < d.size()) {
    const std::uint8_t block = static_cast<std::uint8_t>(d[at++]);
    if (block == 0x3B) return true;
    if (block == 0x21) {
      if (++at > d.size() || !SkipGifSubBlocks(d, at)) break;
    } else if (block == 0x2C) {
      // Counted before the descriptor is read; exactly kMaxGifImages images are still accepted.
      if (++images > kMaxGifImages) {
        reason = "the GIF image holds more than " + std::to_string(kMaxGifImages) + " images";
        return false;
      }
      if (at + 9 > d.size()) break;
      const std::uint8_t local = static_cast<std::uint8_t>(d[at + 8]);
      at += 9;
      if (local & 0x80) at += 3u << ((local & 7) + 1);
      if (++at > d.size() || !SkipGifSubBlocks(d, at)) break;
    } else {
      reason = "the GIF image holds an unknown block";
      return false;
    }
  }
  reason = "the GIF image is cut short (no trailer)";
  return false;
}

// An uncompressed BMP holds every row its header declares after its pixel
// offset; a compressed one at least starts its pixels inside the data.
bool BmpIsWhole(const std::string& d, std::string& reason) {
  const std::uint64_t offset = Little32(d, 10);
  const std::uint32_t headerSize = Little32(d, 14);
  // With a larger header but fewer than 34 bytes of data these stay 0, and the check for zero bits
  // below refuses the image.
  std::uint64_t width = 0, height = 0, bits = 0, compression = 0;
  if (headerSize == 12) {
    width = Little16(d, 18);
    height = Little16(d, 20);
    bits = Little16(d, 24);
  } else if (d.size() >= 34) {
    const auto w = static_cast<std::int32_t>(Little32(d, 18));
    const auto h = static_cast<std::int32_t>(Little32(d, 22));
    width = static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w);
    height = static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h);
    bits = Little16(d, 28);
    compression = Little32(d, 30);
  }
  std::uint64_t needed = offset + 1;
  // Rows are padded to whole groups of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 =
  // 3 groups, so 12 bytes a row.
  if (compression == 0 || compression == 3) needed = offset + (width * bits + 31) / 32 * 4 * height;
  if (bits == 0 || needed > d.size()) {
    reason = "the BMP image is cut short";
    return false;
  }
  return true;
}

// Shared by every thread that decodes, which bounds how many decoders run at the same time.
std::counting_semaphore<kConcurrentDecodes> decodeTurns(kConcurrentDecodes);

// One turn of decodeTurns, held for the life of the object.
class DecodeTurn {
 public:
  // Waits for a limited time and may end without a turn, so the caller must ask Taken() before
  // decoding.
  DecodeTurn() : taken_(decodeTurns.try_acquire_for(std::chrono::seconds(kDecodeTurnWaitSeconds))) {}
  ~DecodeTurn() {
    // Releasing a turn that was never taken would raise the count above its limit. Copying is
    // deleted for the same reason: two objects would give back one turn.
    if (taken_) decodeTurns.release();
  }
  DecodeTurn(const DecodeTurn&) = delete;
  DecodeTurn& operator=(const DecodeTurn&) = delete;
  bool Taken() const { return taken_; }

 private:
  bool taken_;
};

// The names are the ones gdk-pixbuf knows its loaders by. DecodeImage calls this only after the
// header was recognised, so it does not get the null result.
const char* LoaderName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng: return "png";
    case ImageFormat::kJpeg: return "jpeg";
    case ImageFormat::kGif: return "gif";
    case ImageFormat::kBmp: return "bmp";
    default: return nullptr;
  }
}

// The pixbuf's pixels as a tight RGBA image.
bool CopyPixels(GdkPixbuf* pixbuf, Image& image) {
  // Makes a new pixbuf with four channels; an image without alpha becomes fully opaque, and one
  // that has alpha keeps it. `image` is not touched until the format checks below have passed.
  Pixbuf withAlpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!withAlpha || gdk_pixbuf_get_bits_per_sample(withAlpha.get()) != 8 ||
      gdk_pixbuf_get_n_channels(withAlpha.get()) != 4) {
    return false;
  }
  const int width = gdk_pixbuf_get_width(withAlpha.get());
  const int height = gdk_pixbuf_get_height(withAlpha.get());
  const int stride = gdk_pixbuf_get_rowstride(withAlpha.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(withAlpha.get());
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    // Goes row by row because the pixbuf's rows may be padded while the target's are not: a row 3
    // pixels wide is 12 bytes in the target, whatever the stride. Copying `stride` bytes instead
    // would overrun the target.
    std::memcpy(image.rgba.data() + static_cast<std::size_t>(row) * width * 4,
                pixels + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(width) * 4);
  }
  return true;
}

}  // namespace

// The formats begin with different bytes, so at most one reader can match. Width and height mean
// something only when the result is true, as a failing reader may already have written to them.
bool ReadImageHeader(const std::string& data, ImageFormat& format, int& width, int& height) {
  format = ImageFormat::kUnknown;
  if (ReadPng(data, width, height)) {
    format = ImageFormat::kPng;
  } else if (ReadJpeg(data, width, height)) {
    format = ImageFormat::kJpeg;
  } else if (ReadGif(data, width, height)) {
    format = ImageFormat::kGif;
  } else if (ReadBmp(data, width, height)) {
    format = ImageFormat::kBmp;
  }
  return format != ImageFormat::kUnknown;
}

bool IsWholeAndBounded(const std::string& data, ImageFormat format, std::string& reason) {
  switch (format) {
    case ImageFormat::kJpeg: return JpegIsWholeAndBounded(data, reason);
    case ImageFormat::kPng: return PngIsWhole(data, reason);
    case ImageFormat::kGif: return GifIsWholeAndBounded(data, reason);
    case ImageFormat::kBmp: return BmpIsWhole(data, reason);
    default:
      reason = "not a PNG, JPEG, GIF or BMP image";
      return false;
  }
}

// On false `error` holds the reason and `image` is unchanged by the checks here, as only a
// successful CopyPixels fills it.
bool DecodeImage(const std::string& data, std::uint64_t maxPixels, Image& image, std::string& error) {
  ImageFormat format;
  int width = 0, height = 0;
  if (!ReadImageHeader(data, format, width, height)) {
    error = "not a PNG, JPEG, GIF or BMP image";
    return false;
  }
  // Both sides are positive ints, so the product stays below 2^62 in 64 bits.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > maxPixels) {
    error = "the image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is larger than " +
            std::to_string(maxPixels) + " pixels";
    return false;
  }
  if (!IsWholeAndBounded(data, format, error)) return false;
  // Taken after the cheap checks, so refused data never occupies a turn. Declared before the
  // loader, it is destroyed after it, and the turn is returned only once the decoder's memory is
  // released.
  const DecodeTurn turn;
  if (!turn.Taken()) {
    error = "too many images are being decoded; no turn came within " + std::to_string(kDecodeTurnWaitSeconds) + " s";
    return false;
  }
  GError* rawError = nullptr;
  // Only the decoder of the format the header shows: the data never picks a
  // decoder of its own.
  Loader loader(gdk_pixbuf_loader_new_with_type(LoaderName(format), &rawError));
  ErrorHolder failure(rawError);
  if (!loader) {
    error = failure ? failure->message : "no decoder";
    return false;
  }
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.data()), data.size(),
                                               &rawError);
  failure.reset(rawError);
  rawError = nullptr;
  // The loader must be closed before its last reference goes, even after a failed write. In that
  // case no error is asked for, so that the write's own message survives in `failure`.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &rawError : nullptr);
  if (written) failure.reset(rawError);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!written || !closed || !pixbuf) {
    error = failure ? failure->message : "the image cannot be decoded";
    return false;
  }
  // The limit is applied again to the size the decoder really produced, which need not match what
  // the header reader found.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)) * static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf));
  if (pixels > maxPixels || !CopyPixels(pixbuf, image)) {
    error = "the decoded image cannot be used";
    return false;
  }
  return true;
}

bool ScaleImage(const Image& source, int width, int height, Image& scaled) {
  // The buffer must hold exactly width * height * 4 bytes, because gdk-pixbuf is given a bare
  // pointer and would read past a shorter one.
  if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0 ||
      source.rgba.size() != static_cast<std::size_t>(source.width) * source.height * 4) {
    return false;
  }
  // Borrows the source's pixels without copying or freeing them, so `source` must stay unchanged
  // until the scaling is done.
  Pixbuf from(gdk_pixbuf_new_from_data(source.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, source.width, source.height,
                                       source.width * 4, nullptr, nullptr));
  if (!from) return false;
  Pixbuf to(gdk_pixbuf_scale_simple(from.get(), width, height, GDK_INTERP_BILINEAR));
  return to && CopyPixels(to.get(), scaled);
}

}  // namespace platform
