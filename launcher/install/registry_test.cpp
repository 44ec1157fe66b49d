/*
 * Checks the registry search against a fixture of good, damaged and misplaced keys, and the
 * virtual registry's reads value by value. The RegistrySearch tests run twice over the same
 * fixture, once on a scoped system store and once on the virtual registry, so both must give the
 * same records in the same order. The VirtualRegistry tests cover the mode switch and the value
 * file format. The mode is process-wide state, so both fixtures reset it before and after each
 * test.
 */
#include "launcher/install/registry.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "platform/registry_test_support.h"

namespace {

using platform::RegistryHive;
using platform::RegistryView;
using platform::testing::RegistryFixtureWriter;

// Installation folders that exist on every system, so the ids below are fixed.
// They were computed with an independent FNV-1a (Python) over the id strings.
const char* const kDirA = "/usr";
// Shared by RegB and the damaged keys, so a path filter on it also shows which of those survive.
const char* const kDirB = "/etc";
const char* const kDirC = "/var";
// Belongs to RegA. The ids are fixed texts, so a change in how an id is formed fails these tests
// even if the search stays consistent with itself.
const char* const kIdA = "2840751840593535452";
const char* const kIdB = "10771406524307236411";
// Same folder, level and type as RegB but another key name, and the id differs from kIdB.
const char* const kIdDamagedShortName = "2124870136245748011";
const char* const kIdC = "6532977989889836998";
const char* const kIdCommon = "3325612213363384008";

const std::string kCygnet = "SOFTWARE\\Quorvane\\Cygnet\\";
const std::string kCommon = "SOFTWARE\\Quorvane\\Cygnet_Common\\";

// Writes the three values without which BuildInstallFromReg refuses a key, so a key written with
// this alone gives a record as long as its folder exists.
void Needed(const RegistryFixtureWriter& store, const std::string& key, const std::string& level,
            const std::string& path) {
  store.Hklm(key, "Level", level);
  store.Hklm(key, "Path", path);
  store.Hklm(key, "Osds", "linux_x64");
}

// Ordinary and common installations, one in the 32-bit view, broken and
// damaged keys, and a stray file.
void WriteFixture(const RegistryFixtureWriter& store) {
  const std::string a = kCygnet + "GA1\\Full\\RegA";
  Needed(store, a, "R1", kDirA);
  // The values probe edge cases: "0" for Trusted must still count as trusted, and the product line
  // has an empty part in the middle and one at the end.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"GAlevel", "GA1"}, {"SPlevel", "SP1"}, {"ShortName", "A"}, {"LongName", "Product A"}, {"Type", "Std"},
           {"Trusted", "0"}, {"BigContent", "TRUE"}, {"ProductLine", "PL1,,PL2,"}, {"PkgId", "B1"}}) {
    store.Hklm(a, name, value);
  }
  // Written in reverse order, while the expected texts below have p1 before p2. The contents do
  // not matter, since only value names are read from this sub-key.
  store.Hklm(a + "\\prd", "p2", "ignored");
  store.Hklm(a + "\\prd", "p1", "");
  store.Hklm(a + "\\xtra", "x1", "");
  store.Hklm(a + "\\app\\app1", "brand", "brandA");
  store.Hklm(a + "\\app\\app1", "wb", "wbA");
  // app2 has no brand, which must leave an empty field and not drop the application.
  store.Hklm(a + "\\app\\app2", "wb", "wbB");

  Needed(store, kCygnet + "GA1\\Full\\RegB", "R1", kDirB);
  Needed(store, kCygnet + "GA2\\Full\\RegB", "R1", kDirB);  // the same installation under another GA key
  // Same folder as RegA but another level and type, so a path filter alone finds both and a level
  // filter separates them.
  Needed(store, kCygnet + "GA1\\Lite\\RegC", "R2", kDirA);
  Needed(store, kCommon + "CommonT", "R1", kDirC);

  Needed(store, kCygnet + "GA1\\Full\\DamagedShortName", "R1", kDirB);
  // An unknown type line damages an optional value, so the record survives with an empty short
  // name.
  store.File(RegistryHive::kLocalMachine, kCygnet + "GA1\\Full\\DamagedShortName", "ShortName.regval", "[XYZ]\nfoo\n");
  Needed(store, kCygnet + "GA1\\Full\\DamagedLevel", "R1", kDirB);
  // A type line with no second line gives no value. Level is required, so the whole installation
  // is left out.
  store.File(RegistryHive::kLocalMachine, kCygnet + "GA1\\Full\\DamagedLevel", "Level.regval", "[STR]");
  store.Hklm(kCygnet + "GA1\\Full\\NoOsds", "Level", "R1");
  store.Hklm(kCygnet + "GA1\\Full\\NoOsds", "Path", kDirB);
  // The three required values can be read here, so this key gets past the reads and is turned down
  // by the record's own validity check.
  Needed(store, kCygnet + "GA1\\Full\\MissingDir", "R1", "/nonexistent/cygnet");
  // A file without the value suffix is listed like a sub-key. No values can be read below it, so
  // the builder refuses it and the search goes on.
  store.File(RegistryHive::kLocalMachine, kCygnet + "GA1\\Full", "README", "not a key");
  store.Hklm(kCommon + "Broken", "Path", kDirC);
  // Complete values, but in the 32-bit view, so neither mode may find Reg32. Comparing with a
  // std::string compares the text and not the pointers.
  for (const char* value : {"Level", "Path", "Osds"}) {
    store.String(RegistryHive::kLocalMachine, kCygnet + "GA1\\Full\\Reg32", value, value == std::string("Path") ? kDirA : "R1",
                 RegistryView::kForce32);
  }
}

// Installation type and key name in one text, such as "Full/RegA". Common installations have no
// key name, which gives "CommonT/".
std::string Label(const CygnetInstall& record) {
  const JSON::ValuePtr json = record.ToJSON();
  return record.GetInstallationType() + "/" + JSON::GetMember(json, "registry_Identifier")->GetString();
}

enum class Mode { kNormal, kVirtual };
// GoogleTest finds this function through the namespace of Mode and uses it to print the parameter
// in its messages.
void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::kNormal ? "system store" : "virtual registry"); }

class RegistrySearch : public core_testing::CoreTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    // An earlier test in the same process may have left the virtual mode on, and SetVirtualMode
    // would then return at once with the old folder.
    Registry::ResetForTests();
    if (GetParam() == Mode::kVirtual) {
      // SetVirtualMode asks for the main data folder, so the folders have to be set up first.
      InitFoldersAndConfig();
      ASSERT_TRUE(Registry::SetVirtualMode());
      virtualStore_ = std::make_unique<RegistryFixtureWriter>(MainData() + "/launcher_reg");
    } else {
      systemStore_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    }
    // Runs after the chosen store exists; both branches hand the same writer interface to
    // WriteFixture.
    WriteFixture(Store());
  }
  void TearDown() override {
    // Back to the normal mode before the stores and the test folder go away, so that no later read
    // is sent to a folder of this test.
    Registry::ResetForTests();
    systemStore_.reset();
    core_testing::CoreTest::TearDown();
  }
  const RegistryFixtureWriter& Store() const {
    // SetUp creates exactly one of the two stores. The cast gives both branches of the conditional
    // the same type, so a reference is returned and not a copy.
    return virtualStore_ ? *virtualStore_ : static_cast<const RegistryFixtureWriter&>(*systemStore_);
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> systemStore_;
  std::unique_ptr<RegistryFixtureWriter> virtualStore_;
};

TEST_P(RegistrySearch, FiltersSelectTheRecordsTheRulesGive) {
  struct Case {
    const char* level;
    const char* type;
    std::string path;
    const char* id;
    std::vector<std::string> expected;
  };
  // The order is that of the key walk: GA1 with Full before Lite, then GA2, then the common key.
  // DamagedLevel, NoOsds, MissingDir, README, Reg32 and Broken must not appear.
  const std::vector<std::string> all = {"Full/DamagedShortName", "Full/RegA", "Full/RegB",
                                        "Lite/RegC",             "Full/RegB", "CommonT/"};
  // Beyond single filters, the cases fix that comparison is exact ("r1", "/USR" and a trailing
  // slash find nothing) and that filters add up: level R2 with the id of RegA, an R1 record,
  // selects nothing.
  const Case cases[] = {
      {"", "", "", "", all},
      {"R1", "", "", "", {"Full/DamagedShortName", "Full/RegA", "Full/RegB", "Full/RegB", "CommonT/"}},
      {"R2", "", "", "", {"Lite/RegC"}},
      {"r1", "", "", "", {}},
      {"", "Full", "", "", {"Full/DamagedShortName", "Full/RegA", "Full/RegB", "Full/RegB"}},
      {"", "CommonT", "", "", {"CommonT/"}},
      {"", "", kDirA, "", {"Full/RegA", "Lite/RegC"}},
      {"", "", std::string(kDirA) + "/", "", {}},
      {"", "", "/USR", "", {}},
      {"R1", "Full", kDirB, "", {"Full/DamagedShortName", "Full/RegB", "Full/RegB"}},
      {"R2", "Full", "", "", {}},
      {"", "", "", kIdB, {"Full/RegB", "Full/RegB"}},
      {"", "", "", kIdA, {"Full/RegA"}},
      {"", "", "", kIdCommon, {"CommonT/"}},
      {"R2", "", "", kIdA, {}},
      {"", "", "", "12345", {}},
  };
  for (const Case& c : cases) {
    // A new list for each case, because FindInstall appends to what it is given.
    std::vector<CygnetInstall> found;
    ASSERT_TRUE(Registry::FindInstall(found, c.level, c.type, c.path, c.id));
    std::vector<std::string> labels;
    for (const CygnetInstall& record : found) labels.push_back(Label(record));
    EXPECT_EQ(c.expected, labels) << c.level << "|" << c.type << "|" << c.path << "|" << c.id;
  }

  std::vector<CygnetInstall> found;
  ASSERT_TRUE(Registry::FindInstall(found, "", "", "", ""));
  std::vector<std::string> ids;
  for (const CygnetInstall& record : found) ids.push_back(record.GetId());
  // kIdB appears twice: RegB is registered under GA1 and GA2, and the name of the GA key has no
  // part in the id.
  EXPECT_EQ((std::vector<std::string>{kIdDamagedShortName, kIdA, kIdB, kIdC, kIdB, kIdCommon}), ids);
}

TEST_P(RegistrySearch, LogsWhyEachKeyIsLeftOut) {
  std::vector<CygnetInstall> found;
  ASSERT_TRUE(Registry::FindInstall(found, "", "", "", ""));
  EXPECT_TRUE(BacklogHas("[Registry::FindInstall] Failed to build an installation from these registry keys: "
                         "regIdentRegPath [SOFTWARE\\Quorvane\\Cygnet\\GA1\\Full\\NoOsds] // regIdentSk [NoOsds] // "
                         "instTypeSk [Full]"));
  // For common keys the log prints a fixed [NULL] as the path and the type name in both other
  // places.
  EXPECT_TRUE(BacklogHas("[Registry::FindInstall]{Cygnet_Common} Failed to build an installation from these "
                         "registry keys: regIdentRegPath [NULL] // regIdentSk [Broken] // instTypeSk [Broken]"));
  // Comes from MissingDir, whose values can be read but whose folder does not exist.
  EXPECT_TRUE(BacklogHas("[Registry::BuildInstallFromReg] Invalid installation found: CygnetInstall["));
  ASSERT_TRUE(Registry::FindInstall(found, "R1", "", "", ""));
  // RegC is the one record with level R2, and its folder is /usr.
  EXPECT_TRUE(BacklogHas("[Registry::FindInstall] Installation [/usr] not selected! Its level [R2] does not match "
                         "the level filter: R1"));
  ASSERT_TRUE(Registry::FindInstall(found, "", "", "", "12345"));
  EXPECT_TRUE(BacklogHas("[Registry::FindInstall] Installation [/etc] not selected! Its id [" + std::string(kIdB) +
                         "] does not match the id filter: 12345"));
}

TEST_P(RegistrySearch, RecordReadFromTheKeyByteForByte) {
  std::vector<CygnetInstall> found;
  ASSERT_TRUE(Registry::FindInstall(found, "", "", "", kIdA));
  ASSERT_EQ(1u, found.size());
  EXPECT_TRUE(found[0].IsTrusted());  // "0" counts: only presence matters
  // The text form keeps the product line as written, so its empty parts show as consecutive
  // commas, and an absent brand shows as nothing after the colon.
  EXPECT_EQ(
      "CygnetInstall[id:2840751840593535452|cntId:6605793848460561639|level:R1|GAlevel:GA1|SPlevel:SP1|"
      "shortName:A|longName:Product A|targetPath:/usr|registry_Identifier:RegA|installationType:Full|"
      "osds:linux_x64|type:Std|Trusted:true|lastBuildId:B1|isContentInstalled:1|installedXtraProcesses:[x1]|"
      "installedProcesses:[p1,p2]|productLine:[PL1,,PL2,]|apps:[[appsId:app1,appProductLine:brandA,workbench:wbA],"
      "[appsId:app2,appProductLine:,workbench:wbB]]]",
      found[0].ToString());
  // The JSON form writes the same empty texts as null, both in the product line and for the brand
  // of app2.
  EXPECT_EQ(
      R"({"id": "2840751840593535452", "cntId": "6605793848460561639", "level": "R1", "GAlevel": "GA1", )"
      R"("SPlevel": "SP1", "shortName": "A", "longName": "Product A", "targetPath": "/usr", )"
      R"("registry_Identifier": "RegA", "installationType": "Full", "osds": "linux_x64", "type": "Std", )"
      R"("Trusted": true, "lastBuildId": "B1", "isContentInstalled": true, "installedXtraProcesses": ["x1"], )"
      R"("installedProcesses": ["p1", "p2"], "productLine": ["PL1", null, "PL2", null], )"
      R"("apps": [{"appsId": "app1", "appProductLine": "brandA", "workbench": "wbA"}, )"
      R"({"appsId": "app2", "appProductLine": null, "workbench": "wbB"}]})",
      found[0].ToJSON()->ToString());

  // A damaged optional value reads as empty.
  found.clear();
  ASSERT_TRUE(Registry::FindInstall(found, "", "", "", kIdDamagedShortName));
  ASSERT_EQ(1u, found.size());
  EXPECT_NE(std::string::npos, found[0].ToString().find("|shortName:|"));
}

TEST_P(RegistrySearch, ResolvingAnIdAppendsAfterWhatTheListHeld) {
  std::vector<CygnetInstall> out;
  ASSERT_TRUE(Registry::ResolveInstallIdFromTargetPath(kIdC, out));
  // The count goes 1, 3, 3: RegC gives one record, the id of RegB adds its two, and an id that
  // matches nothing still answers true and leaves the list alone.
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(kDirA, out[0].GetTargetPath());
  ASSERT_TRUE(Registry::ResolveInstallIdFromTargetPath(kIdB, out));
  EXPECT_EQ(3u, out.size());
  ASSERT_TRUE(Registry::ResolveInstallIdFromTargetPath("0", out));
  EXPECT_EQ(3u, out.size());
}

TEST_P(RegistrySearch, MissingRootKeysGiveAnEmptySearch) {
  // Removes the parent of both root keys, so neither half of the search finds anything to list.
  std::filesystem::remove_all(Store().Root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Quorvane");
  std::vector<CygnetInstall> found;
  // An absent root key is not a failure of the search: it answers true with no records, while the
  // single reads below answer false.
  EXPECT_TRUE(Registry::FindInstall(found, "", "", "", ""));
  EXPECT_TRUE(found.empty());
  std::vector<std::string> names{"kept"};
  EXPECT_FALSE(Registry::GetSubKeys("SOFTWARE\\Quorvane\\Cygnet", names));
  // A marker text shows that a failed read does not touch its output.
  std::string value = "unchanged";
  EXPECT_FALSE(Registry::GetValue("SOFTWARE\\Quorvane\\Cygnet", "Level", value));
  EXPECT_EQ("unchanged", value);
}

INSTANTIATE_TEST_SUITE_P(BothModes, RegistrySearch, ::testing::Values(Mode::kNormal, Mode::kVirtual),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           // GoogleTest allows letters, digits and underscores in these names, so
                           // the texts of PrintTo, which contain a space, cannot be used here.
                           return info.param == Mode::kNormal ? std::string("SystemStore")
                                                              : std::string("VirtualRegistry");
                         });

// Unlike RegistrySearch, this fixture leaves the switch to the test, so a test can prepare the
// data folder before calling SetVirtualMode.
class VirtualRegistry : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    Registry::ResetForTests();
    InitFoldersAndConfig();
  }
  void TearDown() override {
    Registry::ResetForTests();
    core_testing::CoreTest::TearDown();
  }
};

TEST_F(VirtualRegistry, SwitchReplacesAFileInTheWayAndStaysOn) {
  // Has to be written before the switch, which is the step that replaces a plain file by a folder.
  core_testing::WriteFile(MainData() + "/launcher_reg", "in the way");
  ASSERT_TRUE(Registry::SetVirtualMode());
  EXPECT_TRUE(std::filesystem::is_directory(MainData() + "/launcher_reg"));
  EXPECT_TRUE(BacklogHas("[Registry::SetVirtualMode] Registry's virtual activated! Folder: [" + MainData() +
                         "/launcher_reg/HKEY_LOCAL_MACHINE]"));
  // A second call finds the mode on and answers true without preparing the folder again.
  EXPECT_TRUE(Registry::SetVirtualMode());
}

TEST_F(VirtualRegistry, ValueFilesGiveTheirJsonValues) {
  ASSERT_TRUE(Registry::SetVirtualMode());
  const RegistryFixtureWriter store(MainData() + "/launcher_reg");
  const std::string key = "SOFTWARE\\T";
  struct Case {
    const char* file;
    const char* content;
    const char* json;  // nullptr: no value
    bool isString;
  };
  // The integer cases follow LeadingInt32: blanks and a sign are accepted and reading stops at the
  // first other character, no digits give 0, and values beyond 32 bits stop at the end of the
  // range. Type lines are case-sensitive, so "[str]" gives nothing.
  const Case cases[] = {
      {"S", "[STR]\nhello\n", "\"hello\"", true},
      {"Crlf", "[STR]\r\nwin\r\n", "\"win\"", true},
      {"Empty", "[STR]\n\n", "null", false},
      {"Int", "[INT]\n  -12abc\n", "-12", false},
      {"IntNone", "[INT]\nabc\n", "0", false},
      {"IntBig", "[INT]\n99999999999\n", "2147483647", false},
      {"IntSmall", "[INT]\n-99999999999\n", "-2147483648", false},
      {"Lower", "[str]\nx\n", nullptr, false},
      {"OneLine", "[STR]", nullptr, false},
  };
  for (const Case& c : cases) store.File(RegistryHive::kLocalMachine, key, std::string(c.file) + ".regval", c.content);
  for (const Case& c : cases) {
    const JSON::ValuePtr value = Registry::GetValue_v(key, c.file);
    if (c.json == nullptr) {
      EXPECT_EQ(nullptr, value) << c.file;
    } else {
      ASSERT_NE(nullptr, value) << c.file;
      EXPECT_EQ(c.json, value->ToString()) << c.file;
    }
    std::string text = "unchanged";
    // GetValue passes strings on and nothing else: integers and the empty string have a JSON value
    // above but answer false here and leave the marker text as it was.
    EXPECT_EQ(c.isString, Registry::GetValue(key, c.file, text)) << c.file;
    EXPECT_EQ(c.isString ? value->GetString() : "unchanged", text) << c.file;
  }
  EXPECT_EQ(nullptr, Registry::GetValue_v(key, "Absent"));
  EXPECT_EQ("\"hello\"", Registry::GetValue_v(key, "S.regval")->ToString());  // a name with the suffix is the file

  std::map<std::string, JSON::ValuePtr> values;
  ASSERT_TRUE(Registry::GetValues_v(key, values));
  std::string listed;
  for (const auto& [name, value] : values) listed += name + "=" + value->ToString() + ";";
  // Names come in the map's byte order. Lower and OneLine are missing because they have no value,
  // while Empty stays, since JSON null is a value of its own.
  EXPECT_EQ("Crlf=\"win\";Empty=null;Int=-12;IntBig=2147483647;IntNone=0;IntSmall=-2147483648;S=\"hello\";", listed);
  std::vector<std::string> names{"first"};
  ASSERT_TRUE(Registry::GetValues(key, names));
  // In virtual mode the names are added after what the list held, so "first" stays in front.
  EXPECT_EQ((std::vector<std::string>{"first", "Crlf", "Empty", "Int", "IntBig", "IntNone", "IntSmall", "S"}), names);

  // A missing key: the twin fails, the listing of value names does not.
  EXPECT_FALSE(Registry::GetValues_v("SOFTWARE\\Absent", values));
  names.clear();
  EXPECT_TRUE(Registry::GetValues("SOFTWARE\\Absent", names));
  EXPECT_TRUE(names.empty());
}

TEST_F(VirtualRegistry, SubKeysAreEveryEntryWithoutTheSuffix) {
  ASSERT_TRUE(Registry::SetVirtualMode());
  const RegistryFixtureWriter store(MainData() + "/launcher_reg");
  // Written with slashes, while the two files below use backslashes: both forms must reach the
  // same key folder.
  store.Key(RegistryHive::kLocalMachine, "SOFTWARE/K/sub");
  store.File(RegistryHive::kLocalMachine, "SOFTWARE\\K", "plain", "");
  store.File(RegistryHive::kLocalMachine, "SOFTWARE\\K", "v.regval", "[STR]\n1\n");
  std::vector<std::string> names{"first"};
  ASSERT_TRUE(Registry::GetSubKeys_v("SOFTWARE/K", names));
  // The plain file counts as a sub-key and v.regval does not, because the suffix marks a value.
  // The new names follow the one already there.
  EXPECT_EQ((std::vector<std::string>{"first", "plain", "sub"}), names);
  EXPECT_FALSE(Registry::GetSubKeys_v("SOFTWARE\\Nothing", names));
  EXPECT_TRUE(BacklogHas("[Registry::GetSubKeys_v] This key dir does not exist: \"" + MainData() +
                         "/launcher_reg/HKEY_LOCAL_MACHINE/SOFTWARE/Nothing\""));
}

TEST_F(VirtualRegistry, IntegerNeededValueHidesTheInstallation) {
  ASSERT_TRUE(Registry::SetVirtualMode());
  const RegistryFixtureWriter store(MainData() + "/launcher_reg");
  const std::string key = kCygnet + "GA\\T\\R";
  Needed(store, key, "R1", kDirA);
  std::vector<CygnetInstall> found;
  ASSERT_TRUE(Registry::FindInstall(found, "", "", "", ""));
  // Shows that the key is complete before the damage, so the empty result further down can only
  // come from the changed Level.
  EXPECT_EQ(1u, found.size());
  // The file is readable and gives the number 1, but GetValue refuses anything that is not a
  // string, and without Level the key builds no record.
  store.File(RegistryHive::kLocalMachine, key, "Level.regval", "[INT]\n1\n");
  // The search appends, so the record found first would otherwise still be in the list.
  found.clear();
  ASSERT_TRUE(Registry::FindInstall(found, "", "", "", ""));
  EXPECT_TRUE(found.empty());
}

}  // namespace
