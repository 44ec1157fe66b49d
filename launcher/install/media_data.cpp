/*
 * Builds, checks and serializes the record of one downloadable medium. A record comes either from
 * separate fields or from the JSON that ToJSON writes, and both ways refuse a hash algorithm other
 * than MD5 by throwing. isValid becomes true only on those two successful paths. GetDownloadBound
 * derives the byte limit for the archive from the announced size.
 */
#include "launcher/install/media_data.h"

#include <stdexcept>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_text.h"

namespace {

// A signed 64-bit number as a JSON String of its decimal digits.
JSON::ValuePtr MakeInt64String(std::int64_t value) { return JSON::MakeString(std::to_string(value), false); }

}  // namespace

MediaInfo::MediaInfo(std::string downloadLink, std::string fileName, std::string hash, std::int64_t size,
                     const std::string& hashAlgorithmLabel, std::string cafDownloadLink, std::string desc, bool isHF,
                     std::string codelevel)
    : downloadLink(std::move(downloadLink)),
      fileName(std::move(fileName)),
      cafDownloadLink(std::move(cafDownloadLink)),
      desc(std::move(desc)),
      codelevel(std::move(codelevel)),
      hash(std::move(hash)),
      size(size),
      isHF(isHF),
      isValid(true) {
  bool isMd5 = false;
  if (!ToolBox::IsMd5Label(hashAlgorithmLabel, isMd5)) {
    throw std::range_error("Invalid hash algorithm label [" + hashAlgorithmLabel + "]");
  }
  hashAlgorithm = kMd5;
}

// With no initializer list, the members start from their in-class defaults, so the early return
// for null leaves an empty record whose isValid is false.
MediaInfo::MediaInfo(const JSON::ValuePtr& value) {
  if (!value) {
    Logger::Error("[MediaInfo::MediaInfo] Cannot build MediaInfo from NULL JSON value!");
    return;
  }
  ToolBox::GetJSONValue(value, "fileName", fileName);
  ToolBox::GetJSONValue(value, "downloadLink", downloadLink);
  ToolBox::GetJSONValue(value, "desc", desc);
  ToolBox::GetJSONValue(value, "cafDownloadLink", cafDownloadLink);
  ToolBox::GetJSONValue(value, "codelevel", codelevel);
  ToolBox::GetJSONValue(value, "isHF", isHF);
  ToolBox::GetJSONValue(value, "hash", hash);
  // A label that is missing or not a Number leaves this 0, which the check below refuses like any
  // other wrong id.
  int label = 0;
  ToolBox::GetJSONValue(value, "hashAlgorithmLabel", label);
  if (label != kMd5) throw std::range_error("Invalid hash algorithm label id [" + std::to_string(label) + "]");
  hashAlgorithm = kMd5;
  // Stays empty when "size" is missing or is a JSON Number, and std::stoll then throws
  // std::invalid_argument.
  std::string sizeText;
  ToolBox::GetJSONValue(value, "size", sizeText);
  // std::stoll throws the standard invalid_argument and out_of_range errors
  // with the texts the caller reports.
  size = std::stoll(sizeText);
  isValid = true;
}

std::uint64_t MediaInfo::GetDownloadBound() const {
  constexpr std::uint64_t kMebibyte = 1048576;
  // Negative sizes are clamped before the cast, since -5 would otherwise turn into a value near
  // the top of the unsigned range.
  const std::uint64_t announced = static_cast<std::uint64_t>(size < 0 ? 0 : size);
  // 1048576 gives 2097152, while 5000 stays 5000. Zero is excluded explicitly because it is also a
  // multiple and would otherwise allow one mebibyte.
  return announced > 0 && announced % kMebibyte == 0 ? announced + kMebibyte : announced;
}

// The order of the Set calls is the order of the keys in the text. The flag true writes an empty
// text as null, which the JSON constructor reads back as empty.
JSON::ValuePtr MediaInfo::ToJSON() const {
  auto object = JSON::MakeObject();
  object->Set("fileName", JSON::MakeString(fileName, true));
  object->Set("downloadLink", JSON::MakeString(downloadLink, true));
  object->Set("desc", JSON::MakeString(desc, true));
  object->Set("cafDownloadLink", JSON::MakeString(cafDownloadLink, true));
  object->Set("hash", JSON::MakeString(hash, true));
  object->Set("hashAlgorithmLabel", JSON::MakeNumber(std::to_string(hashAlgorithm)));
  object->Set("codelevel", JSON::MakeString(codelevel, true));
  // Written as a String because the JSON constructor reads the size as text and refuses a Number.
  object->Set("size", MakeInt64String(size));
  object->Set("isHF", JSON::MakeBool(isHF));
  return object;
}

std::string MediaInfo::ToString() const {
  return "MediaInfo [fileName=" + fileName + ", downloadLink=" + downloadLink + ", desc=" + desc +
         ", cafDownloadLink=" + cafDownloadLink + ", hash=" + hash +
         ", hashAlgorithmLabel=" + std::to_string(hashAlgorithm) + ", codelevel=" + codelevel +
         ", size=" + std::to_string(size) + ", isHF=" + ToolBox::ToString(isHF) +
         ", isValid=" + ToolBox::ToString(isValid) + "]";
}
