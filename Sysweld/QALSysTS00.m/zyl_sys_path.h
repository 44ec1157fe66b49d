// The framework's path object: every file, folder or URL the framework names
// (trace files, application cards, exchange dumps) is held in a ZYLSysPath.
//
// Paths are POSIX paths. "/" is the only separator and the only root; every
// character but NUL may appear in a name, ':' and '\' included. A text is
// classified by its beginning:
//   "/..."                absolute (kind 0x02), prefix 1 (the root)
//   "http://..."          URL (0x20), prefix 7
//   "https://..."         URL (0x40), prefix 8
//   U+0001 U+0002 "\..."  marker path (0x80), prefix 3; it names a place only
//                         the real-path resolver knows
//   anything else         relative (0x04), prefix 0
// A failed UTF-8 build is traced on the tracer "ZYLSysPath".
// A text written for Windows ("C:\a\b", "\\srv\share", "icons\app.ico") is
// relative text like any other and is never rewritten: "\" is part of a name.
//
// Absolute paths are stored canonical: runs of "/" collapse, "." goes and
// ".." takes away the component before it (never the root), without looking
// at the file system, so "/a/b/../c/" is stored as "/a/c". Relative and
// marker texts are stored as given, less one trailing "/". URL texts lose one
// trailing "/" and are otherwise kept.
//
// Texts travel as UTF-8 (std::string) or UTF-16 (std::u16string); lengths
// are limited to kZYLSysPathMaxUnits UTF-16 units. Results are the framework's
// result codes (zyl_sys_result.h); an operating-system error e is
// ZYLSysMakeHResult(e, 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

namespace platform {
struct FileInfo;
}

class QALUnicodeString;
class ZYLSysPathImpl;
class ZYLSysDirIterator;
struct ZYLSysDirIteratorOptions;

// Kind flags of a path (ZYLSysPath::GetKind gives the low byte).
constexpr std::uint32_t ZYLSysPathInvalid = 0x001;
constexpr std::uint32_t ZYLSysPathAbsolute = 0x002;
constexpr std::uint32_t ZYLSysPathRelative = 0x004;
constexpr std::uint32_t ZYLSysPathHttp = 0x020;
constexpr std::uint32_t ZYLSysPathHttps = 0x040;
constexpr std::uint32_t ZYLSysPathMarker = 0x080;
constexpr std::uint32_t ZYLSysPathCanonical = 0x100;

// The longest text a path holds, in UTF-16 units.
constexpr std::size_t kZYLSysPathMaxUnits = 32767;

// A code in a facility: code | ((facility | 0x8000) << 16). Operating-system
// errors use facility 7, so error e becomes 0x80070000 | e (0 gives
// 0x80070000 too).
constexpr ZYLSysResult ZYLSysMakeHResult(std::uint32_t code, std::uint32_t facility) {
  return static_cast<ZYLSysResult>(code | ((facility | 0x8000u) << 16));
}

// Results of this module beyond the common ones.
constexpr ZYLSysResult ZYLSysPathAccessDenied = static_cast<ZYLSysResult>(0x80070005u);
constexpr ZYLSysResult ZYLSysPathInvalidHandle = static_cast<ZYLSysResult>(0x80070006u);
constexpr ZYLSysResult ZYLSysPathNoMoreFiles = static_cast<ZYLSysResult>(0x80070012u);
constexpr ZYLSysResult ZYLSysPathCannotMake = static_cast<ZYLSysResult>(0x80070052u);
// A URL's attributes were asked for, and no URL attribute service is bound.
constexpr ZYLSysResult ZYLSysPathNoUrlInfo = static_cast<ZYLSysResult>(0x8007045Au);

// The status record of a path: the layout of the C run-time's 64-bit stat
// record (56 bytes). Only mode, size and the three times are filled. Mode
// holds 0x4000 for a folder, 0x8000 for a regular file (neither for links
// that lead nowhere, FIFOs, sockets and devices), plus the permission bits.
struct ZYLSysStat {
  std::uint32_t device = 0;
  std::uint16_t inode = 0;
  std::uint16_t mode = 0;
  std::int16_t linkCount = 0;
  std::int16_t user = 0;
  std::int16_t group = 0;
  std::uint16_t reserved1 = 0;
  std::uint32_t rdev = 0;
  std::uint32_t reserved2 = 0;
  std::int64_t size = 0;
  std::int64_t accessTime = 0;        // seconds since 1970 (UTC)
  std::int64_t modificationTime = 0;  // seconds since 1970 (UTC)
  std::int64_t creationTime = 0;      // birth time, else the status-change time
};
static_assert(sizeof(ZYLSysStat) == 56, "the status record keeps the run-time library's 56-byte layout");

constexpr std::uint16_t ZYLSysStatDirectory = 0x4000;
constexpr std::uint16_t ZYLSysStatRegular = 0x8000;

class ZYLSysPath {
 public:
  ZYLSysPath();
  ~ZYLSysPath();
  // A copy has the same text and shares the attribute and real-path caches.
  ZYLSysPath(const ZYLSysPath& other);
  ZYLSysPath& operator=(const ZYLSysPath& other);
  ZYLSysPath(ZYLSysPath&& other) noexcept;
  ZYLSysPath& operator=(ZYLSysPath&& other) noexcept;
  void Swap(ZYLSysPath& other) noexcept;

  // Building. A failed build leaves the path unset (kind 1).
  // UTF-8: null text E_FAIL; empty or invalid UTF-8 E_INVALIDARG; a text the
  // grammar refuses E_FAIL.
  ZYLSysResult BuildFromUTF8(const char* text);
  ZYLSysResult BuildFromUTF8(std::string_view text);
  // UTF-16: null or empty E_FAIL; unpaired surrogates E_INVALIDARG.
  ZYLSysResult BuildFromUTF16(const char16_t* text);
  ZYLSysResult BuildFromUTF16(std::u16string_view text);
  // The framework's string, in whichever storage it holds (null or empty
  // E_FAIL).
  ZYLSysResult BuildFromString(const QALUnicodeString& text);
  // The process's temporary folder: $TMPDIR, else /tmp, without trailing
  // "/" (the text is read once per process).
  ZYLSysResult BuildFromTempDirectory();
  // The folder for the user's shared documents: $XDG_DATA_HOME, else
  // $HOME/.local/share, created (mode 0700) when missing.
  ZYLSysResult BuildFromPublicDocuments();

  // Appends a component: "." changes nothing; one leading and one trailing
  // "/" of the component are dropped; the path is canonicalised again (so a
  // ".." in the component climbs). For names that come from outside use
  // AppendName instead.
  ZYLSysResult Append(const QALUnicodeString& component);
  ZYLSysResult AppendUTF8(const char* component);
  ZYLSysResult AppendUTF8(std::string_view component);
  ZYLSysResult AppendUTF16(std::u16string_view component);
  // Appends one name that came from outside (a request, a file, a peer): it
  // must stay inside the folder, so an empty name, ".", "..", and a name
  // holding "/", "\" or NUL are refused with E_INVALIDARG and change nothing.
  ZYLSysResult AppendName(const QALUnicodeString& name);
  ZYLSysResult AppendName(const char* name);
  ZYLSysResult AppendName(std::string_view name);
  ZYLSysResult AppendName(std::u16string_view name);

  // The stored text. A negative value already in *error makes the call do
  // nothing (empty text); otherwise *error receives the code.
  QALUnicodeString ToString(int* error = nullptr) const;
  ZYLSysResult GetText(QALUnicodeString& text) const;
  std::string ToUTF8(int* error = nullptr) const;
  std::u16string ToUTF16(int* error = nullptr) const;
  ZYLSysResult GetTextUTF8(std::string& text) const;

  // The path without its last component (an unset path when there is none:
  // *error is then 1) and the last component (as a relative path; the path
  // itself when there is no parent).
  ZYLSysPath GetParent(int* error = nullptr) const;
  ZYLSysPath GetFileName(int* error = nullptr) const;

  // File-system questions. Without refresh an earlier answer of this path (or
  // of a copy of it) is reused.
  bool Exists(bool refresh = true);
  bool IsDirectory(bool refresh = true);
  bool IsFile(bool refresh = true);
  // The path exists and, for a regular file, the process can open it for
  // reading. A URL is accessible when it exists.
  bool IsAccessible(bool refresh = true);
  ZYLSysResult GetStat(ZYLSysStat* record, bool refresh = true);
  // Times from the cached record (fetched when missing), seconds since 1970.
  ZYLSysResult GetFileTimes(std::int64_t* modification, std::int64_t* access);
  // The low byte of the kind flags (1 for an unset path).
  int GetKind() const;

  // Creates the folder and its missing parents.
  ZYLSysResult CreateDirectory();
  // Removes a file, or a folder with its files (and with its sub-folders
  // when recursive). A link is removed as a link; links met inside a folder
  // are removed as links and never followed.
  ZYLSysResult Remove(bool recursive);

  // Walking the folder (zyl_sys_dir_iterator.h). A negative value already
  // in *error gives an iterator that was not opened.
  std::unique_ptr<ZYLSysDirIterator> OpenDirIterator(std::string_view pattern, const ZYLSysDirIteratorOptions* options,
                                                     int* error = nullptr);
  std::unique_ptr<ZYLSysDirIterator> OpenDirIterator(const char* pattern, const ZYLSysDirIteratorOptions* options,
                                                     int* error = nullptr);
  std::unique_ptr<ZYLSysDirIterator> OpenDirIterator(const QALUnicodeString& pattern,
                                                     const ZYLSysDirIteratorOptions* options, int* error = nullptr);
  std::unique_ptr<ZYLSysDirIterator> DirBegin(int* error = nullptr);
  std::unique_ptr<ZYLSysDirIterator> DirEnd();

  // Opens the file as a C stream (see ZYLSysFOpenAs).
  ZYLSysResult FOpen(const char* mode, std::FILE** out, bool temporary);

  // The implementation (null only when its allocation failed).
  ZYLSysPathImpl* Impl() const { return impl_.get(); }

 private:
  std::unique_ptr<ZYLSysPathImpl> impl_;
};

// Opening a file as a C stream.
// - "QALSysSTDOUT" and "QALSysSTDERR" give a stream on a copy of the standard
//   output or error descriptor.
// - A URL (kind 0x20 or 0x40) is never fetched here: a mode that writes gives
//   0x80070005, any other E_NOTIMPL (downloads belong to the HTTP client).
// - temporary with a text: the file is created (emptied) and vanishes when
//   the stream closes; temporary without a text: a new anonymous file in the
//   temporary folder.
// - An empty text without temporary gives 0x80070006.
// ZYLSysFOpen derives the kind from the text (a URL only when the text begins
// with its last "http://" or "https://").
ZYLSysResult ZYLSysFOpen(const char* text, const char* mode, std::FILE** out, bool temporary);
ZYLSysResult ZYLSysFOpen(const QALUnicodeString& text, const char* mode, std::FILE** out, bool temporary);
ZYLSysResult ZYLSysFOpen(std::string_view text, const char* mode, std::FILE** out, bool temporary);
ZYLSysResult ZYLSysFOpenAs(std::string_view text, const char* mode, std::FILE** out, bool temporary, int kind);
// Writes every byte: 0, 1 for a zero length, an error code otherwise.
ZYLSysResult ZYLSysFWrite(std::FILE** stream, const void* data, std::size_t length, std::size_t* written = nullptr);
// Closes and clears the stream: 0, 1 when there was none, E_FAIL when fclose
// failed.
ZYLSysResult ZYLSysFClose(std::FILE** stream);

// The kind number of a UTF-16 text (n 0: up to its NUL): 5 marker, 2 http,
// 10 https, 4 absolute, 9 "QALDLN://", 16 another text with "://", 6 other
// relative text; -1 with E_FAIL for a text shorter than two units. Null text
// or kind: 0x80070006.
ZYLSysResult ZYLSysGetPathKind(const char16_t* text, int* kind, std::size_t n = 0);

// Seconds since 1970 of a Windows file time (100 ns units since 1601), with
// the daylight-saving setting QALDSTSETTING applied (see ZYLSysApplyDstSetting).
void ZYLSysFileTimeToTime(std::uint64_t fileTime, std::int64_t* out);
// QALDSTSETTING (read once per process) names an offset in seconds that is
// added to a time at which the local time zone keeps daylight saving time;
// unset, times are left as they are.
std::int64_t ZYLSysApplyDstSetting(std::int64_t time);
// The same rule with an explicit offset (none: unchanged).
std::int64_t ZYLSysApplyDstOffset(std::int64_t time, const int* offset);
// The status record of what the file layer reports: 0, or E_FAIL for a null
// argument.
ZYLSysResult ZYLSysAttributesToStat(const platform::FileInfo* info, ZYLSysStat* record);
