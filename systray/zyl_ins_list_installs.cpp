/*
 * Lists installed products by walking two registry layouts and keeping the entries that pass three
 * filters. The setters only store text; each GetInstallations call opens the keys again, walks the
 * three-level layout and then the one-level common layout, and applies the filters entry by entry.
 * The small helpers turn registry exceptions into a closed key, an empty list or a default value,
 * so one unreadable key does not end the walk. Callers that got the object from the factory hand
 * it back through Destroy.
 */
#include "systray/zyl_ins_list_installs.h"

#include <exception>
#include <new>
#include <utility>

#include "launcher/foundation/win_registry.h"

namespace {

constexpr const char* kFirstLayoutKey = "SOFTWARE\\Quorvane\\Cygnet";
constexpr const char* kCommonLayoutKey = "SOFTWARE\\Quorvane\\Cygnet_Common";

// The type filter: empty or "*" matches every type; a trailing "*" matches
// by prefix, anything else exactly. Bytes, case-sensitive.
class TypeFilter {
 public:
  explicit TypeFilter(const std::string& filter) {
    // Only one trailing star is taken off: "ABC*" becomes the prefix "ABC", "*" becomes the empty
    // prefix that fits every type, and "AB**" looks for types that begin with "AB*".
    if (!filter.empty() && filter.back() == '*') {
      text_ = filter.substr(0, filter.size() - 1);
      prefix_ = true;
    } else {
      text_ = filter;
      prefix_ = filter.empty();
    }
  }
  bool Matches(const std::string& type) const {
    return prefix_ ? type.compare(0, text_.size(), text_) == 0 && type.size() >= text_.size() : type == text_;
  }

 private:
  std::string text_;
  bool prefix_ = false;
};

// There is no wildcard here: a filter of "*" lets through only a value that is itself "*".
bool FilterLets(const std::string& filter, const std::string& value) { return filter.empty() || filter == value; }

// A registry key opened read-only, or none when it cannot be (the failure is
// absorbed: the caller goes on with the next key).
WinRegistry::KeyHolder OpenOrNone(const std::string& path) {
  try {
    // The view is chosen once, at the top key; the keys below are opened relative to their parent
    // without forcing a view.
    return WinRegistry::OpenKey(WinRegistry::kLocalMachine, path, WinRegistry::kReadOnly, WinRegistry::kForce64RegView);
  } catch (const std::exception&) {
    return {};
  }
}

WinRegistry::KeyHolder OpenOrNone(const WinRegistry::KeyHolder& parent, const std::string& name) {
  try {
    return WinRegistry::OpenKey(parent, name, WinRegistry::kReadOnly, WinRegistry::kDoNotForceRegView);
  } catch (const std::exception&) {
    return {};
  }
}

// The sub-key names of an open key; none when it is not open or cannot be
// listed.
std::vector<std::string> SubkeysOrNone(const WinRegistry::KeyHolder& key) {
  std::vector<std::string> names;
  if (!key.IsOpen()) return names;
  try {
    WinRegistry::GetSubkeys(key, names);
  } catch (const std::exception&) {
    // Names collected before the failure are dropped, so a listing is either complete or empty.
    names.clear();
  }
  return names;
}

// A text value, or `fallback` when it cannot be read.
std::string ValueOr(const WinRegistry::KeyHolder& key, const std::string& name, const std::string& fallback) {
  std::string value;
  try {
    WinRegistry::GetValue(key, name, value, WinRegistry::kDoNotForceRegView);
    return value;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// The virtual destructors are defined here, outside the header, so that the library holds the
// virtual tables and callers do not need to emit their own.
ZYLInsListInstallsIface::~ZYLInsListInstallsIface() = default;

ZYLInsListInstallsAPI::ZYLInsListInstallsAPI() = default;
ZYLInsListInstallsAPI::ZYLInsListInstallsAPI(const ZYLInsListInstallsAPI& other) = default;
// A moved-from object stays usable, but the content of its filters is unspecified; set them again
// before listing with it.
ZYLInsListInstallsAPI::ZYLInsListInstallsAPI(ZYLInsListInstallsAPI&& other) noexcept = default;
ZYLInsListInstallsAPI& ZYLInsListInstallsAPI::operator=(const ZYLInsListInstallsAPI& other) = default;
ZYLInsListInstallsAPI& ZYLInsListInstallsAPI::operator=(ZYLInsListInstallsAPI&& other) noexcept = default;
ZYLInsListInstallsAPI::~ZYLInsListInstallsAPI() = default;

void ZYLInsListInstallsAPI::SetGALevel(const std::string& gaLevel) { gaLevel_ = gaLevel; }
void ZYLInsListInstallsAPI::SetInstallationType(const std::string& installationType) {
  installationType_ = installationType;
}
void ZYLInsListInstallsAPI::SetHFLevel(const std::string& hfLevel) { hfLevel_ = hfLevel; }

std::vector<ZYLInsListInstallsItem> ZYLInsListInstallsAPI::GetInstallations() const {
  std::vector<ZYLInsListInstallsItem> result;
  const WinRegistry::KeyHolder first = OpenOrNone(kFirstLayoutKey);
  const std::vector<std::string> gaLevels = SubkeysOrNone(first);
  const WinRegistry::KeyHolder common = OpenOrNone(kCommonLayoutKey);
  const std::vector<std::string> commonTypes = SubkeysOrNone(common);
  const TypeFilter typeFilter(installationType_);

  // A closed key yields no sub-key names, so the inner loops run only under a parent that did
  // open.
  for (const std::string& ga : gaLevels) {
    const WinRegistry::KeyHolder gaKey = OpenOrNone(first, ga);
    for (const std::string& type : SubkeysOrNone(gaKey)) {
      const WinRegistry::KeyHolder typeKey = OpenOrNone(gaKey, type);
      for (const std::string& id : SubkeysOrNone(typeKey)) {
        const WinRegistry::KeyHolder installation = OpenOrNone(typeKey, id);
        // A key that cannot be opened still lists with the defaults: only
        // its values are unreadable.
        std::string path = installation.IsOpen() ? ValueOr(installation, "Path", "") : "";
        std::string spLevel = installation.IsOpen() ? ValueOr(installation, "SPlevel", "UNKNOWN") : "UNKNOWN";
        // The filter comes after the read because the HF filter needs "SPlevel", with its default:
        // an installation without that value passes the filter "UNKNOWN".
        if (!FilterLets(gaLevel_, ga) || !typeFilter.Matches(type) || !FilterLets(hfLevel_, spLevel)) continue;
        result.push_back({ga, type, std::move(spLevel), id, std::move(path)});
      }
    }
  }

  for (const std::string& type : commonTypes) {
    const WinRegistry::KeyHolder typeKey = OpenOrNone(common, type);
    // Here the GA level is a value inside the key, not a key name, so an entry that cannot be
    // opened is skipped, whereas the first layout still lists it.
    if (!typeKey.IsOpen()) continue;
    std::string ga = ValueOr(typeKey, "GAlevel", "");
    std::string path = ValueOr(typeKey, "Path", "");
    std::string spLevel = ValueOr(typeKey, "SPlevel", "UNKNOWN");
    if (!FilterLets(gaLevel_, ga) || !typeFilter.Matches(type) || !FilterLets(hfLevel_, spLevel)) continue;
    // The moves come after the filters have read the strings; `type` belongs to the constant list
    // and is copied.
    result.push_back({std::move(ga), type, std::move(spLevel), "NONE", std::move(path)});
  }
  return result;
}

// Valid only for an object made with `new`, such as the factory's, and neither the object nor a
// pointer to it may be used afterwards.
void ZYLInsListInstallsAPI::Destroy() { delete this; }

// The nothrow form reports a failed allocation as nullptr, so no exception for it crosses the C
// interface; callers must check the result.
extern "C" ZYLInsListInstallsAPI* GetZYLSysInsListInstallsAPI() { return new (std::nothrow) ZYLInsListInstallsAPI(); }
