// The content list "cafs.data" of an unpacked installation medium: one line
// per CAF (content file) with its key, hash, size, and optionally whether it
// is a delta and whether it is a top product. The list lies in the folder
// "inst" of the medium's first volume.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class MediaContent {
 public:
  // Files larger than this are refused before they are read: the list comes
  // with a downloaded medium.
  static constexpr std::uint64_t kMaxFileBytes = 4u * 1024u * 1024u;

  MediaContent() = default;
  // Records the media root (the folder that holds the volume folders) and its
  // name, and looks for "<mediaFolder>/1/inst/cafs.data": cafsDataPath is
  // that path when it exists, else empty with an error line.
  MediaContent(std::string mediaName, std::string mediaFolder);

  // Reads the list, once, into a fresh record. Each line is split at every
  // single space, keeping empty fields; a line with fewer than two fields is
  // skipped; field 3 is read as std::stoull reads decimal text (leading
  // digits, so "12MB" is 12); field 4 "DELTA" and field 5 "TOP_PRODUCT" mark
  // the key. False, with an error line, when the file is missing, empty,
  // larger than kMaxFileBytes or unreadable, or when a size field has no
  // leading digits or does not fit 64 bits: the caller must then treat the
  // medium as unusable (the record is left partly filled and not parsed).
  bool Parse();

  const std::string& GetMediaFolder() const { return mediaFolder; }
  const std::string& GetMediaName() const { return mediaName; }
  bool IsParsed() const { return parsed; }

  const std::map<std::string, std::string>& GetCafHashes() const { return cafHashes; }
  const std::map<std::string, std::uint64_t>& GetCafSizes() const { return cafSizes; }
  const std::vector<std::string>& GetDeltaCafs() const { return deltaCafs; }
  const std::vector<std::string>& GetTopProducts() const { return topProducts; }
  const std::string& GetCafsDataPath() const { return cafsDataPath; }
  std::uint64_t GetTotalCafSize() const { return totalCafSize; }

 private:
  // A later line with the same key replaces the hash and the size.
  std::map<std::string, std::string> cafHashes;
  std::map<std::string, std::uint64_t> cafSizes;
  // In file order; a key may occur twice.
  std::vector<std::string> deltaCafs;
  std::vector<std::string> topProducts;
  std::string mediaFolder;
  std::string cafsDataPath;
  std::string mediaName;
  // Every size read, a repeated key counted each time.
  std::uint64_t totalCafSize = 0;
  bool parsed = false;
};
