// One downloadable installation medium: where its archive is, its name, its
// expected hash and size. The media look-up builds one per medium the media
// web service names; the installation steps read it; its JSON form travels to
// the user's helper with a download and is read back there.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/foundation/json_value.h"

class MediaInfo {
 public:
  // Hash algorithm ids; the JSON form carries the number.
  enum HashAlgorithm : std::int32_t {
    kNone = 0,
    kMd5 = 1,
  };

  // Empty texts, no algorithm, size 0, neither hot fix nor valid.
  MediaInfo() = default;
  // A valid record from its fields. The only label accepted is "md5" in any
  // letter case; any other throws std::range_error
  // "Invalid hash algorithm label [<label>]".
  MediaInfo(std::string downloadLink, std::string fileName, std::string hash, std::int64_t size,
            const std::string& hashAlgorithmLabel, std::string cafDownloadLink, std::string desc, bool isHF,
            std::string codelevel);
  // The helper's reading of the JSON form (ToJSON). A null value leaves an
  // empty, invalid record, with an error line. Texts that are missing or not
  // Strings stay empty; "isHF" other than a Boolean stays false. Throws
  // std::range_error "Invalid hash algorithm label id [<id>]" when
  // "hashAlgorithmLabel" is not the Number 1 (a missing or non-Number label
  // reads as 0), std::invalid_argument "invalid stoll argument" for a missing
  // or empty "size" or one without leading digits, std::out_of_range
  // "stoll argument out of range" for one beyond 64 bits.
  explicit MediaInfo(const JSON::ValuePtr& value);

  // {"fileName", "downloadLink", "desc", "cafDownloadLink", "hash",
  // "hashAlgorithmLabel" (Number), "codelevel", "size" (String of decimal
  // digits), "isHF"}; empty texts are written as null.
  JSON::ValuePtr ToJSON() const;
  // "MediaInfo [fileName=..., downloadLink=..., desc=..., cafDownloadLink=...,
  // hash=..., hashAlgorithmLabel=<id>, codelevel=..., size=<bytes>,
  // isHF=true|false, isValid=true|false]".
  std::string ToString() const;

  const std::string& GetHash() const { return hash; }
  const std::string& GetCodeLevel() const { return codelevel; }
  const std::string& GetFileName() const { return fileName; }
  const std::string& GetDownloadLink() const { return downloadLink; }
  const std::string& GetCafDownloadLink() const { return cafDownloadLink; }
  const std::string& GetDesc() const { return desc; }
  HashAlgorithm GetHashAlgorithm() const { return hashAlgorithm; }
  std::int64_t GetSize() const { return size; }
  // The most bytes the medium's archive may have: its announced size (0 for
  // a negative one). The media look-up announces whole mebibytes (its
  // rounding is the platform's), so a size that is a whole number of them
  // may reach the next one. The helper's download and the daemon's copy
  // into its strongbox take no more.
  std::uint64_t GetDownloadBound() const;
  bool IsHF() const { return isHF; }
  bool IsValid() const { return isValid; }

 private:
  std::string downloadLink;
  std::string fileName;
  std::string cafDownloadLink;
  std::string desc;
  // Normally eight date digits, "T", six time digits and "Z".
  std::string codelevel;
  // Lower-case hexadecimal.
  std::string hash;
  HashAlgorithm hashAlgorithm = kNone;
  // Bytes.
  std::int64_t size = 0;
  bool isHF = false;
  bool isValid = false;
};
