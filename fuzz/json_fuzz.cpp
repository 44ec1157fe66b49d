// Feeds arbitrary bytes to the JSON reader. Whatever it reads must come back
// unchanged through the compact writer: reading the compact text again gives
// the same compact text, and that text is UTF-8. Reading from a stream must
// agree with reading from text, and the indented writer and Clone must cope
// with every tree read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "launcher/foundation/json_driver.h"
#include "platform/utf8.h"

namespace {

// Stray bytes go to standard output; the fuzzer does not need to see them.
class QuietStdout {
 public:
  QuietStdout() { std::cout.setstate(std::ios::badbit); }
  ~QuietStdout() { std::cout.clear(); }
};

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QuietStdout quiet;

  JSON::Driver driver;
  const bool ok = driver.Parse(text);
  std::istringstream stream{std::string(text)};
  JSON::Driver fromStream;
  Check(fromStream.Parse(stream) == ok);
  if (!ok) {
    Check(!driver.GetRoot() && !fromStream.GetRoot());
    return 0;
  }
  const std::string compact = driver.ToString();
  Check(Utf8::IsValid(compact));
  Check(fromStream.ToString() == compact);

  JSON::Driver again;
  Check(again.Parse(compact));
  Check(again.ToString() == compact);

  std::ostringstream indented;
  driver.GetRoot()->WritePretty(indented, 0);
  Check(driver.GetRoot()->Clone()->ToString() == compact);
  return 0;
}
