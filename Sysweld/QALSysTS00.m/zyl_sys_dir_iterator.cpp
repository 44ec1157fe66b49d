#include "Sysweld/QALSysTS00.m/zyl_sys_dir_iterator.h"

#include <fnmatch.h>
#include <locale.h>

#include <new>
#include <utility>

#include "Sysweld/QALSysTS00.m/zyl_sys_path_impl.h"

namespace {

ZYLSysResult FromError(const platform::Error& error) {
  return error.code == 0 ? E_FAIL : ZYLSysMakeHResult(error.code, 7);
}

// The pattern as fnmatch reads it: "*" and "?" keep their meaning, a "[" is
// a plain character (escaped), and "\" never reaches here.
std::string ToFnmatchPattern(std::string_view pattern) {
  std::string converted;
  converted.reserve(pattern.size());
  for (const char c : pattern) {
    if (c == '[') converted.push_back('\\');
    converted.push_back(c);
  }
  return converted;
}

// Whether `name` matches `pattern` (in fnmatch form), regardless of case or
// exactly. Names are UTF-8 whatever locale the process or this thread has at
// the time (the language set-up changes both): the match runs under a fixed
// UTF-8 locale, so "?" is one character and case folding covers every
// letter, before and after the set-up alike.
bool MatchesPattern(const char* pattern, const char* name, bool ignoreCase) {
  static const locale_t utf8 = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made != static_cast<locale_t>(nullptr) ? made : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
  }();
  const locale_t previous = utf8 != static_cast<locale_t>(nullptr) ? uselocale(utf8) : static_cast<locale_t>(nullptr);
  const bool matched = fnmatch(pattern, name, ignoreCase ? FNM_CASEFOLD : 0) == 0;
  if (previous != static_cast<locale_t>(nullptr)) uselocale(previous);
  return matched;
}

}  // namespace

// ---------------------------------------------------------------------------
// ZYLSysNtDirEnum

bool ZYLSysNtDirEnum::IsValidPattern(std::string_view pattern) {
  for (const char c : pattern) {
    const auto unit = static_cast<unsigned char>(c);
    // Separators cannot be part of a name; '"', '<' and '>' are wildcards
    // elsewhere and '|' is kept out as it always was, so a pattern never
    // means something else here than it meant where it was written.
    if (unit < 0x20 || unit == 0x7F || c == '"' || c == '/' || c == '<' || c == '>' || c == '\\' || c == '|') {
      return false;
    }
  }
  return true;
}

ZYLSysResult ZYLSysNtDirEnum::EntryToPath(std::string_view text, ZYLSysPathImpl& implementation) {
  const ZYLSysResult built = implementation.BuildFromUTF8(text);
  if (ZYLSysSucceeded(built) && implementation.IsUrl()) return E_NOTIMPL;
  const bool markerText = text.substr(0, 9) == "QALDLN://";
  if (ZYLSysSucceeded(built) && (implementation.Flags() & ZYLSysPathMarker) == 0 && !markerText) return built;
  // A marker text names a folder only the real-path resolver knows.
  if ((implementation.Flags() & ZYLSysPathMarker) != 0 || markerText) {
    std::string real;
    if (ZYLSysSucceeded(built) && ZYLSysSucceeded(implementation.GetRealPath(real))) {
      ZYLSysPathImpl resolved;
      if (ZYLSysSucceeded(resolved.BuildFromUTF8(std::string_view(real))) && !resolved.IsUrl() &&
          (resolved.Flags() & ZYLSysPathMarker) == 0) {
        implementation = resolved;
        return S_OK;
      }
    }
  }
  implementation.Reset();
  return E_INVALIDARG;
}

ZYLSysResult ZYLSysNtDirEnum::Open(std::unique_ptr<ZYLSysNtDirEnum>& out, std::string_view directoryText,
                                   std::string_view pattern, const ZYLSysDirIteratorOptions& options) {
  out.reset();
  if (directoryText.empty() || !IsValidPattern(pattern)) return E_INVALIDARG;
  ZYLSysPathImpl directory;
  const ZYLSysResult built = EntryToPath(directoryText, directory);
  if (ZYLSysFailed(built)) return built;
  std::unique_ptr<ZYLSysNtDirEnum> enumerator(new (std::nothrow) ZYLSysNtDirEnum());
  if (!enumerator) return E_OUTOFMEMORY;
  enumerator->options_ = options;
  // A relative folder is read relative to the current folder.
  if (const platform::Error error = platform::DirectoryReader::Open(directory.Text(), enumerator->reader_)) {
    return FromError(error);
  }
  if (!pattern.empty()) enumerator->pattern_ = ToFnmatchPattern(pattern);
  const ZYLSysResult first = Next(enumerator.get());
  if (ZYLSysFailed(first)) return first;
  out = std::move(enumerator);
  return first;
}

ZYLSysResult ZYLSysNtDirEnum::Next(ZYLSysNtDirEnum* enumerator) {
  if (enumerator == nullptr) return E_INVALIDARG;
  enumerator->hasName_ = false;
  std::string name;
  for (;;) {
    if (const platform::Error error = enumerator->reader_.Next(name)) {
      return error.code == platform::kNoMoreFiles ? ZYLSysPathNoMoreFiles : FromError(error);
    }
    if (!enumerator->pattern_.empty()) {
      const char* pattern = enumerator->pattern_.c_str();
      // The folder's filter matches regardless of case; the option adds the
      // exact check.
      if (!MatchesPattern(pattern, name.c_str(), true)) continue;
      if (enumerator->options_.matchCase == 1 && !MatchesPattern(pattern, name.c_str(), false)) continue;
    }
    enumerator->name_ = std::move(name);
    enumerator->hasName_ = true;
    return S_OK;
  }
}

ZYLSysResult ZYLSysNtDirEnum::GetName(const ZYLSysNtDirEnum* enumerator, std::string& name) {
  if (enumerator == nullptr || !enumerator->hasName_) return E_INVALIDARG;
  name = enumerator->name_;
  return S_OK;
}

ZYLSysResult ZYLSysNtDirEnum::Close(ZYLSysNtDirEnum* enumerator) {
  if (enumerator == nullptr) return S_FALSE;
  enumerator->reader_.Close();
  enumerator->hasName_ = false;
  return S_OK;
}

ZYLSysResult ZYLSysNtDirEnum::Delete(std::unique_ptr<ZYLSysNtDirEnum>& enumerator) {
  if (!enumerator) return S_FALSE;
  Close(enumerator.get());
  enumerator.reset();
  return S_OK;
}

// ---------------------------------------------------------------------------
// ZYLSysDirIterator

ZYLSysDirIterator::ZYLSysDirIterator(ZYLSysPathImpl* directory) : directory_(directory) {}

ZYLSysResult ZYLSysDirIterator::Open(ZYLSysPathImpl* directory, std::string_view pattern,
                                     const ZYLSysDirIteratorOptions* options) {
  if (directory == nullptr) return E_FAIL;
  const ZYLSysDirIteratorOptions wanted = options != nullptr ? *options : ZYLSysDirIteratorOptions{};
  if (state_ == 0 && count_ == 1 && directory_ == directory && options_.matchCase == wanted.matchCase &&
      options_.reserved == wanted.reserved && pattern_ == pattern) {
    return S_OK;  // already standing on the first entry of the same walk
  }
  directory_ = directory;
  if (!directory->IsDirectory(false)) {
    state_ = -1;
    return E_FAIL;
  }
  options_ = wanted;
  pattern_.assign(pattern);
  ZYLSysNtDirEnum::Delete(enumerator_);
  state_ = 0;
  count_ = 0;
  entryResult_ = E_UNEXPECTED;
  const ZYLSysResult result = Advance();
  return result == ZYLSysPathNoMoreFiles ? S_FALSE : result;
}

ZYLSysResult ZYLSysDirIterator::Advance() {
  if (state_ == -1) return E_FAIL;
  if (state_ == 1) return ZYLSysPathNoMoreFiles;  // an ended walk stays ended
  ZYLSysResult result = enumerator_ ? ZYLSysNtDirEnum::Next(enumerator_.get())
                                    : ZYLSysNtDirEnum::Open(enumerator_, directory_->Text(), pattern_, options_);
  std::string name;
  while (ZYLSysSucceeded(result)) {
    ZYLSysNtDirEnum::GetName(enumerator_.get(), name);
    if (name == "." || name == "..") {
      result = ZYLSysNtDirEnum::Next(enumerator_.get());
      continue;
    }
    entryResult_ = entry_.BuildFromUTF8(std::string_view(directory_->Text()));
    if (ZYLSysSucceeded(entryResult_)) entryResult_ = entry_.AppendUTF8(std::string_view(name));
    ++count_;
    return result;
  }
  state_ = result == ZYLSysPathNoMoreFiles ? 1 : -1;
  ZYLSysNtDirEnum::Delete(enumerator_);
  return result;
}

bool ZYLSysDirIterator::Equals(const ZYLSysDirIterator* a, const ZYLSysDirIterator* b) {
  if (a == nullptr || b == nullptr) {
    const ZYLSysDirIterator* other = a == nullptr ? b : a;
    return other == nullptr || other->state_ != 0;
  }
  if (a->directory_ != b->directory_) return false;
  const int stateA = a->state_ == -1 ? 1 : a->state_;
  const int stateB = b->state_ == -1 ? 1 : b->state_;
  if (stateA != stateB) return false;
  if (stateA == 1) return true;
  return a->options_.matchCase == b->options_.matchCase && a->options_.reserved == b->options_.reserved &&
         a->pattern_ == b->pattern_ && a->count_ == b->count_;
}

ZYLSysResult ZYLSysDirIterator::Get(const ZYLSysDirIterator* iterator, ZYLSysPath& out) {
  if (iterator == nullptr) return E_FAIL;
  if (ZYLSysFailed(iterator->entryResult_)) return iterator->entryResult_;
  if (iterator->state_ == -1) return E_FAIL;
  out = iterator->entry_;
  return S_OK;
}

ZYLSysResult ZYLSysDirIterator::Next(ZYLSysDirIterator* iterator) {
  return iterator == nullptr ? E_FAIL : iterator->Advance();
}

void ZYLSysDirIterator::Release(std::unique_ptr<ZYLSysDirIterator>& slot) { slot.reset(); }
