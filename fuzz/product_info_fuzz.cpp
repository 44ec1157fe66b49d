// Feeds arbitrary bytes to the reading of the media web service's answer, as
// if the service had sent them. Nothing may be thrown; a failed reading leaves
// the caller's list as it was; every record read is valid, with a lower-case
// hash and a plain file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/web/product_info.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool PlainFileName(const std::string& name) {
  return name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Stray bytes of the JSON reader go to standard output.
  std::cout.setstate(std::ios::badbit);
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::vector<MediaInfo> media(1);
  const int code = Operations::ReadProductInfoAnswer(answer, {"ABC"}, "20240131T120000Z", media);
  std::cout.clear();
  Check(code == Operations::kProductInfoOk || code == Operations::kProductInfoBadAnswer);
  if (code != Operations::kProductInfoOk) {
    Check(media.size() == 1);
    return 0;
  }
  for (std::size_t i = 1; i < media.size(); ++i) {
    Check(media[i].IsValid());
    Check(media[i].GetCodeLevel() == "20240131T120000Z");
    Check(PlainFileName(media[i].GetFileName()));
    for (char c : media[i].GetHash()) Check(c < 'A' || c > 'Z');
  }
  return 0;
}
