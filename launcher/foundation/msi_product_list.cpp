/*
 * Looks up the products related to an upgrade code in the registry store and turns what it finds,
 * good or bad, into list entries. The constructor asks for index 0, 1, 2 and so on; each product
 * code comes back in braces and is packed again to reach that product's own keys. The helpers
 * report by status number and fill their output argument only on success; the constructor alone
 * turns a status into text. The upgrade code's key is opened and listed anew for each index, so
 * the indexes fit together only while the listing keeps its order.
 */
#include "launcher/foundation/msi_product_list.h"

#include <algorithm>
#include <cctype>

#include "launcher/foundation/zyl_ins_file.h"
#include "platform/registry.h"

namespace {

// Status numbers of the two package-database queries.
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kMoreData = 234;
constexpr std::uint32_t kNoMoreItems = 259;
constexpr std::uint32_t kUnknownProduct = 1605;
constexpr std::uint32_t kUnknownProperty = 1608;
constexpr std::uint32_t kBadConfiguration = 1610;

constexpr int kMaxQueries = 99;
// The version is read into a buffer of this many UTF-16 units, the NUL
// included; a longer version does not fit.
constexpr std::size_t kVersionBufferUnits = 64;

const char* const kUpgradeCodesKey = "Installer\\UpgradeCodes\\";
const char* const kProductsKey = "Installer\\Products\\";
const char* const kUserDataProductsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\";

// True for empty text too, so the caller checks the length first. The unsigned char parameter
// matters: isxdigit is undefined for negative values other than EOF.
bool IsHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits.
bool IsBracedGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // Index 0 is the brace, so the dashes follow 8, 4, 4 and 4 digits at 9, 14, 19 and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// The product code of a packed one: the groups reversed back, in braces and
// upper case, as the package database answers product codes.
std::string UnpackProductCode(const std::string& packed) {
  // The braces bring the 32 digits to the 34 characters ToPackedGuid demands.
  // "87654321DCBA10FE32547698BADCFE10" comes back as "12345678ABCDEF0123456789ABCDEF01", which
  // then only needs its dashes.
  const std::string braced = "{" + packed + "}";
  std::string digits = MsiProductList::ToPackedGuid(braced);  // the reversal undoes itself
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20, 12) + "}";
}

platform::Error OpenKey(platform::RegistryHive hive, const std::string& path, platform::RegistryKey& key) {
  return platform::RegistryStore(platform::RegistryDefaultRoot())
      .OpenKey(hive, path, platform::RegistryView::kForce64, false, key);
}

// The related product of `upgradeCode` at `index`.
std::uint32_t EnumRelatedProducts(const std::string& upgradeCode, int index, std::string& productCode) {
  if (!IsBracedGuid(upgradeCode)) return kInvalidParameter;
  platform::RegistryKey key;
  const platform::Error opened =
      OpenKey(platform::RegistryHive::kClassesRoot, kUpgradeCodesKey + MsiProductList::ToPackedGuid(upgradeCode), key);
  // Tested before the general failure below, because a missing key is also an error but here
  // simply means an empty list.
  if (opened.code == platform::kFileNotFound) return kNoMoreItems;  // no product was ever related
  std::vector<std::string> products;
  if (opened || key.ListValues(products)) return kBadConfiguration;
  if (index >= static_cast<int>(products.size())) return kNoMoreItems;
  const std::string& packed = products[static_cast<std::size_t>(index)];
  // Must precede the unpacking: for a name of another length ToPackedGuid can return an empty
  // string, and substr(8, 4) on that throws, which the constructor promises not to do.
  if (packed.size() != 32 || !IsHex(packed)) return kBadConfiguration;
  productCode = UnpackProductCode(packed);
  return kSuccess;
}

// The property "VersionString" of a product.
std::uint32_t GetProductVersionString(const std::string& productCode, std::string& version) {
  const std::string packed = MsiProductList::ToPackedGuid(productCode);
  platform::RegistryKey key;
  // Only the presence of this key counts. None of its values is read, and the same key object is
  // reused for the install properties.
  const platform::Error registered = OpenKey(platform::RegistryHive::kClassesRoot, kProductsKey + packed, key);
  if (registered.code == platform::kFileNotFound) return kUnknownProduct;
  if (registered) return kBadConfiguration;
  const platform::Error opened = OpenKey(platform::RegistryHive::kLocalMachine,
                                         kUserDataProductsKey + packed + "\\InstallProperties", key);
  if (opened.code == platform::kFileNotFound) return kUnknownProperty;
  if (opened) return kBadConfiguration;
  platform::RegistryValue value;
  const platform::Error read = key.ReadValue("DisplayVersion", value);
  // A missing value gives the same status as a missing InstallProperties key, so the caller cannot
  // tell the two apart.
  if (read.code == platform::kFileNotFound) return kUnknownProperty;
  if (read) return kBadConfiguration;
  // Counted in UTF-16 units, not bytes of the stored text. With the NUL taking one of the 64, a
  // version of 63 units passes and one of 64 gives kMoreData, leaving the output empty.
  if (ZYLInsFile::ToUtf16(value.data).size() >= kVersionBufferUnits) return kMoreData;
  version = value.data;
  return kSuccess;
}

}  // namespace

std::string MsiProductList::ToPackedGuid(const std::string& guid) {
  std::string digits;
  std::copy_if(guid.begin(), guid.end(), std::back_inserter(digits), [](char c) { return c != '-'; });
  // 32 digits plus two braces. Only the count is checked, not the braces or the digits, so callers
  // that need a real GUID test it with IsBracedGuid.
  if (digits.size() != 34) return std::string();
  static const int kGroups[] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  std::string packed;
  // Starts behind the opening brace; the group lengths add up to 32, so the closing brace is never
  // copied.
  std::size_t at = 1;
  for (int length : kGroups) {
    std::string group = digits.substr(at, static_cast<std::size_t>(length));
    std::reverse(group.begin(), group.end());
    packed += group;
    at += static_cast<std::size_t>(length);
  }
  return packed;
}

MsiProductList::MsiProductList(const std::string& upgradeCode) {
  const std::string packedUpgradeCode = ToPackedGuid(upgradeCode);
  // Bounds the list to 99 entries, since each pass adds at most one.
  for (int index = 0; index < kMaxQueries; ++index) {
    std::string productCode;
    const std::uint32_t status = EnumRelatedProducts(upgradeCode, index, productCode);
    if (status == kNoMoreItems) break;
    if (status == kInvalidParameter) {
      entries_.push_back({"", "An invalid parameter was passed to the function", "Invalid Upgrade Code: " + upgradeCode,
                          kInvalidParameter});
      // The code would be just as invalid at the next index, so one entry is enough.
      break;
    }
    if (status == kBadConfiguration) {
      entries_.push_back({"", "The configuration data is corrupt",
                          "Invalid value in HKEY_CLASSES_ROOT\\Installer\\UpgradeCodes\\" + packedUpgradeCode,
                          kBadConfiguration});
      // A malformed value name uses up its own index only, so the products listed after it are
      // still reported.
      continue;
    }
    if (status != kSuccess) {
      entries_.push_back({"", "MsiEnumRelatedProducts failed", "Unknown error for Upgrade Code: " + upgradeCode, status});
      continue;
    }
    std::string version;
    const std::uint32_t versionStatus = GetProductVersionString(productCode, version);
    const std::string packedProductCode = ToPackedGuid(productCode);
    switch (versionStatus) {
      case kSuccess:
        entries_.push_back({version, "", "", kSuccess});
        break;
      case kUnknownProduct:
        entries_.push_back({"", "The product is unadvertised or uninstalled",
                            "Unknown key HKEY_CLASSES_ROOT\\Installer\\Products\\" + packedProductCode, kUnknownProduct});
        break;
      case kUnknownProperty:
        entries_.push_back({"", "The property is unrecognized",
                            "Invalid data in HKEY_LOCAL_MACHINE\\" + std::string(kUserDataProductsKey) + packedProductCode,
                            kUnknownProperty});
        break;
      // Takes kMoreData for an overlong version and kBadConfiguration for a key or value that
      // could not be read; the entry keeps the number to tell them apart.
      default:
        entries_.push_back({"", "MsiGetProductInfo failed", "Unknown error for Product Code: " + productCode, versionStatus});
        break;
    }
  }
}
