// Arbitrary text through the path grammar: building, appending a component,
// appending an outside name and splitting off the parent. Checks what the
// grammar promises: a stored absolute path is in normal form, an outside name
// never climbs or adds more than one component, and a parent is a prefix of
// its path. Nothing touches the file system.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsNormalAbsolute(const std::string& text) {
  if (text == "/") return true;
  if (text.empty() || text.front() != '/' || text.back() == '/') return false;
  return text.find("//") == std::string::npos && text.find("/./") == std::string::npos &&
         text.find("/../") == std::string::npos && text.substr(text.size() - 2) != "/." &&
         (text.size() < 3 || text.substr(text.size() - 3) != "/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first '|' splits the input into a path text and a component.
  const std::size_t bar = input.find('|');
  const std::string_view text = input.substr(0, bar);
  const std::string_view component = bar == std::string_view::npos ? std::string_view() : input.substr(bar + 1);

  ZYLSysPath path;
  if (path.BuildFromUTF8(text) != S_OK) {
    Require(path.GetKind() == 1);
    return 0;
  }
  const std::string stored = path.ToUTF8();
  if (path.GetKind() == 0x02) Require(IsNormalAbsolute(stored));

  int error = 0;
  const ZYLSysPath parent = path.GetParent(&error);
  if (error == S_OK) Require(stored.rfind(parent.ToUTF8(), 0) == 0);

  ZYLSysPath named(path);
  if (named.AppendName(component) == S_OK) {
    const std::string joined = named.ToUTF8();
    Require(joined.size() > stored.size());
    Require(joined.rfind(stored, 0) == 0);
    // The name is one component below the path.
    int parentError = 0;
    if (stored.back() != '/') Require(named.GetParent(&parentError).ToUTF8() == stored);
  } else {
    Require(named.ToUTF8() == stored);
  }

  ZYLSysPath appended(path);
  if (appended.AppendUTF8(component) == S_OK && appended.GetKind() == 0x02) {
    Require(IsNormalAbsolute(appended.ToUTF8()));
  }
  return 0;
}
