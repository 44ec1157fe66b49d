// The daemon's configuration: options (on or off) and variables (text) by id,
// read from the two "launcher.conf" files.
//
// The normal file lives in the daemon's data folder; the restricted file lives
// beside the executable, where only the administrator can write, and is the
// only place the restricted names are accepted from. Both are read once by
// Init; afterwards the tables never change and are read without a lock.
#pragma once

#include <string>
#include <unordered_map>

class Config {
 public:
  // Option ids.
  enum Option : int {
    WAIT_FOR_DEBUG = 50,
    DO_NOT_USE_VARLIST = 51,
    DO_JSON_PRINT = 53,
    DISPLAY_SESSIONS_INFOS = 58,
    DISABLE_REMOTE_LOGGING = 62,
    QALSYS_HTTP_LOGGING = 69,
    SUPER_LOGGER = 70,
    PIPESERVER_DEBUG = 74,
    // Restricted options.
    KEEP_MEDIA_ZIP = 68,
    IGNORE_POPUP = 54,
    KEEP_ICON_RAW_IMAGE = 71,
    DEBUG_CONTEXT = 64,
    KEEP_MEDIA_UNZIP = 52,
    NO_NEED_SEC = 60,
    IGNORE_INVALID_CERT = 63,
    BYPASS_SANDBOX = 73,
    NO_DP_DOMAIN_CHECK = 75,
    BYPASS_MEDIACHECK = 76,
    NO_BIN_CERTCHAIN_CHECK = 200,
  };

  // Variable ids.
  enum Variable : int {
    LOGLEVEL = 1,
    DISPLAYLEVEL = 9,
    FORCE_VERSION_INSTALLER = 3,
    FORCE_VERSION_EXT = 4,
    FORCE_VERSION_INT = 5,
    QALSYS_CMP_TO_TRACE = 8,
    // Restricted variables.
    TEST_MODE = 2,
    IFRAME_PATH = 6,
    AUTH_WS_URL = 7,
    // The platform's certified web domain (a host suffix such as "quorvane.com").
    CERTIFIED_DOMAIN = 11,
  };

  // Reads both files once (path is the normal file's full path). Always true.
  static bool Init(const std::string& path);
  // True when the option was set by either file; false before Init.
  static bool IsActivated(int id);
  // True, with the value, when the variable holds a non-empty text.
  static bool GetConfigVariableValue(int id, std::string& value);

  // The daemon's console test mode: TEST_MODE is "raw".
  static constexpr const char* kConsoleTestMode = "raw";
  static bool IsConsoleTestMode();

  // Switches an option on for the rest of the process, whatever the files
  // say (the helper's test and coverage modes, ids 1 and 2, which no table
  // defines). True when it was not on yet. Called before other threads run.
  static bool SetRunMode(int id);

  // Display forms: {NAME} for a restricted name, [NAME] for a normal one,
  // <id> for an unknown id.
  static std::string OptionDisplayName(int id);
  static std::string VariableDisplayName(int id);
  // "Current Configuration:\n-ConfigOption: [...]\n-ConfigVariable: [...]".
  static std::string Dump();

  // Test support: forgets everything, as at process start.
  static void ResetForTests();

 private:
  static void InitializeDefine();
  static void RegisterOption(const std::string& name, int id, bool restricted);
  static void RegisterVariable(const std::string& name, int id, bool restricted);
  static bool ParseFile(const std::string& path, bool restricted);
  static std::string VariablesToString(const std::unordered_map<int, std::string>& variables,
                                       const std::string& separator);
};
