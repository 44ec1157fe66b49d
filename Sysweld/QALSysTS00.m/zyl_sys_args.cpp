/*
 * Turns a command line into name/value entries and keeps them in one process-wide hash set, where
 * run-time arguments can later be set, replaced or removed. Parsing first builds a plain vector
 * without touching the set; ZYLSysParseCmdLine then exchanges the set's content for it under the
 * exclusive lock. Run-time changes go through SetArg, which removes before it inserts and calls
 * the mirror only after unlocking. Lookups go through GetArg under the shared lock and fail until
 * a parse or a change has created the set. The encoding and masking helpers work on text alone.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_rw_lock.h"

std::uint32_t ZYLSysArgHash(std::string_view name) {
  std::uint32_t hash = 5381;
  for (const char c : name) {
    // The casts make the result independent of whether plain char is signed: byte 0xC3 adds -61,
    // not 195. Unsigned arithmetic wraps modulo 2^32. For "a" the sum is 5381 * 33 + 97 = 177670.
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

// Returns the row's own name and not the argument's text, which is how "-environment v" becomes
// "env" with the value "v". Null means no row matched.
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
  // The hash has to be taken before the next line moves the name away.
  entry.hash = ZYLSysArgHash(name);
  entry.name = std::move(name);
  entry.valueCount = value.has_value() ? 1 : 0;
  entry.value = std::move(value);
  return entry;
}

// The option's name after its leading "-" or "--".
std::string_view OptionBody(std::string_view argument) {
  // The argument must begin with '-': substr(1) throws on an empty one. Both "-" and "--" give an
  // empty name.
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
    // A null next argument counts as the end. An option such as "-Url" in last place skips the
    // value rows and becomes a plain name without value in the branches below.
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
        // The first argument is taken even when it begins with '-'. With "-e one /regserver -y"
        // the value is "one /regserver", and since only "one" is skipped, "/regserver" also makes
        // an entry of its own.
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
        // The next argument is the value whatever it looks like: "-Sli -Cas" gives "Sli" the value
        // "-Cas" and makes no "Cas" entry.
        entries.push_back(Entry(name, std::string(argv[index + 1])));
        ++index;
        continue;
      }
    }
    // In any other position an option that gets this far falls through to the general branch and
    // has count 0. The count is set by hand because Entry derives it from the value, which is
    // missing here.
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
        // Positions refer to the whole argument: "--name=value" has 12 characters and a body of
        // 10, so the name starts at 2, runs up to the '=' at 6 and is "name".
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

std::uint32_t HashOfEntry(const void* item) { return static_cast<const ZYLSysArgEntry*>(item)->hash; }

// Only names are compared, so value and origin never make two entries differ, and a probe without
// a value finds its match.
int EntriesEqual(const void* item, const void* probe) {
  return static_cast<const ZYLSysArgEntry*>(item)->name == static_cast<const ZYLSysArgEntry*>(probe)->name ? 1 : 0;
}

// The entry used to look a name up; it owns nothing the set keeps.
ZYLSysArgEntry Probe(std::string_view name) {
  ZYLSysArgEntry probe;
  probe.name = std::string(name);
  probe.hash = ZYLSysArgHash(name);
  probe.valueCount = -1;
  return probe;
}

// Pairs the set with its lock, but no method locks: the caller must hold the lock alone. DeleteAll
// and Insert dereference the set, so Make must have succeeded before them.
class ArgDictionary {
 public:
  // Readers share it; the parse, adding and removing hold it alone.
  ZYLSysRWLock lock;
  // Null until the first parse or run-time write made it. Owns its entries.
  std::unique_ptr<ZYLSysHashSet> entries;

  bool Make() {
    if (!entries) {
      auto made = std::make_unique<ZYLSysHashSet>(23, &HashOfEntry, &EntriesEqual);
      // The new set is published only once it has storage; after a failure the pointer stays null
      // and the next Make tries again.
      if (!made->HasStorage()) {
        return false;
      }
      entries = std::move(made);
    }
    return true;
  }

  void DeleteAll() {
    // The set stores bare pointers, so each entry is freed here; until RemoveAll they dangle,
    // which the exclusive lock hides from readers.
    for (std::uint32_t k = 0; k < entries->GetCount(); ++k) {
      delete static_cast<ZYLSysArgEntry*>(entries->GetAt(k));
    }
    entries->RemoveAll();
  }

  // Inserts an owned entry; the entry is deleted when the set refuses it
  // (a present name, or no room). True when it was added.
  bool Insert(ZYLSysArgEntry* entry) {
    if (entries->Insert(entry) == 1) {
      return true;
    }
    delete entry;
    return false;
  }
};

ArgDictionary& Dictionary() {
  // Made on first use and never destroyed: threads may read arguments while
  // the process ends.
  static ArgDictionary* dictionary = new ArgDictionary;
  return *dictionary;
}

std::atomic<ZYLSysArgMirror> gMirror{nullptr};

ZYLSysResult SetArg(std::string_view name, bool add, const std::optional<std::string>& value) {
  ArgDictionary& dictionary = Dictionary();
  {
    std::unique_lock<ZYLSysRWLock> lock(dictionary.lock);
    if (!dictionary.Make()) {
      return E_FAIL;
    }
    const ZYLSysArgEntry probe = Probe(name);
    // The old entry has to go first, since Insert refuses a name that is present. When a later
    // step of an add fails, the name is therefore absent afterwards.
    auto* removed = static_cast<ZYLSysArgEntry*>(dictionary.entries->Remove(&probe));
    delete removed;
    if (!add) {
      return removed != nullptr ? S_OK : E_FAIL;
    }
    auto* entry = new (std::nothrow) ZYLSysArgEntry(Entry(std::string(name), value));
    if (entry == nullptr) {
      return E_FAIL;
    }
    entry->runtime = 1;
    if (!dictionary.Insert(entry)) {
      return E_FAIL;
    }
  }
  // Mirrored after the lock is released: the request blocks, and the hub may
  // be this very process.
  if (const ZYLSysArgMirror mirror = gMirror.load()) {
    // The pointer was loaded once, so uninstalling the mirror meanwhile cannot turn this into a
    // call through null.
    mirror(ZYLSysTSArgMirrorTarget(name, value ? &*value : nullptr));
  }
  return S_OK;
}

std::optional<std::string> ValueOf(const QALUnicodeString* value) {
  if (value == nullptr || value->IsNull()) {
    return std::nullopt;
  }
  return value->ToStdString();
}

}  // namespace

void ZYLSysParseCmdLine(int argc, const char* const* argv) {
  // Parsed before locking, so readers wait only while the entries are exchanged.
  std::vector<ZYLSysArgEntry> parsed = ZYLSysParseCmdLineEntries(argc, argv);
  ArgDictionary& dictionary = Dictionary();
  std::unique_lock<ZYLSysRWLock> lock(dictionary.lock);
  if (!dictionary.Make()) {
    return;
  }
  dictionary.DeleteAll();
  for (ZYLSysArgEntry& entry : parsed) {
    // The set keeps the first entry of a name; a failed allocation drops
    // only the entry concerned.
    if (auto* owned = new (std::nothrow) ZYLSysArgEntry(std::move(entry))) {
      dictionary.Insert(owned);
    }
  }
}

ZYLSysResult ZYLSysTSInitArgs(int argc, const char* const* argv) {
  static std::once_flag once;
  // Callers that arrive during the first parse wait for it to finish. Calling ZYLSysParseCmdLine
  // directly does not set this flag.
  std::call_once(once, [&] { ZYLSysParseCmdLine(argc, argv); });
  return S_OK;
}

ZYLSysResult ZYLSysTSAddArg(std::string_view name, const QALUnicodeString* value) {
  return SetArg(name, true, ValueOf(value));
}

ZYLSysResult ZYLSysTSAddArg(std::string_view name, std::string_view value) {
  return SetArg(name, true, std::string(value));
}

ZYLSysResult ZYLSysTSRemoveArg(std::string_view name) { return SetArg(name, false, std::nullopt); }

namespace {

// Reads one entry under the shared lock; the value is handed to `store` only
// when the entry has one.
template <typename Store>
ZYLSysResult GetArg(std::string_view name, int* count, int* runtime, Store store) {
  ArgDictionary& dictionary = Dictionary();
  std::shared_lock<ZYLSysRWLock> lock(dictionary.lock);
  // A reader does not create the set, as that would change shared state under a shared lock.
  if (!dictionary.entries) {
    return E_FAIL;
  }
  const ZYLSysArgEntry probe = Probe(name);
  const auto* entry = static_cast<const ZYLSysArgEntry*>(dictionary.entries->Find(&probe));
  if (entry == nullptr) {
    // 2 is the Win32 code for a file not found; the result differs from E_FAIL, so callers can
    // tell an absent name from an absent dictionary.
    return ZYLSysResultFromWin32(2);
  }
  if (count != nullptr) {
    *count = entry->valueCount;
  }
  if (runtime != nullptr) {
    *runtime = entry->runtime;
  }
  // Both tests matter: "-maintenance" may have count 1 and no text. The text is copied while the
  // lock is held, because the entry may be deleted once it is released.
  if (entry->valueCount > 0 && entry->value.has_value()) {
    store(*entry->value);
  }
  return S_OK;
}

auto StoreInto(std::string* value) {
  return [value](const std::string& text) {
    if (value != nullptr) *value = text;
  };
}

auto StoreInto(QALUnicodeString* value) {
  return [value](const std::string& text) {
    if (value != nullptr) *value = QALUnicodeString::FromUTF8(text);
  };
}

}  // namespace

ZYLSysResult ZYLSysTSGetArgEx(std::string_view name, int* count, int* runtime, std::string* value) {
  return GetArg(name, count, runtime, StoreInto(value));
}

ZYLSysResult ZYLSysTSGetArg(std::string_view name, int* count, std::string* value) {
  return GetArg(name, count, nullptr, StoreInto(value));
}

ZYLSysResult ZYLSysTSGetArgOrDefault(std::string_view name, int* count, int* runtime, std::string* value) {
  return GetArg(name, count, runtime, StoreInto(value));
}

ZYLSysResult ZYLSysTSGetArgEx(std::string_view name, int* count, int* runtime, QALUnicodeString* value) {
  return GetArg(name, count, runtime, StoreInto(value));
}

ZYLSysResult ZYLSysTSGetArg(std::string_view name, int* count, QALUnicodeString* value) {
  return GetArg(name, count, nullptr, StoreInto(value));
}

ZYLSysResult ZYLSysTSGetArgOrDefault(std::string_view name, int* count, int* runtime, QALUnicodeString* value) {
  return GetArg(name, count, runtime, StoreInto(value));
}

void ZYLSysTSSetArgMirror(ZYLSysArgMirror mirror) { gMirror.store(mirror); }

std::string ZYLSysArgPercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    // Without the unsigned type a byte above 0x7F could be negative and index outside kHex. 0xC3
    // gives "%C3".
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
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "password" || lower == "user" || lower == "cas" || lower == "securitytoken" ||
         lower.find("ticket") != std::string::npos;
}

std::string ZYLSysArgValueForTrace(std::string_view name, std::string_view value) {
  return ZYLSysArgIsSecret(name) ? std::string("***") : std::string(value);
}

std::vector<std::string> ZYLSysArgsMaskedForTrace(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown;
  shown.reserve(arguments.size());
  bool maskNext = false;
  for (const std::string& argument : arguments) {
    // The argument after a secret option is masked even when it looks like an option itself, and
    // is not examined as one.
    if (maskNext) {
      shown.emplace_back("***");
      maskNext = false;
      continue;
    }
    shown.push_back(argument);
    if (argument.empty() || argument[0] != '-') continue;
    // For "--cas=x" the name starts at 2 and '=' is at 5, so the name is "cas" and "--cas=***" is
    // shown.
    const std::size_t nameStart = argument.compare(0, 2, "--") == 0 ? 2 : 1;
    const std::size_t equals = argument.find('=', nameStart);
    const std::string_view name = std::string_view(argument).substr(
        nameStart, equals == std::string::npos ? std::string::npos : equals - nameStart);
    if (!ZYLSysArgIsSecret(name)) continue;
    if (equals != std::string::npos) {
      shown.back() = argument.substr(0, equals + 1) + "***";
    } else {
      maskNext = true;
    }
  }
  return shown;
}
