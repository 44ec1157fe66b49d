#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

std::uint32_t ZYLSysArgHash(std::string_view name) {
  std::uint32_t hash = 5381;
  for (const char c : name) {
    hash = hash * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  }
  return hash;
}

namespace {

// ---- The command-line table -------------------------------------------------

enum class Match { Exact, Prefix };

// Rows whose option takes the next argument as its value (when there is one).
struct ValueRow {
  const char* option;
  Match match;
  const char* name;
};

constexpr const char* kFlagRows[][2] = {
    {"-help", "help"}, {"-admin", "admin"}, {"-batch", "batch"}, {"/regserver", "regserver"},
    {"/unregserver", "unregserver"},
};

constexpr ValueRow kValueRowsBeforeE[] = {
    {"-object", Match::Exact, "object"},         {"-serviceId", Match::Exact, "serviceId"},
    {"-objectType", Match::Exact, "objectType"}, {"-file", Match::Exact, "file"},
    {"-workbench", Match::Prefix, "workbench"},
};

constexpr ValueRow kValueRowsAfterE[] = {
    {"-env", Match::Prefix, "env"}, {"-direnv", Match::Prefix, "direnv"}, {"-Url", Match::Exact, "Url"},
    {"-Sli", Match::Exact, "Sli"},  {"-Cas", Match::Exact, "Cas"},        {"-Ctx", Match::Exact, "Ctx"},
};

bool Matches(std::string_view argument, const char* option, Match match) {
  return match == Match::Exact ? argument == option : argument.starts_with(option);
}

const char* FindValueRow(std::string_view argument, const ValueRow* rows, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (Matches(argument, rows[k].option, rows[k].match)) {
      return rows[k].name;
    }
  }
  return nullptr;
}

ZYLSysArgEntry Entry(std::string name, std::optional<std::string> value) {
  ZYLSysArgEntry entry;
  entry.name = std::move(name);
  entry.valueCount = value.has_value() ? 1 : 0;
  entry.value = std::move(value);
  return entry;
}

// The option's name after its leading "-" or "--".
std::string_view OptionBody(std::string_view argument) {
  return argument.substr(argument.size() > 1 && argument[1] == '-' ? 2 : 1);
}

}  // namespace

std::vector<ZYLSysArgEntry> ZYLSysParseCmdLineEntries(int argc, const char* const* argv) {
  std::vector<ZYLSysArgEntry> entries;
  for (int index = 1; index < argc; ++index) {
    if (argv[index] == nullptr) {
      continue;
    }
    const std::string_view argument = argv[index];
    const bool notLast = index + 1 < argc && argv[index + 1] != nullptr;
    bool done = false;
    for (const auto& row : kFlagRows) {
      if (argument == row[0]) {
        entries.push_back(Entry(row[1], std::nullopt));
        done = true;
        break;
      }
    }
    if (done) {
      continue;
    }
    if (notLast) {
      const char* name = FindValueRow(argument, kValueRowsBeforeE, std::size(kValueRowsBeforeE));
      if (name == nullptr && argument == "-e") {
        // The value runs over the following arguments up to an option; only
        // the first of them is skipped, the others are examined again.
        std::string value = argv[index + 1];
        for (int k = index + 2; k < argc && argv[k] != nullptr && argv[k][0] != '-' && argv[k][0] != '\\'; ++k) {
          value += ' ';
          value += argv[k];
        }
        entries.push_back(Entry("e", std::move(value)));
        ++index;
        continue;
      }
      if (name == nullptr) {
        name = FindValueRow(argument, kValueRowsAfterE, std::size(kValueRowsAfterE));
      }
      if (name != nullptr) {
        entries.push_back(Entry(name, std::string(argv[index + 1])));
        ++index;
        continue;
      }
    }
    if (argument == "-maintenance" && index == 2 && argc == 3) {
      ZYLSysArgEntry entry = Entry("maintenance", std::nullopt);
      entry.valueCount = 1;
      entries.push_back(std::move(entry));
      break;
    }
    if (argument.starts_with("-render=")) {
      entries.push_back(Entry("render", std::string(argument.substr(8))));
    } else if (argument.starts_with("-")) {
      const std::string_view body = OptionBody(argument);
      const std::size_t equals = argument.find('=');
      if (equals != std::string_view::npos) {
        const std::size_t nameStart = argument.size() - body.size();
        entries.push_back(Entry(std::string(argument.substr(nameStart, equals - nameStart)),
                                std::string(argument.substr(equals + 1))));
      } else {
        entries.push_back(Entry(std::string(body), std::nullopt));
      }
    }
  }
  return entries;
}

namespace {

// ---- The dictionary -------------------------------------------------------------

class ArgDictionary {
 public:
  // Guards `entries_`: readers share it, writers hold it alone.
  std::shared_mutex lock;
  // Null until the first parse or run-time write made the dictionary.
  std::unique_ptr<std::unordered_map<std::string, ZYLSysArgEntry>> entries;
};

ArgDictionary& Dictionary() {
  // Made on first use and never destroyed: threads may read arguments while
  // the process ends.
  static ArgDictionary* dictionary = new ArgDictionary;
  return *dictionary;
}

std::atomic<ZYLSysArgMirror> gMirror{nullptr};

ZYLSysResult SetArg(std::string_view name, bool add, const std::string* value) {
  ArgDictionary& dictionary = Dictionary();
  ZYLSysResult result = E_FAIL;
  {
    std::unique_lock<std::shared_mutex> lock(dictionary.lock);
    if (!dictionary.entries) {
      dictionary.entries = std::make_unique<std::unordered_map<std::string, ZYLSysArgEntry>>();
    }
    const std::string key(name);
    result = dictionary.entries->erase(key) > 0 ? S_OK : E_FAIL;
    if (!add) {
      return result;
    }
    ZYLSysArgEntry entry = Entry(key, value != nullptr ? std::optional<std::string>(*value) : std::nullopt);
    entry.runtime = 1;
    dictionary.entries->emplace(key, std::move(entry));
    result = S_OK;
  }
  // Mirrored after the lock is released: the request blocks, and the hub may
  // be this very process.
  if (const ZYLSysArgMirror mirror = gMirror.load()) {
    mirror(ZYLSysTSArgMirrorTarget(name, value));
  }
  return result;
}

}  // namespace

void ZYLSysParseCmdLine(int argc, const char* const* argv) {
  std::vector<ZYLSysArgEntry> parsed = ZYLSysParseCmdLineEntries(argc, argv);
  auto entries = std::make_unique<std::unordered_map<std::string, ZYLSysArgEntry>>();
  for (ZYLSysArgEntry& entry : parsed) {
    // emplace keeps the first entry of a name.
    std::string key = entry.name;
    entries->emplace(std::move(key), std::move(entry));
  }
  ArgDictionary& dictionary = Dictionary();
  std::unique_lock<std::shared_mutex> lock(dictionary.lock);
  dictionary.entries = std::move(entries);
}

ZYLSysResult ZYLSysTSInitArgs(int argc, const char* const* argv) {
  static std::once_flag once;
  std::call_once(once, [&] { ZYLSysParseCmdLine(argc, argv); });
  return S_OK;
}

ZYLSysResult ZYLSysTSAddArg(std::string_view name, const std::string* value) { return SetArg(name, true, value); }

ZYLSysResult ZYLSysTSAddArg(std::string_view name, std::string_view value) {
  const std::string text(value);
  return SetArg(name, true, &text);
}

ZYLSysResult ZYLSysTSRemoveArg(std::string_view name) { return SetArg(name, false, nullptr); }

namespace {

// Reads one entry under the shared lock; `keepValue` leaves the caller's
// value alone when nothing is found.
ZYLSysResult GetArg(std::string_view name, int* count, int* runtime, std::string* value) {
  ArgDictionary& dictionary = Dictionary();
  std::shared_lock<std::shared_mutex> lock(dictionary.lock);
  if (!dictionary.entries) {
    return E_FAIL;
  }
  const auto found = dictionary.entries->find(std::string(name));
  if (found == dictionary.entries->end()) {
    return ZYLSysResultFromWin32(2);
  }
  const ZYLSysArgEntry& entry = found->second;
  if (count != nullptr) {
    *count = entry.valueCount;
  }
  if (runtime != nullptr) {
    *runtime = entry.runtime;
  }
  if (value != nullptr && entry.valueCount > 0 && entry.value.has_value()) {
    *value = *entry.value;
  }
  return S_OK;
}

}  // namespace

ZYLSysResult ZYLSysTSGetArgEx(std::string_view name, int* count, int* runtime, std::string* value) {
  return GetArg(name, count, runtime, value);
}

ZYLSysResult ZYLSysTSGetArg(std::string_view name, int* count, std::string* value) {
  return GetArg(name, count, nullptr, value);
}

ZYLSysResult ZYLSysTSGetArgOrDefault(std::string_view name, int* count, int* runtime, std::string* value) {
  return GetArg(name, count, runtime, value);
}

void ZYLSysTSSetArgMirror(ZYLSysArgMirror mirror) { gMirror.store(mirror); }

std::string ZYLSysArgPercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string ZYLSysTSArgMirrorTarget(std::string_view name, const std::string* value) {
  std::string target = "/VqHub/ZYLSysTSAddArg?ArgName=" + ZYLSysArgPercentEncode(name);
  if (value != nullptr && !value->empty()) {
    target += "&ArgValue=" + ZYLSysArgPercentEncode(*value);
  }
  return target;
}

bool ZYLSysArgIsSecret(std::string_view name) {
  if (name == "Password" || name == "User" || name == "Cas" || name == "SecurityToken") {
    return true;
  }
  static constexpr std::string_view kTicket = "ticket";
  for (std::size_t k = 0; k + kTicket.size() <= name.size(); ++k) {
    bool same = true;
    for (std::size_t j = 0; j < kTicket.size() && same; ++j) {
      const char c = name[k + j];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kTicket[j];
    }
    if (same) {
      return true;
    }
  }
  return false;
}

std::string ZYLSysArgValueForTrace(std::string_view name, std::string_view value) {
  return ZYLSysArgIsSecret(name) ? std::string("***") : std::string(value);
}
