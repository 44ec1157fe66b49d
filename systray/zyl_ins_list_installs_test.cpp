/*
 * Checks the installations listing against a scoped registry store, from inside the process and
 * from outside it. The fixture writes keys of both layouts, and the tests compare whole listings,
 * so a missing, extra or misplaced entry fails. Later tests leave the process: one lists from a
 * forked child under an ordinary account, one runs a separate client that loads the library, and
 * the last two inspect the built library and program with system tools.
 */
#include "systray/zyl_ins_list_installs.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_test_support.h"
#include "platform/registry_test_support.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace {

using platform::testing::ScopedRegistryStore;

// Both end with a backslash so that a key name can be appended directly; the test that needs the
// top key itself cuts it off again.
const std::string kFirst = "SOFTWARE\\Quorvane\\Cygnet\\";
const std::string kCommon = "SOFTWARE\\Quorvane\\Cygnet_Common\\";

// "ga/type/sp/key/path" per item, to compare whole listings at a glance.
std::vector<std::string> Lines(const std::vector<ZYLInsListInstallsItem>& items) {
  // Every field is joined with "|", so an empty one still shows: an item with no GA level and no
  // path reads "|AB|UNKNOWN|NONE|".
  std::vector<std::string> lines;
  for (const auto& item : items) {
    lines.push_back(item.gaLevel + "|" + item.installationType + "|" + item.spLevel + "|" + item.registryKey + "|" +
                    item.path);
  }
  return lines;
}

class ListInstallsTest : public ::testing::Test {
 protected:
  // An installation of the first layout, with the values given (an empty
  // text leaves the value out).
  void First(const std::string& ga, const std::string& type, const std::string& id, const std::string& sp,
             const std::string& path) {
    const std::string key = kFirst + ga + "\\" + type + "\\" + id;
    // The key is made by itself first, so that it exists even when both values are left out.
    store_.Key(platform::RegistryHive::kLocalMachine, key);
    if (!sp.empty()) store_.Hklm(key, "SPlevel", sp);
    if (!path.empty()) store_.Hklm(key, "Path", path);
  }
  // An installation of the common layout: the type is the key, and the GA level is written as a
  // value. Empty texts leave their values out here too.
  void Common(const std::string& type, const std::string& ga, const std::string& sp, const std::string& path) {
    const std::string key = kCommon + type;
    store_.Key(platform::RegistryHive::kLocalMachine, key);
    if (!ga.empty()) store_.Hklm(key, "GAlevel", ga);
    if (!sp.empty()) store_.Hklm(key, "SPlevel", sp);
    if (!path.empty()) store_.Hklm(key, "Path", path);
  }
  // The folder that holds a key in the store, for tests that change its mode or put a link beside
  // it.
  std::string Folder(const std::string& key) const {
    return store_.Key(platform::RegistryHive::kLocalMachine, key).Folder();
  }

  ScopedRegistryStore store_;
};

TEST_F(ListInstallsTest, NoTopKeysGiveAnEmptyList) {
  ZYLInsListInstallsAPI api;
  EXPECT_TRUE(api.GetInstallations().empty());
  // The wildcard must not invent entries where there are no keys.
  api.SetInstallationType("*");
  EXPECT_TRUE(api.GetInstallations().empty());
}

TEST_F(ListInstallsTest, FirstLayoutInOrderThenTheCommonLayoutWithDefaults) {
  // The keys are made out of order on purpose of the comparison below: R2 comes before R1 and XY
  // before ABC here, yet the listing gives them by name.
  First("R2", "ABC", "k1", "SP1", "/opt/p1");
  First("R1", "XY", "k2", "", "");
  First("R1", "ABC", "k3", "SP2", "/opt/p3");
  Common("CT", "R1", "SP3", "/opt/c");
  Common("AB", "", "", "");
  // The 32-bit view's installations are not the ones listed.
  store_.Hklm("SOFTWARE\\WOW6432Node\\Quorvane\\Cygnet\\R1\\W32\\k", "Path", "/opt/w32");
  store_.Hklm("SOFTWARE\\WOW6432Node\\Quorvane\\Cygnet_Common\\W32", "Path", "/opt/w32");
  // A value in another case is the same value, as in the registry.
  store_.Hklm(kFirst + "R1\\ABC\\k3", "path", "/opt/p3b");
  ZYLInsListInstallsAPI api;
  // The first layout comes whole before the common one, although "AB" would sort ahead of "R1".
  // The last write to "path" replaced "Path", so k3 shows /opt/p3b.
  EXPECT_EQ(Lines(api.GetInstallations()), (std::vector<std::string>{
                                               "R1|ABC|SP2|k3|/opt/p3b",
                                               "R1|XY|UNKNOWN|k2|",
                                               "R2|ABC|SP1|k1|/opt/p1",
                                               "|AB|UNKNOWN|NONE|",
                                               "R1|CT|SP3|NONE|/opt/c",
                                           }));
  // The registry is read anew on each call.
  First("R0", "Z", "k0", "", "/opt/z");
  // R0 comes ahead of R1 in the enumeration, so the new entry is found at the front, through the
  // same object as before.
  EXPECT_EQ(api.GetInstallations().front().path, "/opt/z");
}

TEST_F(ListInstallsTest, FiltersSelect) {
  // None of these five has an "SPlevel", so they count as "UNKNOWN"; "abcX" is there to show that
  // case matters.
  for (const std::string type : {"AB", "ABC", "ABCD", "ABC_1", "abcX"}) First("R1", type, "k", "", "");
  Common("ABCX", "", "SP1", "");
  // This gives the same "ga/type" text as the first layout's R1/ABC, which is why that text
  // appears twice in several rows below.
  Common("ABC", "R1", "SP1", "");
  First("R2", "ABC", "k", "SP1", "");
  const struct {
    std::string ga, type, hf;
    std::vector<std::string> types;  // "ga/type" of the items listed, in order
  } cases[] = {
      {"", "ABC*", "", {"R1/ABC", "R1/ABCD", "R1/ABC_1", "R2/ABC", "R1/ABC", "/ABCX"}},
      {"", "ABC", "", {"R1/ABC", "R2/ABC", "R1/ABC"}},
      {"", "*", "", {"R1/AB", "R1/ABC", "R1/ABCD", "R1/ABC_1", "R1/abcX", "R2/ABC", "R1/ABC", "/ABCX"}},
      {"", "", "", {"R1/AB", "R1/ABC", "R1/ABCD", "R1/ABC_1", "R1/abcX", "R2/ABC", "R1/ABC", "/ABCX"}},
      {"", "ABCD*", "", {"R1/ABCD"}},
      {"", "B*", "", {}},
      // Without "SPlevel" an installation matches only the HF filter "UNKNOWN".
      {"", "", "UNKNOWN", {"R1/AB", "R1/ABC", "R1/ABCD", "R1/ABC_1", "R1/abcX"}},
      {"", "", "SP1", {"R2/ABC", "R1/ABC", "/ABCX"}},
      // A common installation without "GAlevel" is dropped by any GA filter.
      {"R1", "ABC*", "", {"R1/ABC", "R1/ABCD", "R1/ABC_1", "R1/ABC"}},
      {"R2", "", "SP1", {"R2/ABC"}},
      {"r2", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ga + " " + c.type + " " + c.hf);
    // A new object for each row, so no filter carries over from the row before.
    ZYLInsListInstallsAPI api;
    api.SetGALevel(c.ga);
    api.SetInstallationType(c.type);
    api.SetHFLevel(c.hf);
    std::vector<std::string> got;
    // The GA level is empty for a common installation without "GAlevel", which gives "/ABCX".
    for (const auto& item : api.GetInstallations()) got.push_back(item.gaLevel + "/" + item.installationType);
    EXPECT_EQ(got, c.types);
  }
}

TEST_F(ListInstallsTest, CopiesAndMovesCarryTheFilters) {
  First("R1", "A", "k", "SP1", "");
  First("R2", "B", "k", "SP2", "");
  ZYLInsListInstallsAPI api;
  api.SetGALevel("R2");
  // The filter R2 travels through a copy, a move, an assignment and a move assignment. If one step
  // lost it, the listing would hold both installations and not just B.
  ZYLInsListInstallsAPI copy(api);
  ZYLInsListInstallsAPI moved(std::move(copy));
  ZYLInsListInstallsAPI assigned;
  assigned = moved;
  ZYLInsListInstallsAPI moveAssigned;
  moveAssigned = std::move(assigned);
  // The two objects that were moved from are left out, since their filters are unspecified by
  // then.
  for (const ZYLInsListInstallsAPI* each : {&api, &moved, &moveAssigned}) {
    EXPECT_EQ(Lines(each->GetInstallations()), std::vector<std::string>{"R2|B|SP2|k|"});
  }
  ZYLInsListInstallsAPI* made = GetZYLSysInsListInstallsAPI();
  ASSERT_NE(made, nullptr);
  ZYLInsListInstallsIface* iface = made;
  // Two entries show that the factory's object starts without filters and shares none with the
  // objects above.
  EXPECT_EQ(iface->GetInstallations().size(), 2u);
  // Called through the interface pointer, as a client of the library would; `made` and `iface`
  // both dangle after this.
  iface->Destroy();
}

TEST_F(ListInstallsTest, BrokenKeysAndValuesAreAbsorbed) {
  First("R1", "A", "k", "SP1", "/opt/a");
  // A value file that is not in the store's format keeps the default.
  store_.File(platform::RegistryHive::kLocalMachine, kFirst + "R1\\A\\k", "SPlevel.regval", "garbage");
  // A link where a key should be is no key.
  ASSERT_EQ(symlink(Folder(kFirst + "R1").c_str(), (Folder(kFirst.substr(0, kFirst.size() - 1)) + "/R9").c_str()), 0);
  ZYLInsListInstallsAPI api;
  // The broken "SPlevel" costs only that value, and the path beside it is still read. Had the link
  // been followed, a second line beginning with "R9|A" would show.
  EXPECT_EQ(Lines(api.GetInstallations()), std::vector<std::string>{"R1|A|UNKNOWN|k|/opt/a"});
}

// Run as an ordinary account: a first-level key it cannot open (mode 000) is
// skipped and the later ones are still listed; an installation key it cannot
// open lists with the defaults.
TEST_F(ListInstallsTest, KeysTheCallerCannotOpenAreSkipped) {
  // Root is also not held back by mode bits, so the listing itself has to run under another
  // account.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  platform::testing::ScopedTestUser user("li");
  ASSERT_TRUE(user.Available());
  First("R1", "A", "k", "SP1", "/opt/1");
  First("R2", "B", "k", "SP2", "/opt/2");
  First("R3", "C", "k", "SP3", "/opt/3");
  First("R3", "C", "locked", "SP4", "/opt/4");
  Common("T", "R1", "SP5", "/opt/5");
  // The other account must be able to pass through the store's root, or it would see no keys at
  // all.
  ASSERT_EQ(chmod(store_.Root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(Folder(kFirst + "R2").c_str(), 0), 0);
  ASSERT_EQ(chmod(Folder(kFirst + "R3\\C\\locked").c_str(), 0), 0);

  const std::optional<platform::UserAccount> found = platform::FindUserByName(user.Name());
  ASSERT_TRUE(found);
  const platform::UserAccount account = *found;
  // Carries the child's listing back to the parent, since the two processes share no memory after
  // the fork.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) _exit(2);
    std::string text;
    for (const std::string& line : Lines(ZYLInsListInstallsAPI().GetInstallations())) text += line + "\n";
    const bool written = write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // _exit ends the child without running destructors or exit handlers, so it does not tear down
    // the store and the account that the parent still uses. Code 2 means that the account switch
    // failed, 3 that the write was short.
    _exit(written ? 0 : 3);
  }
  // While the parent holds the write end open, the read loop below would never reach the end of
  // the pipe.
  close(out[1]);
  std::string got;
  char buffer[4096];
  // Read to the end before waiting: a child blocked on a full pipe could not exit, and the parent
  // would wait for it forever.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // R2 is gone because its sub-keys cannot be listed. "locked" stays, because its name comes from
  // listing its parent C, but both of its values fall back to the defaults.
  EXPECT_EQ(got,
            "R1|A|SP1|k|/opt/1\n"
            "R3|C|SP3|k|/opt/3\n"
            "R3|C|UNKNOWN|locked|\n"
            "R1|T|SP5|NONE|/opt/5\n");
}

using platform::testing::CommandOutput;

// Another program loads the library at run time and lists through the
// factory and the virtual operations alone.
TEST_F(ListInstallsTest, AnotherProgramListsThroughTheLoadedLibrary) {
  First("R1", "ABC", "k1", "SP1", "/opt/p1");
  First("R1", "ABD", "k2", "", "/opt/p2");
  Common("ABCommon", "R1", "SP1", "/opt/c");
  // The arguments are the GA, type and HF filters in that order. The quotes keep the shell from
  // expanding the star, and '' holds the place of an empty GA filter.
  const struct {
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"", "R1|ABC|SP1|k1|/opt/p1\nR1|ABD|UNKNOWN|k2|/opt/p2\nR1|ABCommon|SP1|NONE|/opt/c\n"},
      {" R1 'ABC*' SP1", "R1|ABC|SP1|k1|/opt/p1\nR1|ABCommon|SP1|NONE|/opt/c\n"},
      {" '' ABD UNKNOWN", "R1|ABD|UNKNOWN|k2|/opt/p2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    int status = -1;
    // "ABC*" takes in ABCommon from the common layout as well as ABC, and leaves out ABD.
    EXPECT_EQ(CommandOutput(std::string(LIST_INSTALLS_CLIENT) + " " + LUMIVANE_LIBRARY + c.arguments, &status), c.expected);
    EXPECT_EQ(status, 0);
  }
}

// The library's dynamic symbols are the class's members, its virtual tables
// with their type information, and the factory: nothing else.
TEST(ListInstallsLibrary, ExportsTheClassAndTheFactoryOnly) {
  // nm lists only the dynamic symbols that the library itself defines, and c++filt turns the
  // mangled names into the readable ones compared below.
  const std::string listing = CommandOutput(std::string("nm -D --defined-only ") + LUMIVANE_LIBRARY + " | c++filt");
  std::set<std::string> symbols;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>"
    const std::size_t type = line.find(' ');
    ASSERT_NE(type, std::string::npos) << line;
    // Skips the space, the one-letter type and the next space: with a 16-digit address the space
    // is at 16 and the name begins at 19. The set folds the several symbols of one constructor or
    // destructor, which read the same once demangled, into one entry.
    symbols.insert(line.substr(type + 3));
  }
  // The setters' parameter as c++filt spells it for libstdc++'s string; with another standard
  // library this text would differ.
  const std::string text = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&";
  const std::set<std::string> expected = {
      "GetZYLSysInsListInstallsAPI",
      "ZYLInsListInstallsAPI::ZYLInsListInstallsAPI()",
      "ZYLInsListInstallsAPI::ZYLInsListInstallsAPI(ZYLInsListInstallsAPI const&)",
      "ZYLInsListInstallsAPI::ZYLInsListInstallsAPI(ZYLInsListInstallsAPI&&)",
      "ZYLInsListInstallsAPI::~ZYLInsListInstallsAPI()",
      "ZYLInsListInstallsAPI::operator=(ZYLInsListInstallsAPI const&)",
      "ZYLInsListInstallsAPI::operator=(ZYLInsListInstallsAPI&&)",
      "ZYLInsListInstallsAPI::SetGALevel(" + text + ")",
      "ZYLInsListInstallsAPI::SetInstallationType(" + text + ")",
      "ZYLInsListInstallsAPI::SetHFLevel(" + text + ")",
      "ZYLInsListInstallsAPI::GetInstallations() const",
      "ZYLInsListInstallsAPI::Destroy()",
      "ZYLInsListInstallsIface::~ZYLInsListInstallsIface()",
      "vtable for ZYLInsListInstallsAPI",
      "vtable for ZYLInsListInstallsIface",
      "typeinfo for ZYLInsListInstallsAPI",
      "typeinfo for ZYLInsListInstallsIface",
      "typeinfo name for ZYLInsListInstallsAPI",
      "typeinfo name for ZYLInsListInstallsIface",
  };
  // The sets must be equal, so a helper that becomes visible fails the test just as a missing
  // member does.
  EXPECT_EQ(symbols, expected) << listing;
}

// The tray program finds the library beside itself wherever the two lie.
TEST(ListInstallsLibrary, TheProgramFindsItBesideItself) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/lumivane-lib-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // Copied to a fresh folder, so that a path fixed at build time cannot satisfy the lookup.
  ASSERT_EQ(std::system(("cp " + std::string(LUMIVANE_BINARY) + " " + LUMIVANE_LIBRARY + " " + folder).c_str()), 0);
  const std::string resolved = CommandOutput("ldd " + folder + "/Lumivane");
  // The library must resolve to the copy in this folder; finding it anywhere else would not be
  // enough.
  EXPECT_NE(resolved.find("libLumivane.so => " + folder + "/"), std::string::npos) << resolved;
  // The copied program's other libraries must resolve as well. A failed EXPECT does not leave the
  // test, so the folder is still removed below.
  EXPECT_EQ(resolved.find("not found"), std::string::npos) << resolved;
  std::system(("rm -rf " + folder).c_str());
}

}  // namespace
