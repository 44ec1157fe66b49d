// Test and benchmark support: JPEG samples written with the JPEG library,
// baseline or progressive, and a progressive one whose last scan is repeated
// to stand for a hostile image of many scans.
#pragma once

#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace image_samples {

// A width × height colour image of noise (seeded, so the same each run), or
// of one flat grey when `noise` is false, encoded at `quality`, progressive or
// not. A flat image is small in bytes for its pixels, and its refining scans
// are a few bytes each while a decoder still passes over every block.
inline std::string Jpeg(int width, int height, bool progressive, int quality = 90, bool noise = true) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  std::uint32_t seed = 12345;
  while (cinfo.next_scanline < cinfo.image_height) {
    for (auto& byte : row) {
      seed = seed * 1103515245u + 12345u;
      byte = noise ? static_cast<unsigned char>(seed >> 24) : 128;
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string data(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return data;
}

// The progressive image with its last scan repeated until the data holds
// `scans` scans, or until it is at least `minBytes` long.
inline std::string RepeatLastScan(const std::string& progressive, int scans, std::size_t minBytes = 0) {
  const std::size_t lastScan = progressive.rfind("\xFF\xDA");
  const std::size_t end = progressive.rfind("\xFF\xD9");
  const std::string scan = progressive.substr(lastScan, end - lastScan);
  int have = 0;
  for (std::size_t at = progressive.find("\xFF\xDA"); at != std::string::npos; at = progressive.find("\xFF\xDA", at + 2)) {
    ++have;
  }
  std::string out = progressive.substr(0, end);
  while (have < scans || out.size() + 2 < minBytes) {
    out += scan;
    ++have;
  }
  return out + "\xFF\xD9";
}

}  // namespace image_samples
