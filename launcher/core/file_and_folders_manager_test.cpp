/*
 * Tests the folder table from start to restart: Init builds it from the pointer file or a
 * fallback, GetFolder resolves ids through their parents, and SetFolder or ChangeFolder redefine
 * entries that the save file carries into the next Init. The table belongs to the process, so
 * rounds that stand for separate starts call ResetCore between them, and a pointer file must be in
 * place before Init. Outcomes are read from the returned path, the disk and the log backlog. Some
 * tests need root to mount a file system or run a child as another user, and skip otherwise.
 */
#include "launcher/core/file_and_folders_manager.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/user.h"

namespace {

namespace fs = std::filesystem;
using core_testing::CoreTest;
using core_testing::ReadFile;
using core_testing::WriteFile;

class FoldersTest : public CoreTest {
 protected:
  // Resolves without creating and folds a failure into the string. The path starts as "untouched",
  // so "<failed:untouched>" shows both that GetFolder returned false and that it left the output
  // alone; an error text written there would appear as "<failed:.ERROR.>".
  std::string Folder(int id) {
    std::string path = "untouched";
    return FileAndFoldersManager::GetFolder(id, path, false) ? path : "<failed:" + path + ">";
  }
  // Built from the expected layout instead of asking GetFolder, so it also works before Init, when
  // a test has to plant a save file.
  std::string SaveFile() const { return MainData() + "/InternalData/faf_manager.save"; }
};

TEST_F(FoldersTest, TreeFromDataDir) {
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  const std::string d = MainData();
  // The ids are plain numbers, so a changed enumerator value shows up here. Ids 0 and 7 belong to
  // no folder, and 15 lies directly below the base, one level above MAIN_DATA.
  const struct {
    int id;
    std::string path;
  } cases[] = {
      {-2, moduleDir_},
      {-1, moduleDir_ + "/CustomerScripts"},
      {1, base_},
      {15, base_ + "/Quorvane"},
      {2, d},
      {3, d + "/OperationData"},
      {4, d + "/OperationData/DefaultQalEnvRep"},
      {5, d + "/InternalData"},
      {6, d + "/InternalData/Temp"},
      {14, d + "/InternalData/Icon"},
      {16, d + "/InternalData/Token"},
      {17, d + "/InternalData/Dump"},
      {21, d + "/InternalData/InstallerInputFiles"},
      {11, d + "/logs"},
      {12, d + "/logs/install_logs"},
      {13, d + "/logs/update_logs"},
      {18, d + "/logs/uninstall_logs"},
      {20, d + "/logs/mediachecker_logs"},
      {8, d + "/defaultDataStore"},
      {9, d + "/defaultDataStore/Media"},
      {10, d + "/defaultDataStore/Cafs"},
      {19, d + "/defaultDataStore/Msi"},
      {0, "<failed:untouched>"},
      {7, "<failed:untouched>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Folder(c.id), c.path) << c.id;

  // Init makes INTERNAL_DATA, DUMP and INSTALLER_INPUT, and works in DUMP.
  EXPECT_TRUE(fs::is_directory(d + "/InternalData/Dump"));
  EXPECT_TRUE(fs::is_directory(d + "/InternalData/InstallerInputFiles"));
  // Neither Init nor the lookups above, which pass create as false, may make these folders.
  EXPECT_FALSE(fs::exists(d + "/InternalData/Temp"));
  EXPECT_FALSE(fs::exists(d + "/logs"));
  EXPECT_EQ(fs::current_path(), fs::path(d + "/InternalData/Dump"));
  EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::GetFolder] Unknown folder Id [7]!"));

  // Creation on demand.
  std::string path;
  // The parent "logs" does not exist yet, as checked above, so creation has to make the missing
  // parent as well as the last folder.
  EXPECT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_INSTALLER_LOGS_PATH, path, true));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(FoldersTest, Names) {
  PointTo(base_);
  // 0 is the answer before Init as well as for an unknown name, as "temp" shows below. No folder
  // has id 0, so callers can take it as "none"; only the log tells the two cases apart.
  EXPECT_EQ(FileAndFoldersManager::GetFolderIdFromName("TEMP"), 0);
  EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::GetFolderIdFromName] FileAndFoldersManager not initialized!"));
  EXPECT_FALSE(FileAndFoldersManager::IsKnownFolderName("USER_DATA"));
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  for (const char* known : {"USER_DATA", "TEMP", "TOKEN", "INST_DDL"}) {
    EXPECT_TRUE(FileAndFoldersManager::IsKnownFolderName(known)) << known;
  }
  // The empty name must stay unknown: GetNameForFolderId returns "" for FOLDER_BASE_INSTALL_PATH,
  // and that must not turn into a match.
  for (const char* unknown : {"user_data", "USER_DATA ", "", "BASE_INSTALL"}) {
    EXPECT_FALSE(FileAndFoldersManager::IsKnownFolderName(unknown)) << unknown;
  }
  EXPECT_EQ(FileAndFoldersManager::GetFolderIdFromName("TEMP"), 6);
  EXPECT_EQ(FileAndFoldersManager::GetFolderIdFromName("temp"), 0);
  EXPECT_EQ(FileAndFoldersManager::GetNameForFolderId(FOLDER_USER_DATA_PATH), "USER_DATA");
  EXPECT_EQ(FileAndFoldersManager::GetNameForFolderId(FOLDER_BASE_INSTALL_PATH), "");
}

TEST_F(FoldersTest, PointerFileContents) {
  // One line is accepted with LF, CRLF or no line end. A file with one empty line falls back,
  // while a file of no bytes fails the start, and so do two lines even when both name the same
  // folder. A relative path is taken from the executable's folder, not from the working folder.
  const struct {
    std::string content;
    bool initialised;
    std::string base;  // "" when not initialised
  } cases[] = {
      {base_ + "\n", true, base_},
      {base_ + "\r\n", true, base_},
      {base_, true, base_},
      {"\n", true, root_ + "/system"},  // empty line: the fallback (root: the system data folder)
      {"", false, ""},
      {base_ + "\n" + base_ + "\n", false, ""},
      {"relative/data\n", true, moduleDir_ + "/relative/data"},
  };
  for (const auto& c : cases) {
    core_testing::ResetCore();
    WriteFile(moduleDir_ + "/data.dir", c.content);
    EXPECT_EQ(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService), c.initialised) << c.content;
    if (c.initialised) {
      EXPECT_EQ(Folder(FOLDER_PROGRAM_DATA_PATH), c.base) << c.content;
    } else {
      // Earlier rounds succeeded with a valid base, so this also shows that a failed Init leaves
      // nothing of them to resolve.
      EXPECT_EQ(Folder(FOLDER_PROGRAM_DATA_PATH), "<failed:untouched>");
      EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::GetFolder] FileAndFoldersManager not initialized!"));
    }
  }
}

// "data.dir" places every folder the daemon writes: one that somebody else
// could have written fails the start, as a broken one does.
TEST_F(FoldersTest, PointerFileOthersCanChangeFailsTheStart) {
  const std::string pointer = moduleDir_ + "/data.dir";
  // Each case writes the same valid content, so only the mode, the file type or the owner can
  // cause the refusal. The modes are set with chmod after writing because the umask would trim
  // them at creation.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"world-writable", [&] { WriteFile(pointer, base_ + "\n"); ::chmod(pointer.c_str(), 0666); }},
      {"group-writable", [&] { WriteFile(pointer, base_ + "\n"); ::chmod(pointer.c_str(), 0664); }},
      {"link", [&] { WriteFile(root_ + "/other.dir", base_ + "\n"); fs::create_symlink(root_ + "/other.dir", pointer); }},
      {"other owner", [&] { WriteFile(pointer, base_ + "\n"); ASSERT_EQ(::chown(pointer.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "other owner" && platform::CurrentUserId() != 0) continue;
    core_testing::ResetCore();
    // The previous round's pointer has to go first. create_symlink fails on an existing name, and
    // in the round after the link, writing and chown would follow it to other.dir and leave the
    // link itself in place.
    fs::remove(pointer);
    c.make();
    EXPECT_FALSE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService)) << c.name;
    EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::Init] Initialization failed! The pointer file \"" + pointer +
                           "\" is not a regular file owned by root or by this account and writable by no one else."))
        << c.name;
    // The refusal has to come before any folder is made, so nothing may appear below the base that
    // the rejected file names.
    EXPECT_FALSE(fs::exists(base_ + "/Quorvane")) << c.name;
  }
}

TEST_F(FoldersTest, PointerFileNamingAnUnusableFolderFailsTheStart) {
  WriteFile(root_ + "/plain", "");
  // A plain file and a path below a plain file can never be used as directories, not even by root,
  // so the result does not depend on the account running the test.
  for (const std::string& base : {root_ + "/plain", root_ + "/plain/below"}) {
    core_testing::ResetCore();
    PointTo(base);
    EXPECT_FALSE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService)) << base;
    EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::Init] Initialization failed! The base folder \"" + base +
                           "\" named by the pointer file cannot be used."))
        << base;
  }
}

TEST_F(FoldersTest, NoPointerFileAsRootUsesTheSystemDataFolder) {
  if (platform::CurrentUserId() != 0) GTEST_SKIP() << "needs root";
  // There is no PointTo before this call. The missing file is logged with the path that was tried,
  // and the start goes on with the fallback base, below which the usual levels are added.
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::Init] Invalid file pointer path: \"" + moduleDir_ + "/data.dir\""));
  EXPECT_TRUE(BacklogHas("No base folder configured! Fallback to the system data folder: \"" + root_ + "/system\""));
  EXPECT_EQ(Folder(FOLDER_MAIN_LOG_PATH), root_ + "/system/Quorvane/Orvalon/logs");
}

TEST_F(FoldersTest, TestContextUsesTheVariable) {
  setenv("QMB_TVX_TMP", root_.c_str(), 1);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextTest));
  // The variable is needed during Init only; the lookup below still resolves after it is gone.
  unsetenv("QMB_TVX_TMP");
  EXPECT_EQ(Folder(FOLDER_DATA_PATH), root_ + "/LauncherData/Quorvane/Orvalon");
}

TEST_F(FoldersTest, RedefinitionSurvivesARestart) {
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  const std::string store = root_ + "/Store";
  EXPECT_TRUE(FileAndFoldersManager::SetFolder("USER_DATA", store, true, true));
  EXPECT_TRUE(fs::is_directory(store));
  // The entry takes the relative part, the absolute base and the parent id. Here "journal" below
  // MAIN_DATA gives MainData() + "/journal"; an absolute folder is written FolderEntry("", path,
  // 0) instead.
  EXPECT_TRUE(FileAndFoldersManager::SetFolder(FOLDER_MAIN_LOG_PATH, FolderEntry("journal", "", FOLDER_DATA_PATH),
                                               false, true));
  // MEDIA_DDL was not redefined. Its entry is "Media" below USER_DATA and the parent is looked up
  // at each resolution, so it follows the move.
  EXPECT_EQ(Folder(FOLDER_MEDIA_DDL_PATH), store + "/Media");

  // One line of compact JSON holding both members; checked with Python.
  const std::string text = ReadFile(SaveFile());
  // Only the redefined folders are written, with USER_DATA before LOG. A parent is stored by its
  // name, not by its id, and the parts an entry does not use are null.
  EXPECT_EQ(text, "{\"USER_DATA\": {\"baseItem\": null, \"baseString\": \"" + store +
                      "\", \"relative\": null}, \"LOG\": {\"baseItem\": \"MAIN_DATA\", \"baseString\": null, "
                      "\"relative\": \"journal\"}}\n");
  // Python keeps the members in file order, so list(d) checks names and order together, and an
  // independent parser confirms that the text is valid JSON.
  const std::string check = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                            "sys.exit(0 if list(d)==[\"USER_DATA\",\"LOG\"] else 1)' '" +
                            SaveFile() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);

  // A restart reads the save file back.
  core_testing::ResetCore();
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), store);
  EXPECT_EQ(Folder(FOLDER_MEDIA_DDL_PATH), store + "/Media");
  EXPECT_EQ(Folder(FOLDER_MAIN_LOG_PATH), MainData() + "/journal");
  // INSTALLER_LOGS is not in the save file. It resolves through the reloaded LOG entry: MAIN_DATA,
  // then "journal", then "install_logs".
  EXPECT_EQ(Folder(FOLDER_INSTALLER_LOGS_PATH), MainData() + "/journal/install_logs");
}

TEST_F(FoldersTest, SaveFileWalk) {
  const std::string d = MainData();
  // A default path in userData or log means that the walk ended before that member. In the first
  // case USER_DATA is valid but stands after NOPE, so it keeps defaultDataStore; in the second
  // both members precede NOPE and stay applied.
  const struct {
    std::string content;
    std::string userData;
    std::string log;
    bool fileKept;
  } cases[] = {
      // First member unknown: nothing applies.
      {R"({"NOPE": {}, "USER_DATA": {"baseString": "/s"}})", d + "/defaultDataStore", d + "/logs", true},
      // Third member unknown: the first two apply.
      {R"({"USER_DATA": {"baseString": "/s"}, "LOG": {"baseString": "/l"}, "NOPE": {}})", "/s", "/l", true},
      // A member that is not an object ends the walk.
      {R"({"USER_DATA": {"baseString": "/s"}, "LOG": 3})", "/s", d + "/logs", true},
      // Not an object at all.
      {R"(["USER_DATA"])", d + "/defaultDataStore", d + "/logs", true},
      // Unparsable: deleted.
      {"{\"USER_DATA\": ", d + "/defaultDataStore", d + "/logs", false},
  };
  for (const auto& c : cases) {
    core_testing::ResetCore();
    PointTo(base_);
    fs::create_directories(d + "/InternalData");
    WriteFile(SaveFile(), c.content);
    // Unlike a bad pointer file, a bad save file does not fail the start. Init succeeds and the
    // defaults stand for whatever was not applied.
    ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
    EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), c.userData) << c.content;
    EXPECT_EQ(Folder(FOLDER_MAIN_LOG_PATH), c.log) << c.content;
    EXPECT_EQ(fs::exists(SaveFile()), c.fileKept) << c.content;
  }
  EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::Load] Failed to parse the content of this file: \"" + SaveFile() +
                         "\""));
}

TEST_F(FoldersTest, CycleOfParentsIsAnError) {
  PointTo(base_);
  fs::create_directories(MainData() + "/InternalData");
  // MEDIA_DDL lies below USER_DATA by default, so this closes the loop USER_DATA, MEDIA_DDL,
  // USER_DATA. Init still accepts the file; the error appears when a folder is looked up.
  WriteFile(SaveFile(), R"({"USER_DATA": {"baseItem": "MEDIA_DDL", "relative": "x"}})");
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), "<failed:untouched>");
  // CAF_DDL is not part of the loop, but its parent USER_DATA is, so it cannot be resolved either.
  EXPECT_EQ(Folder(FOLDER_CAF_DDL_PATH), "<failed:untouched>");
  EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::GetFolder] Folder <8> cannot be resolved"));
  // Folders outside the cycle still resolve.
  EXPECT_EQ(Folder(FOLDER_MAIN_LOG_PATH), MainData() + "/logs");

  // SetFolder refuses to close a cycle.
  EXPECT_FALSE(FileAndFoldersManager::SetFolder(FOLDER_MAIN_LOG_PATH,
                                                FolderEntry("y", "", FOLDER_INSTALLER_LOGS_PATH), false, false));
  // INSTALLER_LOGS has LOG as its parent, so placing LOG below it would have made each the parent
  // of the other. The refused entry never reaches the table, and the old path still holds.
  EXPECT_EQ(Folder(FOLDER_MAIN_LOG_PATH), MainData() + "/logs");
}

TEST_F(FoldersTest, MissingParentResolvesToErrorText) {
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  EXPECT_EQ(FolderEntry("x", "", 7).GetPath(), ".ERROR.");
  // A parent without an entry is accepted, since only cycles are refused here. The lookup below
  // then fails without handing out the error text.
  EXPECT_TRUE(FileAndFoldersManager::SetFolder(FOLDER_USER_DATA_PATH, FolderEntry("x", "", 7), false, false));
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), "<failed:untouched>");
  FolderEntry media;
  ASSERT_TRUE(FileAndFoldersManager::FindEntry(FOLDER_MEDIA_DDL_PATH, media));
  // GetPath on an entry reports no failure: the error text is joined like any parent path. Code
  // that calls it directly, not through GetFolder, has to expect such a result.
  EXPECT_EQ(media.GetPath(), ".ERROR./Media");
}

TEST_F(FoldersTest, SetFolderFailures) {
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  // mkdir on a path that cannot be made: false, nothing changes.
  const std::string file = root_ + "/plain";
  WriteFile(file, "x");
  EXPECT_FALSE(FileAndFoldersManager::SetFolder(FOLDER_USER_DATA_PATH, file + "/sub", true, true));
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), MainData() + "/defaultDataStore");
  EXPECT_FALSE(fs::exists(SaveFile()));

  // save on and a write failure: false, and the table keeps the old entry
  // (a definition the save file does not hold would last only until the
  // daemon's next start).
  fs::create_directories(SaveFile());  // a folder where the file should be
  // The directory at the save file's name makes the write fail even for root. With mkdir off,
  // saving is the only step that can fail.
  EXPECT_FALSE(FileAndFoldersManager::SetFolder(FOLDER_USER_DATA_PATH, root_ + "/elsewhere", false, true));
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), MainData() + "/defaultDataStore");
  EXPECT_EQ(FileAndFoldersManager::ChangeFolder(FOLDER_USER_DATA_PATH, FolderEntry("", root_ + "/elsewhere", 0),
                                                false, true),
            FileAndFoldersManager::SetFolderResult::kNotSaved);
  // Both steps are impossible here, as the save file's name is still a directory. The result
  // kNotCreated shows that the folder is made before the definition is saved.
  EXPECT_EQ(FileAndFoldersManager::ChangeFolder(FOLDER_USER_DATA_PATH, FolderEntry("", file + "/sub", 0), true, true),
            FileAndFoldersManager::SetFolderResult::kNotCreated);
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), MainData() + "/defaultDataStore");
}

// The launcher's data on a small file system, full and then read-only: a
// redefinition that cannot be saved fails and changes nothing, neither the
// save file nor the folders the daemon resolves (the folder and those below
// it).
TEST_F(FoldersTest, ASaveThatTheFileSystemRefusesChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  fs::create_directories(base_);
  ASSERT_EQ(::mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << errno;
  // The destructor runs on every return from the test body, also after a failed ASSERT. The detach
  // has to be lazy because Init made DUMP, inside this mount, the working folder, and a plain
  // unmount would report it as busy.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{base_};
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  const std::string kept = root_ + "/kept";
  ASSERT_TRUE(FileAndFoldersManager::SetFolder("USER_DATA", kept, false, true));
  const std::string saved = ReadFile(SaveFile());
  ASSERT_NE(saved.find(kept), std::string::npos);
  {
    // Writes 64 KiB blocks until the stream fails; in 256 KiB the fifth cannot fit. The enclosing
    // block closes the file before the checks, and an open writer would also block the later
    // read-only remount.
    std::ofstream filler(base_ + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    if (readOnly) {
      // Has to come before the remount, after which nothing can be removed. The freed space also
      // leaves read-only as the one reason for the second round's failure.
      fs::remove(base_ + "/filler");
      ASSERT_EQ(::mount(nullptr, base_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
    }
    EXPECT_EQ(FileAndFoldersManager::ChangeFolder(FOLDER_USER_DATA_PATH, FolderEntry("", root_ + "/moved", 0), false,
                                                  true),
              FileAndFoldersManager::SetFolderResult::kNotSaved);
    // The old text must survive in full. Truncating the save file in place before writing would
    // lose it on the full file system.
    EXPECT_EQ(ReadFile(SaveFile()), saved);
    EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), kept);
    EXPECT_EQ(Folder(FOLDER_MEDIA_DDL_PATH), kept + "/Media");
  }
}

TEST_F(FoldersTest, UserContextSeesTheDaemonsChanges) {
  PointTo(base_);
  fs::create_directories(MainData() + "/InternalData");
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextUser));
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), MainData() + "/defaultDataStore");
  // Written directly, as the daemon in another process would change it. The next lookup must
  // return the new path without another Init, so a user-context table that was read only at start
  // would fail here.
  WriteFile(SaveFile(), R"({"USER_DATA": {"baseString": "/daemon/store"}})" "\n");
  EXPECT_EQ(Folder(FOLDER_USER_DATA_PATH), "/daemon/store");
}

// Runs as an ordinary user in a child process (see the test below): without
// "data.dir" the fallback under $TMPDIR is used only when it is the user's own.
TEST(FoldersAsOrdinaryUser, Fallback) {
  // The variable comes from the command built in OrdinaryUserFallback, together with TMPDIR, and
  // its value selects the outcome to check. In a normal run it is absent and the test skips.
  const char* expect = std::getenv("CORE_FALLBACK_EXPECT");
  if (!expect) GTEST_SKIP() << "runs only in the child of OrdinaryUserFallback";
  core_testing::ResetCore();
  const bool ok = FileAndFoldersManager::Init(FileAndFoldersManager::kContextService);
  const std::string candidate = std::string(std::getenv("TMPDIR")) + "/Vtrx_Launcher_Data";
  if (std::string(expect) == "ok") {
    ASSERT_TRUE(ok);
    std::string base;
    ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_PROGRAM_DATA_PATH, base, false));
    EXPECT_EQ(base, candidate);
    struct stat st {};
    ASSERT_EQ(::stat(candidate.c_str(), &st), 0);
    // The fallback folder must be open to its owner alone, with no access for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  } else {
    EXPECT_FALSE(ok);
    bool found = false;
    for (const auto& line : Logger::GetBacklogForTests()) {
      found = found || line.find("Initialization failed! The fallback folder \"" + candidate) != std::string::npos;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(FoldersTest, OrdinaryUserFallback) {
  if (platform::CurrentUserId() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  ::chmod(root_.c_str(), 0711);
  // The child runs under another account: mode 0711 on root_ lets it pass through without listing,
  // and 01777 on this folder lets it create its own entries, as in the usual /tmp.
  const std::string temp = root_ + "/tmp";
  fs::create_directories(temp);
  ::chmod(temp.c_str(), 01777);
  // Resolved in this process, because inside the command /proc/self would refer to the shell or to
  // setpriv.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto run = [&](const std::string& expect) {
    // The "cd /" leaves a working folder that the other account may not be able to enter. The exit
    // status is the only result, and a skipped test also exits with 0, so the variable's name must
    // match the one read in Fallback or both runs would pass without checking anything.
    const std::string command = "cd / && setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR='" + temp +
                                "' CORE_FALLBACK_EXPECT=" + expect + " '" + self +
                                "' --gtest_filter=FoldersAsOrdinaryUser.Fallback >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  EXPECT_EQ(run("ok"), 0);
  // A folder of that name made by somebody else (root here) is refused.
  fs::remove_all(temp + "/Vtrx_Launcher_Data");
  // The first run left a folder owned by the child's account, which would be accepted again. Made
  // anew here, it belongs to root.
  fs::create_directories(temp + "/Vtrx_Launcher_Data");
  EXPECT_EQ(run("refused"), 0);
}

}  // namespace

namespace {

using FoldersRequestTest = core_testing::CoreTest;

TEST_F(FoldersRequestTest, RequestFoldersAreNeverMadeAsTheDaemon) {
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  const RosetteRequestInfo request("rosette-1");
  const std::string wanted = root_ + "/chosen/by/user";
  EXPECT_FALSE(FileAndFoldersManager::SetFolder(FOLDER_USER_DATA_PATH, wanted, true, false, &request));
  // A failed creation for the user must not be retried with the daemon's own rights, which would
  // leave a folder at a path the user chose.
  EXPECT_FALSE(std::filesystem::exists(wanted));
  // The change is logged with its parameters even though it fails.
  EXPECT_TRUE(BacklogHas("[FileAndFoldersManager::SetFolder] Setting folder [8] to [" + wanted +
                         "] with these parameters: [mkdir:true/save:false/cinfo:RosetteRequestInfo [rosetteId='rosette-1'"));
  // The executable's own folders are System ones: made by the process itself.
  std::string scripts;
  EXPECT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_CUSTOMER_SCRIPTS_PATH, scripts, true, &request));
  EXPECT_TRUE(std::filesystem::is_directory(scripts));
  EXPECT_TRUE(BacklogHas("is a System one. It cannot be created AsUser."));
}

TEST_F(FoldersRequestTest, FoldersInsideTheDaemonsOwnDataAreMadeByTheDaemon) {
  // The daemon's data folder is its own: no user's helper can make anything
  // in it, so the download folders of a request there are the daemon's to
  // make (each user then gets a folder of its own inside).
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  const RosetteRequestInfo request("rosette-1");
  for (const int id : {FOLDER_USER_DATA_PATH, FOLDER_MEDIA_DDL_PATH, FOLDER_CAF_DDL_PATH}) {
    std::string folder;
    // The same kind of request got no folder in the test above. Here it succeeds because these
    // folders lie below MAIN_DATA by default.
    EXPECT_TRUE(FileAndFoldersManager::GetFolder(id, folder, true, &request)) << id;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
  // A folder of the table moved out of it is still made as the user only.
  const std::string moved = root_ + "/elsewhere/data";
  // Same id and request as in the loop, but another place: the location decides who makes the
  // folder, not the id.
  EXPECT_FALSE(FileAndFoldersManager::SetFolder(FOLDER_USER_DATA_PATH, moved, true, false, &request));
  EXPECT_FALSE(std::filesystem::exists(moved));
  // A path that only begins like the data folder is not inside it.
  std::string data;
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_DATA_PATH, data, false, nullptr));
  // For a data folder ending in "Orvalon" this path continues "Orvalonx/y". A bare prefix
  // comparison would match it, so the comparison has to end at a path separator.
  EXPECT_FALSE(FileAndFoldersManager::SetFolder(FOLDER_USER_DATA_PATH, data + "x/y", true, false, &request));
  EXPECT_FALSE(std::filesystem::exists(data + "x"));
}

}  // namespace
