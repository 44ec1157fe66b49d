// Feeds arbitrary bytes to the framework's JSON document reader. Whatever it
// reads must come back through both writers: the compact text is UTF-8 and
// reads back to the same compact text, the indented text reads back to it
// too, and a copy of the tree writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "platform/utf8.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ZYLSysJSON document;
  ZYLSysJSONValue value;
  const ZYLSysResult result = document.Parse(value, text);
  Check(result == S_OK || result == E_FAIL || result == E_POINTER);
  if (result != S_OK) return 0;

  std::string compact;
  Check(value.Serialize(compact, true, "") == S_OK);
  Check(Utf8::IsValid(compact));

  ZYLSysJSONValue again;
  Check(document.Parse(again, compact) == S_OK);
  std::string compactAgain;
  Check(again.Serialize(compactAgain, true, "") == S_OK);
  Check(compactAgain == compact);

  std::string indented;
  Check(value.Serialize(indented, false, "") == S_OK);
  ZYLSysJSONValue fromIndented;
  Check(document.Parse(fromIndented, indented) == S_OK);
  std::string compactFromIndented;
  Check(fromIndented.Serialize(compactFromIndented, true, "") == S_OK);
  Check(compactFromIndented == compact);

  const ZYLSysJSONValue copy = value;
  std::string compactOfCopy;
  Check(copy.Serialize(compactOfCopy, true, "") == S_OK);
  Check(compactOfCopy == compact);
  return 0;
}
