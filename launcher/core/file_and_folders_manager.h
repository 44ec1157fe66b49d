// The table of well-known folders by id and name, created on demand.
//
// Every folder is an absolute base or a sub-folder of another folder. The base
// of all launcher data is the folder that "data.dir" beside the executable
// names. Redefinitions that must survive a restart are kept in the save file
// "faf_manager.save" in the folder INTERNAL_DATA.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/core/folder_entry.h"

class RosetteRequestInfo;

// Folder ids.
enum Folder : int {
  FOLDER_BASE_INSTALL_PATH = -2,  // the running executable's folder
  FOLDER_CUSTOMER_SCRIPTS_PATH = -1,
  FOLDER_PROGRAM_DATA_PATH = 1,  // the base of all launcher data
  FOLDER_PDATA_VQ_PATH = 15,
  FOLDER_DATA_PATH = 2,  // MAIN_DATA
  FOLDER_OPERATION_PATH = 3,
  FOLDER_INTERNAL_DATA_DEFAULT_QALENV_PATH = 4,
  FOLDER_INTERNAL_DATA_PATH = 5,
  FOLDER_INTERNAL_DATA_TEMP_PATH = 6,
  FOLDER_ICON_PATH = 14,
  FOLDER_INTERNAL_DATA_TOKEN_PATH = 16,
  FOLDER_INTERNAL_DATA_DUMP_PATH = 17,
  FOLDER_INSTALLER_INPUT_PATH = 21,
  FOLDER_MAIN_LOG_PATH = 11,
  FOLDER_INSTALLER_LOGS_PATH = 12,
  FOLDER_SELFUPDATE_LOGS_PATH = 13,
  FOLDER_UNINSTALL_LOGS_PATH = 18,
  FOLDER_MEDIACHECK_LOGS_PATH = 20,
  FOLDER_USER_DATA_PATH = 8,
  FOLDER_MEDIA_DDL_PATH = 9,
  FOLDER_CAF_DDL_PATH = 10,
  FOLDER_INST_DDL_PATH = 19,
};

class FileAndFoldersManager {
 public:
  // Launcher contexts.
  static constexpr int kContextService = 0;
  static constexpr int kContextUser = 1;
  static constexpr int kContextUpdate = 2;
  static constexpr int kContextTest = 3;

  static bool Init(int context);
  static bool IsInitialized();

  // The folder's absolute path; with create, true only when it exists or was
  // made (as the requesting user when a request is given in the daemon).
  static bool GetFolder(int id, std::string& path, bool create, const RosetteRequestInfo* request = nullptr);
  static bool GetFolder(int id, FolderEntry& entry, bool create, const RosetteRequestInfo* request = nullptr);

  static int GetFolderIdFromName(const std::string& name);
  // True when `name` is one of the table's folder names ("USER_DATA",
  // "TEMP", ...), compared exactly; false before Init.
  static bool IsKnownFolderName(const std::string& name);
  static std::string GetNameForFolderId(int id);

  // Redefines a folder; with save, the definition is kept in the save file.
  // A redefinition that cannot be kept (the save file cannot be written)
  // changes nothing: the table keeps the folder's old definition, so the
  // daemon never works in a folder that its next start would not know.
  static bool SetFolder(int id, const FolderEntry& entry, bool mkdir, bool save,
                        const RosetteRequestInfo* request = nullptr);
  static bool SetFolder(int id, const std::string& absolutePath, bool mkdir, bool save,
                        const RosetteRequestInfo* request = nullptr);
  static bool SetFolder(const std::string& name, const FolderEntry& entry, bool mkdir, bool save,
                        const RosetteRequestInfo* request = nullptr);
  static bool SetFolder(const std::string& name, const std::string& absolutePath, bool mkdir, bool save,
                        const RosetteRequestInfo* request = nullptr);

  // SetFolder by id with what became of it: set, or why nothing changed.
  enum class SetFolderResult {
    kSet,
    kRefused,     // not initialised, or the parents would form a cycle
    kNotCreated,  // mkdir: the folder could not be made
    kNotSaved,    // save: the save file could not be written
  };
  static SetFolderResult ChangeFolder(int id, const FolderEntry& entry, bool mkdir, bool save,
                                      const RosetteRequestInfo* request = nullptr);

  // The table entry of a folder, without logging; false when there is none.
  static bool FindEntry(int id, FolderEntry& entry);

  // Test support. The executable's folder, as "data.dir" and the restricted
  // configuration are looked up there, is taken from here instead of the
  // running executable while set (empty: the executable's real folder).
  static void SetModuleDirectoryOverride(const std::string& folder);
  // The base a root process falls back to without "data.dir" ("/var/lib"),
  // replaced while set.
  static void SetSystemDataFolderOverride(const std::string& folder);
  // Forgets everything, as at process start (the overrides stay).
  static void ResetForTests();

 private:
  static bool Load();
  static bool Save(int id, const FolderEntry& entry);
  static void Put(int id, const FolderEntry& entry, bool create);
  static void PutChild(int id, int parent, const std::string& relative, bool create);
  static void PutBase(int id, const std::string& path, bool create);
  static bool MkFolder(int id, const std::string& path, const RosetteRequestInfo* request);
};
