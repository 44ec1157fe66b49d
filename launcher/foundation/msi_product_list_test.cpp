/*
 * Checks the packed GUID form and the list built from a registry store that each list test fills
 * for itself. AddProduct writes the keys the lookup reads, and its arguments decide which of them
 * are left out, so each product can be steered into one chosen outcome. Expected entries are
 * compared field by field, which pins the message texts, the key paths in the details and the
 * status numbers.
 */
#include "launcher/foundation/msi_product_list.h"

#include <gtest/gtest.h>

#include "platform/registry_test_support.h"

namespace {

using platform::RegistryHive;

const char* const kUpgradeCode = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
// Spelled out again because the lookup's own constant is local to its source file; a changed path
// there makes these tests fail.
const char* const kUserData = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\";

// Registers a product under the upgrade code; an empty version leaves the
// install properties out, unregistered leaves the product key out.
void AddProduct(const platform::testing::RegistryFixtureWriter& store, const std::string& productCode,
                const std::string& version, bool registered = true) {
  const std::string packed = MsiProductList::ToPackedGuid(productCode);
  // The product is carried by the value's name; its data stays empty because the lookup lists
  // names only.
  store.String(RegistryHive::kClassesRoot,
               std::string("Installer\\UpgradeCodes\\") + MsiProductList::ToPackedGuid(kUpgradeCode), packed, "");
  if (registered) store.String(RegistryHive::kClassesRoot, "Installer\\Products\\" + packed, "ProductName", "Launcher");
  if (!version.empty()) store.Hklm(kUserData + packed + "\\InstallProperties", "DisplayVersion", version);
}

TEST(MsiProductList, PackedGuids) {
  struct Case {
    const char* guid;
    const char* packed;
  };
  // Covers upper case, lower case kept as given, missing braces (32 characters without dashes),
  // one digit too few (33) and empty text. The last three must give an empty result.
  const Case cases[] = {
      {"{12345678-ABCD-EF01-2345-6789ABCDEF01}", "87654321DCBA10FE32547698BADCFE10"},
      {"{12345678-abcd-ef01-2345-6789abcdef01}", "87654321dcba10fe32547698badcfe10"},
      {"12345678-ABCD-EF01-2345-6789ABCDEF01", ""},
      {"{12345678-ABCD-EF01-2345-6789ABCDEF0}", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.packed, MsiProductList::ToPackedGuid(c.guid)) << c.guid;
}

TEST(MsiProductList, FindsTheRelatedProductsAndReportsEachFault) {
  platform::testing::ScopedRegistryStore store;
  // Listed in byte order of the packed product codes.
  AddProduct(store, "{11111111-0000-0000-0000-000000000001}", "4.21.3");
  AddProduct(store, "{22222222-0000-0000-0000-000000000002}", "4.22.0");
  // Related but without its product key, so the lookup stops at 1605 before it looks for a
  // version.
  AddProduct(store, "{33333333-0000-0000-0000-000000000003}", "", false);
  // Has its product key but no install properties, which gives 1608.
  AddProduct(store, "{44444444-0000-0000-0000-000000000004}", "");
  // 64 characters are one too many for a 64-unit buffer that also holds the NUL, hence 234.
  AddProduct(store, "{55555555-0000-0000-0000-000000000005}", std::string(64, '9'));
  // Ten characters that are not all hexadecimal, so the name is refused before unpacking. It sorts
  // behind the digits and therefore yields the last entry.
  store.String(RegistryHive::kClassesRoot,
               std::string("Installer\\UpgradeCodes\\") + MsiProductList::ToPackedGuid(kUpgradeCode), "not-packed", "");

  const MsiProductList list(kUpgradeCode);
  const std::string packedUpgrade = MsiProductList::ToPackedGuid(kUpgradeCode);
  // The order follows the listing. In the details only the final 03 and 04 of the product codes
  // show the reversal, as 30 and 40.
  const std::vector<MsiProductList::Entry> expected = {
      {"4.21.3", "", "", 0},
      {"4.22.0", "", "", 0},
      {"", "The product is unadvertised or uninstalled",
       "Unknown key HKEY_CLASSES_ROOT\\Installer\\Products\\33333333000000000000000000000030", 1605},
      {"", "The property is unrecognized",
       std::string("Invalid data in HKEY_LOCAL_MACHINE\\") + kUserData + "44444444000000000000000000000040", 1608},
      {"", "MsiGetProductInfo failed", "Unknown error for Product Code: {55555555-0000-0000-0000-000000000005}", 234},
      {"", "The configuration data is corrupt",
       "Invalid value in HKEY_CLASSES_ROOT\\Installer\\UpgradeCodes\\" + packedUpgrade, 1610},
  };
  // Stops the test on a wrong count, so the loop cannot index past the end of the list.
  ASSERT_EQ(expected.size(), list.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const MsiProductList::Entry& got = list.GetEntries()[i];
    EXPECT_EQ(expected[i].version, got.version) << i;
    EXPECT_EQ(expected[i].message, got.message) << i;
    EXPECT_EQ(expected[i].detail, got.detail) << i;
    EXPECT_EQ(expected[i].code, got.code) << i;
  }
}

TEST(MsiProductList, NoProductGivesAnEmptyListAndAnInvalidCodeOneError) {
  platform::testing::ScopedRegistryStore store;
  EXPECT_TRUE(MsiProductList(kUpgradeCode).empty());
  // Well formed but never written to the store: a missing upgrade key means no products, not an
  // error.
  EXPECT_TRUE(MsiProductList("{99999999-0000-0000-0000-000000000009}").empty());
  // No GUID at all, a GUID without braces, and one whose last digit is not hexadecimal. The third
  // has the right length and dashes, so only the digit check can refuse it.
  for (const char* invalid : {"not-a-guid", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FZ}"}) {
    const MsiProductList list(invalid);
    ASSERT_EQ(1u, list.size()) << invalid;
    EXPECT_EQ(87u, list.GetEntries()[0].code);
    EXPECT_EQ("An invalid parameter was passed to the function", list.GetEntries()[0].message);
    EXPECT_EQ(std::string("Invalid Upgrade Code: ") + invalid, list.GetEntries()[0].detail);
    EXPECT_EQ("", list.GetEntries()[0].version);
  }
}

}  // namespace
