/*
 * Sends formatted messages from named tracers to the outputs that the configuration gives those
 * names. The first Bind configures the manager once, from an environment variable or else from
 * option files, and the parsers fill output slots and attach names to them. A tracer finds its
 * output when it is made, copies its flags, and prints through VPrint to Write, which formats
 * under the manager's mutex. Methods that hold this mutex call others that take it again, so it
 * has to be recursive. Slots are filled from the highest index down, so a search may stop at the
 * first empty one.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_command_line.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_manager.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace {

constexpr const char* kCommonName = "COMMON";
constexpr const char* kCommonTarget = "STDOUT_COMMON";
// Entries of the variable are cut only at these marks, so blanks stay inside an entry; the words
// of a line are also cut at blanks.
constexpr const char* kEntrySeparators = ",;:|";
constexpr const char* kWordSeparators = " \t\r\n,;:|";
constexpr const char* kWhiteSpace = " \t\r\n\v\f";
// Option files are small; a larger file is not read at all.
constexpr std::uint64_t kMaxOptionFileBytes = 1024 * 1024;

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// ASCII case only: the process's locale (Turkish, say) must not change how
// configuration words compare.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view start) {
  // std::equal below reads start.size() characters of the text, so a shorter text has to be turned
  // away first.
  if (text.size() < start.size()) return false;
  return std::equal(start.begin(), start.end(), text.begin(),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

// atoi of at most 63 characters of `digits`.
int NumberOf(std::string_view digits) { return std::atoi(std::string(digits.substr(0, 63)).c_str()); }

// What an entry in the option syntax asks for.
struct OptionEntry {
  bool toStdout = false;
  bool toStderr = false;
  bool disabled = false;
  bool localTime = false;
  std::vector<std::string> names;
  std::vector<std::string> files;
  std::vector<std::string> rotateCount;
  std::vector<std::string> rotateSize;
};

// Reads an entry with the framework's option splitter (double quotes and
// backslashes honoured) after a program word, and checks the words against
// the options of the trace configuration. False when the entry is not in
// that syntax: an unknown option, one given twice, a long option that needs
// a value followed by another option, or a value before any long option.
bool ParseOptionEntryWords(const std::string& text, OptionEntry& entry) {
  std::vector<std::string> words = ZYLSysSplitOptionText("trace " + text);
  std::vector<char*> vector;
  // The vector points into the strings of words, which therefore must stay unchanged while it is
  // in use.
  for (std::string& word : words) vector.push_back(word.data());
  vector.push_back(nullptr);

  int stdoutCount = 0;
  int stderrCount = 0;
  int disabledCount = 0;
  ZYLSysShortOption shortOptions[] = {{'o', &stdoutCount}, {'e', &stderrCount}, {'n', &disabledCount}, {0, nullptr}};
  char** names = nullptr;
  char** files = nullptr;
  char** rotateCount = nullptr;
  char** rotateSize = nullptr;
  int nameCount = 0;
  int fileCount = 0;
  int localTimeCount = 0;
  int rotateCountCount = 0;
  int rotateSizeCount = 0;
  ZYLSysLongOption longOptions[] = {
      {"name", ZYLSysLongOptionWithValues, &names, &nameCount},
      {"file", ZYLSysLongOptionWithValues, &files, &fileCount},
      {"local-time", ZYLSysLongOptionFlag, nullptr, &localTimeCount},
      {"rotate-file-count", ZYLSysLongOptionWithValues, &rotateCount, &rotateCountCount},
      {"rotate-file-size", ZYLSysLongOptionWithValues, &rotateSize, &rotateSizeCount},
      {nullptr, 0, nullptr, nullptr},
  };
  int failing = 0;
  if (ZYLSysParseOptions(static_cast<int>(words.size()), vector.data(), longOptions, shortOptions, &failing) != 0) {
    return false;
  }
  // A counter holds the option itself plus one per value; the values follow
  // the first one in the vector.
  auto values = [](char** first, int counter) {
    std::vector<std::string> result;
    // A counter of 3 means the option and two values. They are copied because the pointers lead
    // into words, which ends with this function.
    for (int i = 0; first != nullptr && i + 1 < counter; ++i) result.emplace_back(first[i]);
    return result;
  };
  entry.toStdout = stdoutCount > 0;
  entry.toStderr = stderrCount > 0;
  entry.disabled = disabledCount > 0;
  entry.localTime = localTimeCount > 0;
  entry.names = values(names, nameCount);
  entry.files = values(files, fileCount);
  entry.rotateCount = values(rotateCount, rotateCountCount);
  entry.rotateSize = values(rotateSize, rotateSizeCount);
  return true;
}

// The text is a view into the split line, which must outlive it; the offset lets ParseLine tell
// which words belong to the file name.
struct Word {
  std::string_view text;
  std::size_t offset;
};

std::vector<Word> SplitWords(std::string_view line, const char* separators) {
  std::vector<Word> words;
  std::size_t at = 0;
  while (at < line.size()) {
    // Skips a whole run of separators, so no word is ever empty and callers may read its first
    // character.
    at = line.find_first_not_of(separators, at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find_first_of(separators, at);
    if (end == std::string_view::npos) end = line.size();
    words.push_back({line.substr(at, end - at), at});
    at = end;
  }
  return words;
}

}  // namespace

// ---- Tracers ----------------------------------------------------------------

ZYLSysTracer::ZYLSysTracer(const char* name) { Bind(ZYLSysTraceManager::Instance(), name); }

ZYLSysTracer::ZYLSysTracer(ZYLSysTraceManager& manager, const char* name) { Bind(manager, name); }

void ZYLSysTracer::Bind(ZYLSysTraceManager& manager, const char* name) {
  manager_ = &manager;
  // A tracer without a name shares the common one, which Configure adds before anything else.
  if (name == nullptr || *name == '\0') name = kCommonName;
  output_ = manager.Bind(name, &name_);
  if (output_ != nullptr) {
    // The flags are copied once, at binding; a later change in the output does not reach them,
    // though Write asks the output itself again.
    enabled_ = output_->Enabled();
    active_ = output_->PrefixOn();
    lineEnd_ = output_->MapSize() > 0 ? "\r\n" : "\n";
  }
}

ZYLSysTracer::~ZYLSysTracer() {
  if (output_ != nullptr) manager_->Unbind(output_);
}

int ZYLSysTracer::VPrint(int kind, const char* file, int line, const char* format, va_list arguments) {
  // An inactive tracer leaves here, before the manager's mutex is taken or any text is formatted.
  if (!enabled_ || !active_ || format == nullptr) return -1;
  ZYLSysTraceMessage message;
  message.kind = kind;
  message.tracerName = name_;
  message.lineEnd = lineEnd_;
  message.sourceFile = file;
  message.sourceLine = line;
  return manager_->Write(output_, message, format, arguments);
}

int ZYLSysTracer::Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = VPrint(kZYLSysTraceInformation, nullptr, 0, format, arguments);
  va_end(arguments);
  return result;
}

int ZYLSysTracer::PrintWarning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = VPrint(kZYLSysTraceWarning, nullptr, 0, format, arguments);
  va_end(arguments);
  return result;
}

int ZYLSysTracer::ReportError(const char* file, int line, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = VPrint(kZYLSysTraceError, file, line, format, arguments);
  va_end(arguments);
  return result;
}

void ZYLSysTrace::CreateTracer(ZYLSysTracer** slot, const char* name) {
  if (slot == nullptr) return;
  ZYLSysTracer* tracer = new (std::nothrow) ZYLSysTracer(name);
  if (tracer == nullptr) return;
  // A tracer with no output, or an inactive one, is dropped and the slot stays as it was, so
  // callers must expect a null slot.
  if (tracer->IsBound() && tracer->IsActive()) {
    ZYLSysTracer* expected = nullptr;
    // Stores the tracer only while the slot is still null. When two threads race, or the slot is
    // already filled, the spare one is deleted below, and its destructor unbinds it.
    if (std::atomic_ref<ZYLSysTracer*>(*slot).compare_exchange_strong(expected, tracer)) return;
  }
  delete tracer;
}

// ---- The manager -------------------------------------------------------------

ZYLSysTraceManager& ZYLSysTraceManager::Instance() {
  // Never destroyed: tracers in static slots trace until the very end.
  static ZYLSysTraceManager* const instance = new ZYLSysTraceManager;
  return *instance;
}

int ZYLSysTraceManager::ConfigureFromEnvironment() {
  // Held across the whole configuration, so a second thread making its first tracer waits and then
  // finds the stored result.
  std::lock_guard<ZYLSysMutex> lock(mutex_);
  if (configured_) return configurationResult_;
  // The plain process environment: the framework's own environment look-up
  // traces, and must not run before tracing is set up.
  std::string variable;
  std::string folder;
  const bool hasVariable = platform::GetEnvironmentVariable("ZYLSysTrace", variable);
  const bool hasFolder = platform::GetEnvironmentVariable("QALTraDecDir", folder);
  return Configure(hasVariable ? variable.c_str() : nullptr, hasFolder ? folder.c_str() : nullptr);
}

int ZYLSysTraceManager::Configure(const char* variable, const char* optionFolder, bool openOutputs) {
  std::lock_guard<ZYLSysMutex> lock(mutex_);
  if (configured_) return configurationResult_;
  // Whatever happens below, the configuration is not run a second time.
  configured_ = true;
  // Added first, this output takes the highest slot, where every later search by name begins.
  if (AddTracerName(kCommonTarget, kCommonName) != 0) return configurationResult_ = -1;

  bool readOptionFiles = variable == nullptr || *variable == '\0';
  // A variable that fails to parse also leads to the option files; the entries read before the bad
  // one stay in force.
  if (!readOptionFiles) readOptionFiles = ParseVariable(variable) != 0;
  if (readOptionFiles && optionFolder != nullptr) {
    std::string folder = optionFolder;
    if (!folder.empty() && folder.size() < kMaxFolderLength) {
      // One trailing separator is cut off, since a "/" is put before each file name later; a
      // folder of "/" alone is kept.
      if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
      ReadOptionFiles(folder);
    }
  }
  // Outputs are opened only after all parsing, when map size, rotation and the other settings are
  // in place.
  if (openOutputs) {
    for (auto& output : outputs_) {
      if (output && !output->IsOpen()) output->Open();
    }
  }
  // A missing or malformed configuration still counts as success; -1 comes only from failing to
  // add the common output, and Bind then returns null from that time on.
  return configurationResult_ = 0;
}

ZYLSysTraceOutput* ZYLSysTraceManager::FindOrCreateOutput(const std::string& target) {
  // Returns the output that already has this target, or makes one in the first empty slot. Null
  // means that every slot is taken by another target, or that the target is too long.
  for (int slot = kOutputSlots - 1; slot >= 0; --slot) {
    auto& output = outputs_[static_cast<std::size_t>(slot)];
    if (!output) {
      if (target.size() > ZYLSysTraceOutput::kMaxTargetLength) return nullptr;
      output = std::make_unique<ZYLSysTraceOutput>(target);
      return output.get();
    }
    if (output->Target() == target) return output.get();
  }
  return nullptr;
}

int ZYLSysTraceManager::AddTracerName(const char* target, const char* name) {
  std::lock_guard<ZYLSysMutex> lock(mutex_);
  if (target == nullptr) return -1;
  // A name that is too long is dropped, but the output is still found or made, and the result is
  // then 0.
  if (name != nullptr && std::strlen(name) > ZYLSysTraceOutput::kMaxNameLength) name = nullptr;
  for (int slot = kOutputSlots - 1; slot >= 0; --slot) {
    auto& output = outputs_[static_cast<std::size_t>(slot)];
    if (!output) {
      if (std::strlen(target) > ZYLSysTraceOutput::kMaxTargetLength) return -1;
      output = std::make_unique<ZYLSysTraceOutput>(target);
      return name != nullptr ? output->AddName(name) : 0;
    }
    if (output->Target() == target) return name != nullptr ? output->AddName(name) : 0;
    // A name belongs to the first output that lists it.
    if (name != nullptr && output->FindName(name) != nullptr) return -1;
  }
  return -1;
}

int ZYLSysTraceManager::ParseVariable(const std::string& value) {
  // A value of this length or more is refused as a whole rather than cut.
  if (value.size() >= kMaxVariableLength) return -1;
  for (const Word& entry : SplitWords(value, kEntrySeparators)) {
    const std::string text(entry.text);
    int result = ParseOptionEntry(text);
    // 1 means that the entry is not in the option syntax, so the line syntax gets its turn. -1
    // means that it was, but no output could be had, and is not tried again.
    if (result == 1) result = ParseLine(text);
    if (result != 0) return -1;
  }
  return 0;
}

int ZYLSysTraceManager::ParseOptionEntry(const std::string& text) {
  OptionEntry entry;
  if (!ParseOptionEntryWords(text, entry)) return 1;
  if (entry.names.empty()) return 1;
  std::string target;
  // Standard output wins over standard error, and both win over a file. With neither, exactly one
  // file is needed, or the entry is left to ParseLine.
  if (entry.toStdout) {
    target = "STDOUT";
  } else if (entry.toStderr) {
    target = "STDERR";
  } else if (entry.files.size() == 1) {
    target = entry.files.front();
  } else {
    return 1;
  }
  std::lock_guard<ZYLSysMutex> lock(mutex_);
  ZYLSysTraceOutput* output = FindOrCreateOutput(target);
  if (output == nullptr) return -1;
  // A refused name, for example one that an earlier output lists, does not fail the entry, unlike
  // in ParseLine.
  for (const std::string& name : entry.names) {
    // A blank at the end of an entry splits off an empty word: no name.
    if (!name.empty()) AddTracerName(target.c_str(), name.c_str());
  }
  if (entry.localTime) output->SetLocalTime();
  if (entry.disabled) output->Disable();
  if (!entry.rotateCount.empty()) {
    // Text without a leading number gives 0, and the output then keeps the count it had.
    const int count = NumberOf(entry.rotateCount.front());
    if (count > 0) output->SetRotateCount(count);
  }
  if (!entry.rotateSize.empty()) {
    const int size = NumberOf(entry.rotateSize.front());
    if (size > 0) output->SetRotateSize(size);
  }
  return 0;
}

int ZYLSysTraceManager::ParseLine(const std::string& line) {
  // The target: the first "-" followed by e, o, f or s (either case).
  std::string target;
  std::size_t fileStart = std::string::npos;
  std::size_t fileEnd = std::string::npos;
  // For "NET -i2 -f out.log" the dash before "i" is passed over and the one before "f" makes
  // "out.log" the target. The loop below then adds NET as a name and sets the minimum level to 2.
  for (std::size_t at = line.find('-'); at != std::string::npos && target.empty(); at = line.find('-', at + 1)) {
    if (at + 1 >= line.size()) break;
    const char letter = AsciiLower(line[at + 1]);
    if (letter == 'e') {
      target = "STDERR";
    } else if (letter == 'o') {
      target = "STDOUT";
    } else if (letter == 'f' || letter == 's') {
      // The file name is the next word, right after the letter or after
      // white-space, of at most 63 characters.
      fileStart = line.find_first_not_of(kWhiteSpace, at + 2);
      if (fileStart == std::string::npos) return -1;
      fileEnd = line.find_first_of(kWhiteSpace, fileStart);
      if (fileEnd == std::string::npos) fileEnd = line.size();
      // The target may be cut short, but fileEnd still marks the end of the whole word, so the
      // remainder is not taken for a tracer name.
      target = line.substr(fileStart, std::min<std::size_t>(fileEnd - fileStart, ZYLSysTraceOutput::kMaxTargetLength));
    }
  }
  if (target.empty()) return -1;

  std::lock_guard<ZYLSysMutex> lock(mutex_);
  ZYLSysTraceOutput* output = FindOrCreateOutput(target);
  if (output == nullptr) return -1;
  int result = 0;
  // A file name with a comma or colon falls into several words here, so words are compared with
  // the range of the name and not with its start alone.
  for (const Word& word : SplitWords(line, kWordSeparators)) {
    // The file name itself is no tracer name.
    if (fileStart != std::string::npos && word.offset >= fileStart && word.offset < fileEnd) continue;
    const std::string_view text = word.text;
    if (text[0] != '-') {
      // A refused name makes the result -1, but the rest of the line still takes effect.
      if (AddTracerName(target.c_str(), std::string(text).c_str()) != 0) result = -1;
      continue;
    }
    if (StartsWith(text, "--")) {
      if (StartsWith(text, "--local-time")) output->SetLocalTime();
      continue;
    }
    if (text.size() < 2) continue;
    // The number must follow its letter directly: "-i2" sets level 2, while "-i 2" leaves the
    // level alone and adds a tracer name "2".
    const int number = NumberOf(text.substr(2));
    switch (text[1]) {
      case 'i':
        // 0 also stands for no number, so "-i0" changes nothing, while a negative one such as
        // "-i-3" sets level 0.
        if (number != 0) output->SetMinLevel(number < 1 ? 0 : number);
        break;
      case 'l':
        if (number != 0) output->SetMaxLevel(std::min(number, ZYLSysTraceOutput::kDefaultMaxLevel));
        break;
      case 'm':
        if (number > 0) output->SetMapSize(std::min(number, ZYLSysTraceOutput::kMaxMapSize));
        break;
      case 'n':
        output->Disable();
        break;
      default:
        break;
    }
  }
  return result;
}

void ZYLSysTraceManager::ReadOptionFiles(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be listed is no error; the configuration stays as it is.
  if (platform::ListDirectory(folder, names)) return;
  for (const std::string& name : names) {
    if (!StartsWithNoCase(name, "OPFILE.") && !StartsWithNoCase(name, ".option")) continue;
    const std::string path = folder + "/" + name;
    // The last character must be 1 to 9: "OPFILE.3" is read, "OPFILE.0" and "OPFILE.bak" are not.
    if (path.size() > kMaxOptionLine || path.back() < '1' || path.back() > '9') continue;
    std::string content;
    if (platform::ReadRegularFile(path, kMaxOptionFileBytes, content)) continue;
    // Lines of at most 511 bytes; a longer one is read in pieces. The line
    // end is cut off; a last line without one keeps all its characters.
    std::size_t at = 0;
    while (at < content.size()) {
      std::size_t end = content.find('\n', at);
      const std::size_t limit = std::min(content.size(), at + kMaxOptionLine);
      std::string line;
      // A line of exactly kMaxOptionLine characters leaves its newline for the next turn, which
      // yields an empty line that ParseLine turns away without effect.
      if (end != std::string::npos && end < limit) {
        line = content.substr(at, end - at);
        at = end + 1;
      } else {
        line = content.substr(at, limit - at);
        at = limit;
      }
      // The result is ignored, so one malformed line does not keep the following ones from being
      // read.
      ParseLine(line);
    }
  }
}

ZYLSysTraceOutput* ZYLSysTraceManager::Output(int index) const {
  // An index outside the slots gives null, just as an empty slot does; the manager keeps ownership
  // of the output.
  if (index < 0 || index >= kOutputSlots) return nullptr;
  return outputs_[static_cast<std::size_t>(index)].get();
}

ZYLSysTraceOutput* ZYLSysTraceManager::Bind(const char* name, const char** boundName) {
  std::lock_guard<ZYLSysMutex> lock(mutex_);
  *boundName = nullptr;
  // Runs with the mutex already held; after the first call it just returns the stored result.
  if (ConfigureFromEnvironment() != 0) return nullptr;
  for (int slot = kOutputSlots - 1; slot >= 0; --slot) {
    ZYLSysTraceOutput* output = outputs_[static_cast<std::size_t>(slot)].get();
    if (output == nullptr) break;
    // The pointer handed back is the one FindName gives, not the caller's text, so the tracer does
    // not depend on how long its argument lives.
    if (const char* own = output->FindName(name)) {
      output->AddTracer();
      *boundName = own;
      return output;
    }
  }
  return nullptr;
}

void ZYLSysTraceManager::Unbind(ZYLSysTraceOutput* output) {
  std::lock_guard<ZYLSysMutex> lock(mutex_);
  // The output stays in its slot, so later tracers can bind to it again.
  output->RemoveTracer();
}

int ZYLSysTraceManager::Write(ZYLSysTraceOutput* output, const ZYLSysTraceMessage& message, const char* format,
                              va_list arguments) {
  // All tracers share formatBuffer_, so the lock is held from formatting until the line is
  // written.
  std::lock_guard<ZYLSysMutex> lock(mutex_);
  if (output == nullptr || !output->PrefixOn()) return -1;
  // The minimum level is included and the maximum is not: with 2 and 5, levels 2, 3 and 4 pass.
  if (message.level < output->MinLevel() || message.level >= output->MaxLevel()) return -1;
  va_list again;
  // The first vsnprintf uses up the arguments, so the copy for a possible second pass has to be
  // made before it.
  va_copy(again, arguments);
  const int length = std::vsnprintf(formatBuffer_, sizeof formatBuffer_, format, arguments);
  // An empty text is not written either and gives -1, like a formatting error.
  if (length <= 0) {
    va_end(again);
    return -1;
  }
  const char* text = formatBuffer_;
  std::unique_ptr<char[]> large;
  // The length leaves out the terminator, so a text as long as the buffer has already lost its
  // last character.
  if (static_cast<std::size_t>(length) >= sizeof formatBuffer_) {
    // When the heap has no room, the cut text of the shared buffer is written.
    large.reset(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (large && std::vsnprintf(large.get(), static_cast<std::size_t>(length) + 1, format, again) == length) {
      text = large.get();
    }
  }
  va_end(again);
  if (output->Kind() != ZYLSysTraceOutput::kPlain && output->Kind() != ZYLSysTraceOutput::kMemoryMapped) return -1;
  return output->WriteLine(text, message);
}
