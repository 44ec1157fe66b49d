// Walking a folder: a ZYLSysDirIterator, obtained from a ZYLSysPath, yields
// the full path of each entry (never "." or ".."), optionally only the
// entries whose names match a wildcard pattern.
//
// Usage:
//   auto it = folder.OpenDirIterator("appcard.*", nullptr, &error);
//   const auto end = folder.DirEnd();
//   for (; !ZYLSysDirIterator::Equals(it.get(), end.get()); ZYLSysDirIterator::Next(it.get())) {
//     ZYLSysPath entry;
//     if (ZYLSysDirIterator::Get(it.get(), entry) == 0) ...
//   }
//
// Patterns: "*" matches any run of characters, "?" one character, every
// other character itself (a "[" too). Names match case-insensitively; the
// option matchCase adds a case-sensitive check. A pattern holding a control
// character, '"', "/", "<", ">", "\" or "|" is refused (E_INVALIDARG).
//
// The folder is read with opendir/readdir in the order the file system keeps
// its entries; entries added or removed during a walk never disturb it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"
#include "platform/directory.h"

class ZYLSysPathImpl;

// Two option bytes, both 0 by default.
struct ZYLSysDirIteratorOptions {
  // 1: a name must also match the pattern case-sensitively.
  std::uint8_t matchCase = 0;
  std::uint8_t reserved = 0;
};

// Reads the entries of one folder, filtered by the pattern.
class ZYLSysNtDirEnum {
 public:
  // Opens the folder named by the text (as EntryToPath builds it) and reads
  // its first entry. An empty text or a refused pattern gives E_INVALIDARG;
  // a folder without (matching) entries gives 0x80070012; on failure `out`
  // is cleared.
  static ZYLSysResult Open(std::unique_ptr<ZYLSysNtDirEnum>& out, std::string_view directoryText,
                           std::string_view pattern, const ZYLSysDirIteratorOptions& options);
  // The next (matching) entry; 0x80070012 at the end.
  static ZYLSysResult Next(ZYLSysNtDirEnum* enumerator);
  // The current entry's name: 0, or E_INVALIDARG without a current entry.
  static ZYLSysResult GetName(const ZYLSysNtDirEnum* enumerator, std::string& name);
  static ZYLSysResult Close(ZYLSysNtDirEnum* enumerator);
  // Closes and frees; 1 for a null enumerator.
  static ZYLSysResult Delete(std::unique_ptr<ZYLSysNtDirEnum>& enumerator);
  // Builds the path of a folder text: URLs give E_NOTIMPL; a marker text
  // (or "QALDLN://...") is replaced by its real path, and when that cannot be
  // had the result is E_INVALIDARG.
  static ZYLSysResult EntryToPath(std::string_view text, ZYLSysPathImpl& implementation);
  // True when the pattern is one a walk accepts.
  static bool IsValidPattern(std::string_view pattern);

 private:
  platform::DirectoryReader reader_;
  std::string pattern_;  // the pattern in fnmatch form; empty for all entries
  std::string name_;
  bool hasName_ = false;
  ZYLSysDirIteratorOptions options_;
};

class ZYLSysDirIterator {
 public:
  // A not-started iterator (state -1) of the folder; the folder's
  // implementation is not owned and must outlive the iterator.
  explicit ZYLSysDirIterator(ZYLSysPathImpl* directory);

  // Starts the walk: 0 on the first entry, 1 for a folder without (matching)
  // entries, E_FAIL for a null folder or one that is not a folder (by its
  // cached attributes), or the error of reading it.
  ZYLSysResult Open(ZYLSysPathImpl* directory, std::string_view pattern, const ZYLSysDirIteratorOptions* options);

  // Different folders are unequal. A not-started or failed iterator counts
  // as ended; ended iterators are equal; walking ones are equal when their
  // options, patterns and counts are. A null iterator counts as ended.
  static bool Equals(const ZYLSysDirIterator* a, const ZYLSysDirIterator* b);
  // The current entry's path: the error of building it, E_FAIL when the
  // iterator failed, else 0.
  static ZYLSysResult Get(const ZYLSysDirIterator* iterator, ZYLSysPath& out);
  // Moves to the next entry: 0, or 0x80070012 at the end.
  static ZYLSysResult Next(ZYLSysDirIterator* iterator);
  static void Release(std::unique_ptr<ZYLSysDirIterator>& slot);

  // -1 not started or failed, 0 walking, 1 ended.
  int State() const { return state_; }
  // Entries delivered so far.
  int Count() const { return count_; }
  void MarkEnded() { state_ = 1; }

 private:
  ZYLSysResult Advance();

  ZYLSysPath entry_;
  std::string pattern_;
  std::unique_ptr<ZYLSysNtDirEnum> enumerator_;
  ZYLSysPathImpl* directory_ = nullptr;
  int state_ = -1;
  ZYLSysResult entryResult_ = E_UNEXPECTED;
  ZYLSysDirIteratorOptions options_;
  int count_ = 0;
};
