// The file-system layer of the installer utilities: static functions that
// copy, create, delete, rename, inspect and enumerate files and folders, open
// binary streams, read lines, read and set environment variables, split texts
// and convert between UTF-8 and UTF-16. Paths are UTF-8 POSIX paths. Every
// failure is thrown as ZYLInsException or ZYLInsExceptionErrno; nothing is
// logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/foundation/zyl_ins_exception.h"
#include "launcher/foundation/zyl_ins_path.h"

// The three times of a file, in seconds since 1970-01-01 UTC.
struct ZYLInsFileTimes {
  std::int64_t lastAccess = 0;
  std::int64_t lastModification = 0;
  // Birth time where the file system records it, else the status-change time.
  std::int64_t creation = 0;
};

class ZYLInsFile {
 public:
  // Entry type bits of GetType and the directory iterator. The values that
  // occur are 1, 2, 5 (folder link) and 6 (file link, also a dangling link).
  static constexpr int kDirectory = 1;
  static constexpr int kFile = 2;
  static constexpr int kLink = 4;

  // Copies a file, or a whole folder tree. Only regular files and folders are
  // copied: a link (given or inside the tree), a FIFO, a socket or a device is
  // an error, and a link at a destination is never written through.
  static void Copy(const std::string& source, const std::string& destination);
  // Copies one regular file with its access and modification times. The
  // destination gets the source's permission bits when it is created.
  static void CopyFile(const std::string& source, const std::string& destination);
  // CopyFile that hands each block it reads from the source to `observe`
  // before writing it. Every copy takes no more than the size the source
  // measures when the copy begins, nor more than `maxBytes` (a size its
  // caller measured earlier): a source longer than that is refused.
  static void CopyFile(const std::string& source, const std::string& destination,
                       const std::function<void(const char* data, std::size_t size)>& observe,
                       std::uint64_t maxBytes = UINT64_MAX);
  // Creates a folder and its missing parents; an existing folder is no error.
  static void CreateDir(const std::string& path);
  // Deletes a file or a folder tree; a link is removed, never its target.
  // Nothing happens when the path does not exist.
  static void Delete(const std::string& path);
  static bool Exists(const std::string& path);
  static std::uint64_t GetFileSize(const std::string& path);
  static ZYLInsFileTimes GetTime(const std::string& path);
  static int GetType(const std::string& path);
  static bool IsDirectory(const std::string& path);
  // Moves a file or folder; an existing destination is never replaced. Across
  // file systems the source is copied, then deleted.
  static void Rename(const std::string& source, const std::string& destination);

  // Stream openers: binary, on the extended-length form of the path. They do
  // not throw; a failed open leaves the stream failed.
  static void OpenIn(std::ifstream& stream, const std::string& path);
  static void OpenOut(std::ofstream& stream, const std::string& path);
  static void OpenOut(std::ofstream& stream, const ZYLInsPath& path) { OpenOut(stream, path.text); }
  // Reads up to a line feed and drops one carriage return before it.
  static std::istream& GetLine(std::istream& stream, std::string& line);

  // The variable's value, "" for an empty name or an unset variable.
  static std::string GetEnv(const std::string& name);
  // Sets the variable (an empty value removes it); nothing for an empty name.
  static void SetEnv(const std::string& name, const std::string& value);

  // Splits on a non-empty delimiter; empty fields only with keepEmpty. An
  // empty delimiter gives the whole text as the one field.
  static std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty);

  // The system text of a Windows-style error number ("" for 0).
  static std::string GetSystemErrorText(std::uint32_t code);

  // UTF-8 to UTF-16 and back, each read up to its first NUL. Invalid input
  // (bad UTF-8 sequences, unpaired surrogates) becomes U+FFFD.
  static std::u16string ToUtf16(const char* text);
  static std::u16string ToUtf16(const std::string& text) { return ToUtf16(text.c_str()); }
  static std::string ToUtf8(const char16_t* text);
  static std::string ToUtf8(const std::u16string& text) { return ToUtf8(text.c_str()); }

  // Full path of the running program, read once and cached.
  static std::string GetModulePath();
  // Its folder, computed once and cached.
  static std::string GetModuleDir();
  // True on an x86-64 (AMD64) machine.
  static bool Is64BitOs();
};

// Enumerates one folder's entries ("." and ".." left out) whose type bits
// share something with the filter, in byte order of their names.
class ZYLInsDirIterator {
 public:
  // Throws ZYLInsException("FindFirstFile - Path is empty") for an empty
  // folder path; a folder that cannot be listed gives an iterator at its end.
  // With `followLink` false, a folder path that is itself a link is not
  // listed (the walks that must not leave their tree pass it).
  static std::unique_ptr<ZYLInsDirIterator> Open(const std::string& folder, int filter, bool followLink = true);

  bool AtEnd() const { return atEnd_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetPath() const { return path_; }
  int GetType() const { return type_; }
  bool IsDirectory() const { return (type_ & ZYLInsFile::kDirectory) != 0; }
  bool IsFile() const { return (type_ & ZYLInsFile::kFile) != 0; }
  void Next();

 private:
  ZYLInsDirIterator(std::string folder, int filter) : folder_(std::move(folder)), filter_(filter) {}

  std::string folder_;
  int filter_;
  bool atEnd_ = true;
  std::string name_;
  std::string path_;
  int type_ = 0;
  std::vector<std::string> names_;
  size_t next_ = 0;
};
