/*
 * Runs the registry store on a real folder below /tmp, made anew for each fixture test and removed
 * afterwards. The fixture tests create their keys through Create and then check them through the
 * key and store classes, several also by reading or planting files in the key's folder directly.
 * That way the file format is tested apart from the code that writes it. Two tests share one open
 * key between threads, and the last test needs no folder, as it only checks how the default root
 * is chosen.
 */
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace fs = std::filesystem;
using platform::RegistryHive;
using platform::RegistryKey;
using platform::RegistryStore;
using platform::RegistryValue;
using platform::RegistryView;

namespace {

class PlatformRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a modifiable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Goes around WriteString to plant content or names that the writer would refuse. The temporary
  // stream is closed at the end of its statement, so the content is in the file when the function
  // returns.
  static void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  RegistryKey Create(const std::string& path, RegistryView view = RegistryView::kDefault) {
    RegistryKey key;
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a key.
    EXPECT_FALSE(RegistryStore(root_).CreateKey(RegistryHive::kLocalMachine, path, view, key));
    return key;
  }

  std::string root_;
};

TEST_F(PlatformRegistry, WritesOneFolderPerKeyAndOneTextFilePerValue) {
  // Mixes both separators and has an empty level, yet must give just SOFTWARE, Quorvane, Cygnet
  // and GA1.
  RegistryKey key = Create("SOFTWARE\\Quorvane/Cygnet\\\\GA1");
  ASSERT_TRUE(key.IsOpen());
  EXPECT_EQ(root_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/Quorvane/Cygnet/GA1", key.Folder());
  ASSERT_FALSE(key.WriteString("Level", "R2024x"));
  ASSERT_FALSE(key.WriteInteger("Count", -17));
  ASSERT_FALSE(key.WriteString("", "default value"));

  const fs::path folder = key.Folder();
  EXPECT_EQ("[STR]\nR2024x\n", ReadFile(folder / "Level.regval"));
  EXPECT_EQ("[INT]\n-17\n", ReadFile(folder / "Count.regval"));
  EXPECT_EQ("[STR]\ndefault value\n", ReadFile(folder / ".regval"));
  const fs::perms perms = fs::status(folder / "Level.regval").permissions();
  // Asks only that these bits are absent, because the umask may take further ones away from mode
  // 0644.
  EXPECT_EQ(fs::perms::none, perms & (fs::perms::group_write | fs::perms::others_write | fs::perms::owner_exec));
  EXPECT_NE(fs::perms::none, perms & fs::perms::owner_read);

  RegistryValue value;
  ASSERT_FALSE(key.ReadValue("Count", value));
  EXPECT_EQ(RegistryValue::Type::kInteger, value.type);
  // The number comes back as text; converting it is left to the caller.
  EXPECT_EQ("-17", value.data);
  ASSERT_FALSE(key.ReadValue("", value));
  EXPECT_EQ("default value", value.data);
}

TEST_F(PlatformRegistry, NamesMatchIgnoringCaseAndRewritesKeepTheEntry) {
  RegistryKey key = Create("SOFTWARE\\Quorvane");
  ASSERT_FALSE(key.WriteString("ShortName", "first"));
  // Must find "ShortName.regval" and replace that file, not add "SHORTNAME.regval" beside it.
  ASSERT_FALSE(key.WriteString("SHORTNAME", "second"));

  RegistryKey again;
  ASSERT_FALSE(RegistryStore(root_).OpenKey(RegistryHive::kLocalMachine, "software\\QUORVANE", RegistryView::kDefault,
                                            false, again));
  // Folder() shows the spelling on disk, not the one used to open the key.
  EXPECT_EQ(root_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/Quorvane", again.Folder());
  RegistryValue value;
  ASSERT_FALSE(again.ReadValue("shortname", value));
  EXPECT_EQ("second", value.data);
  std::vector<std::string> names;
  ASSERT_FALSE(again.ListValues(names));
  EXPECT_EQ(std::vector<std::string>{"ShortName"}, names);

  // A level created again in another case reuses the folder.
  RegistryKey sub = Create("SOFTWARE\\QUORVANE\\Cygnet");
  EXPECT_EQ(root_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/Quorvane/Cygnet", sub.Folder());
}

TEST_F(PlatformRegistry, ListsInByteOrderWithTheFileFormatsRules) {
  RegistryKey key = Create("SOFTWARE\\K");
  // Created in an order that differs from byte order, so a listing that was not sorted would be
  // likely to show up. Capitals come first: C, Z, a, b.
  for (const char* name : {"b", "a", "Z", "C"}) {
    RegistryKey sub;
    ASSERT_FALSE(key.CreateSubKey(name, sub));
  }
  RegistryKey sameAsLowerB;
  // No entry is called "B" exactly, so the search ignoring case has to settle on the existing "b".
  ASSERT_FALSE(key.CreateSubKey("B", sameAsLowerB));
  EXPECT_EQ(key.Folder() + "/b", sameAsLowerB.Folder());
  ASSERT_FALSE(key.WriteString("zeta", "1"));
  ASSERT_FALSE(key.WriteString("Alpha", "2"));
  const fs::path folder = key.Folder();
  WriteFile(folder / "plainfile", "x");                   // no ".regval": a sub-key
  WriteFile(folder / "Alpha.regval.regval", "[STR]\n3\n"); // names the value "Alpha" again
  WriteFile(folder / ".regval-tmp-0011223344556677", "[STR]\nhalf");  // a writer's temporary file

  std::vector<std::string> subKeys;
  ASSERT_FALSE(key.ListSubKeys(subKeys));
  EXPECT_EQ((std::vector<std::string>{"C", "Z", "a", "b", "plainfile"}), subKeys);
  std::vector<std::string> values;
  ASSERT_FALSE(key.ListValues(values));
  // Two files name "Alpha", but it is listed once, and the temporary file does not appear under
  // either listing.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "zeta"}), values);
}

TEST_F(PlatformRegistry, ThirtyTwoBitViewReachesWow6432Node) {
  struct Case {
    RegistryHive hive;
    const char* path;
    RegistryView view;
    const char* expected;
  };
  // Covers the insertion, a path of the first level alone, a path already mapped, and the cases
  // that must stay unchanged: other views, another first level, another hive.
  const Case cases[] = {
      {RegistryHive::kLocalMachine, "SOFTWARE\\X\\Y", RegistryView::kForce32, "SOFTWARE\\WOW6432Node\\X\\Y"},
      {RegistryHive::kLocalMachine, "software", RegistryView::kForce32, "software\\WOW6432Node"},
      {RegistryHive::kLocalMachine, "SOFTWARE\\wow6432node\\X", RegistryView::kForce32, "SOFTWARE\\wow6432node\\X"},
      {RegistryHive::kLocalMachine, "SOFTWARE\\X", RegistryView::kForce64, "SOFTWARE\\X"},
      {RegistryHive::kLocalMachine, "SOFTWARE\\X", RegistryView::kDefault, "SOFTWARE\\X"},
      {RegistryHive::kLocalMachine, "SYSTEM\\X", RegistryView::kForce32, "SYSTEM\\X"},
      {RegistryHive::kCurrentUser, "SOFTWARE\\X", RegistryView::kForce32, "SOFTWARE\\X"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, platform::RegistryViewPath(c.hive, c.path, c.view)) << c.path;
  }

  RegistryKey key32 = Create("SOFTWARE\\Vendor", RegistryView::kForce32);
  ASSERT_FALSE(key32.WriteString("Bits", "32"));
  EXPECT_EQ(root_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Vendor", key32.Folder());
  RegistryKey key64;
  // The key was created below WOW6432Node, so the 64-bit view has no "Vendor" directly below
  // SOFTWARE.
  EXPECT_EQ(platform::kFileNotFound, RegistryStore(root_)
                                         .OpenKey(RegistryHive::kLocalMachine, "SOFTWARE\\Vendor",
                                                  RegistryView::kForce64, false, key64)
                                         .code);
}

TEST_F(PlatformRegistry, MissingKeysAndValuesAreFileNotFound) {
  RegistryKey key = Create("SOFTWARE\\Present");
  const RegistryStore store(root_);
  RegistryKey other;
  // "Present" exists, so the file system itself would resolve the paths with ".." and "."; they
  // are missing only because such levels are refused as key names.
  for (const char* path : {"SOFTWARE\\Absent", "SOFTWARE\\Present\\..\\Present", "SOFTWARE\\.", "SOFTWARE\\x.regval"}) {
    EXPECT_EQ(platform::kFileNotFound,
              store.OpenKey(RegistryHive::kLocalMachine, path, RegistryView::kDefault, false, other).code)
        << path;
  }
  // A store whose root folder does not exist answers like one without the key.
  EXPECT_EQ(platform::kFileNotFound,
            RegistryStore(root_ + "/nowhere")
                .OpenKey(RegistryHive::kLocalMachine, "SOFTWARE", RegistryView::kDefault, false, other)
                .code);
  RegistryValue value;
  EXPECT_EQ(platform::kFileNotFound, key.ReadValue("Nothing", value).code);
  // Refused for its "/" before any file is opened.
  EXPECT_EQ(platform::kFileNotFound, key.ReadValue("../x", value).code);
}

TEST_F(PlatformRegistry, DamagedValueFilesAreInvalidData) {
  RegistryKey key = Create("SOFTWARE\\Damaged");
  const fs::path folder = key.Folder();
  // For damaged content `data` is expected to be empty, since ReadValue fills it only on success,
  // while `typeLine` still shows the first line as read.
  struct Case {
    const char* content;
    std::uint32_t code;
    const char* typeLine;
    const char* data;
  };
  // " 12abc" succeeds as an integer because ReadValue checks the type line and not the digits. The
  // type line itself is compared exactly, so "[str]" fails.
  const Case cases[] = {
      {"[STR]\nok\n", platform::kSuccess, "[STR]", "ok"},
      {"[STR]\r\nwindows\r\nignored\r\n", platform::kSuccess, "[STR]", "windows"},
      {"[STR]\nno line end", platform::kSuccess, "[STR]", "no line end"},
      {"[STR]\n\n", platform::kSuccess, "[STR]", ""},
      {"[INT]\n 12abc\n", platform::kSuccess, "[INT]", " 12abc"},
      {"[STR]\n", platform::kInvalidData, "[STR]", ""},
      {"[STR]", platform::kInvalidData, "[STR]", ""},
      {"", platform::kInvalidData, "", ""},
      {"[str]\nlower\n", platform::kInvalidData, "[str]", ""},
      {"[DWORD]\n1\n", platform::kInvalidData, "[DWORD]", ""},
  };
  for (const Case& c : cases) {
    WriteFile(folder / "V.regval", c.content);
    RegistryValue value;
    EXPECT_EQ(c.code, key.ReadValue("V", value).code) << c.content;
    EXPECT_EQ(c.typeLine, value.typeLine) << c.content;
    EXPECT_EQ(c.data, value.data) << c.content;
  }
  // The second line alone is 2 MiB, beyond the 1 MiB at which reading gives up.
  WriteFile(folder / "Huge.regval", "[STR]\n" + std::string(2 << 20, 'x') + "\n");
  RegistryValue value;
  EXPECT_EQ(platform::kInvalidData, key.ReadValue("Huge", value).code);
  // The same bulk behind the second line does no harm: both line ends lie in the first block, so
  // reading stops there.
  WriteFile(folder / "Tail.regval", "[STR]\nshort\n" + std::string(2 << 20, 'x') + "\n");
  EXPECT_FALSE(key.ReadValue("Tail", value));
  EXPECT_EQ("short", value.data);
}

TEST_F(PlatformRegistry, LinksAndSpecialFilesAreNeitherKeysNorValues) {
  RegistryKey key = Create("SOFTWARE\\Links");
  const fs::path folder = key.Folder();
  // A real folder with a valid value, so the expected failures below can only come from the links
  // and not from a missing target.
  fs::create_directories(root_ + "/outside");
  WriteFile(root_ + "/outside/Secret.regval", "[STR]\nleaked\n");
  fs::create_directory_symlink(root_ + "/outside", folder / "Linked");
  fs::create_symlink(root_ + "/outside/Secret.regval", folder / "Secret.regval");
  // Nobody writes to this FIFO; an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(0, ::mkfifo((folder / "Fifo.regval").c_str(), 0644));

  RegistryKey linked;
  EXPECT_EQ(platform::kFileNotFound, key.OpenSubKey("Linked", false, linked).code);
  RegistryValue value;
  EXPECT_EQ(platform::kFileNotFound, key.ReadValue("Secret", value).code);
  EXPECT_EQ(platform::kFileNotFound, key.ReadValue("Fifo", value).code);  // returns, does not block
}

TEST_F(PlatformRegistry, WritersRefuseWhatTheFormatCannotHold) {
  RegistryKey key = Create("SOFTWARE\\W");
  EXPECT_EQ(platform::kInvalidName, key.WriteString("a.regval", "x").code);
  EXPECT_EQ(platform::kInvalidName, key.WriteString("a/b", "x").code);
  EXPECT_EQ(platform::kInvalidParameter, key.WriteString("multi", "line1\nline2").code);
  EXPECT_EQ(platform::kInvalidParameter, key.WriteString("cr", "a\rb").code);
  RegistryKey bad;
  // When creating, a bad name is kInvalidName, whereas opening the same name gives kFileNotFound.
  EXPECT_EQ(platform::kInvalidName, key.CreateSubKey("..", bad).code);
  EXPECT_EQ(platform::kInvalidName, key.CreateSubKey("k.regval", bad).code);

  RegistryKey readOnly;
  // The folder itself allows writing; the refusals below come from how the key was opened.
  ASSERT_FALSE(RegistryStore(root_).OpenKey(RegistryHive::kLocalMachine, "SOFTWARE\\W", RegistryView::kDefault, false,
                                            readOnly));
  EXPECT_EQ(platform::kAccessDenied, readOnly.WriteString("v", "x").code);
  EXPECT_EQ(platform::kAccessDenied, readOnly.CreateSubKey("sub", bad).code);
  // Nothing half-written is left behind.
  EXPECT_EQ(0, std::distance(fs::directory_iterator(key.Folder()), fs::directory_iterator()));
}

TEST_F(PlatformRegistry, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  RegistryKey key = Create("SOFTWARE\\Atomic");
  // Far larger than the reader's 4096-byte buffer: the file of 65536 + 7 bytes takes at least 17
  // reads, which gives a replacement time to fall between them.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  ASSERT_FALSE(key.WriteString("V", a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        RegistryValue value;
        // Counts a failed read as well as mixed content: the name must exist at every moment,
        // which a delete followed by a create would not ensure.
        if (key.ReadValue("V", value) || (value.data != a && value.data != b)) ++torn;
      }
    });
  }
  // Starts with b, as the file already holds a, so every write changes the content.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(key.WriteString("V", i % 2 ? a : b));
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, torn.load());
  std::vector<std::string> values;
  ASSERT_FALSE(key.ListValues(values));
  // The hundred rewrites all went to the same entry.
  EXPECT_EQ(std::vector<std::string>{"V"}, values);
}

TEST_F(PlatformRegistry, OneKeyListedFromManyThreadsGivesEveryNameToEach) {
  RegistryKey key = Create("SOFTWARE\\Shared");
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // Counting from 100 keeps the names at three digits, v100 to v139, so the order of creation is
    // also the byte order that ListValues returns.
    const std::string name = "v" + std::to_string(100 + i);
    ASSERT_FALSE(key.WriteString(name, "x"));
    expected.push_back(name);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::vector<std::string> names;
        // If the listings shared one read position, threads would take entries from each other and
        // some would get incomplete lists.
        if (key.ListValues(names) || names != expected) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(PlatformRegistryRoot, EnvironmentOverridesTheSystemStore) {
  std::string saved;
  platform::GetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", saved);
  // Set but empty must count as not set.
  platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", "");
  EXPECT_EQ("/var/lib/Quorvane/registry", platform::RegistryDefaultRoot());
  platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", "/srv/reg");
  EXPECT_EQ("/srv/reg", platform::RegistryDefaultRoot());
  // If the variable was not set before, it is left empty, which RegistryDefaultRoot treats alike.
  platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", saved);
}

}  // namespace
