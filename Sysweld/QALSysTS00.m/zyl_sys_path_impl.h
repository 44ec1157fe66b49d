// The implementation behind ZYLSysPath: the stored text, its kind and the
// caches. Folder walking (zyl_sys_dir_iterator.h) works on it directly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"

class ZYLSysPathImpl {
 public:
  // What the file system said of the path.
  struct Attributes {
    ZYLSysStat stat;
    bool isDirectory = false;
    bool isRegular = false;
  };

  ZYLSysPathImpl();
  // A copy has the same text and shares both caches with the original.
  ZYLSysPathImpl(const ZYLSysPathImpl& other);
  ZYLSysPathImpl& operator=(const ZYLSysPathImpl& other);

  // Back to unset: no text, flags 1, caches dropped.
  void Reset();

  ZYLSysResult BuildFromUTF8(const char* text);
  ZYLSysResult BuildFromUTF8(std::string_view text);
  ZYLSysResult BuildFromUTF16(const char16_t* text);
  ZYLSysResult BuildFromUTF16(std::u16string_view text);

  // A relative path of one name (the last component of another path).
  ZYLSysResult BuildRelativeName(std::string_view name);

  ZYLSysResult AppendComponent(std::string_view component);

  // Splits off the last component: 0 with a parent, 1 without (the name is
  // then the whole text), E_FAIL for an unset path.
  ZYLSysResult SplitParent(ZYLSysPathImpl* parent, std::string* name) const;

  // The attribute record, from the cache unless refresh (URL records are
  // never cached).
  ZYLSysResult GetAttributes(bool refresh, std::shared_ptr<const Attributes>& attributes);
  // The real path of a marker path (cached with the text).
  ZYLSysResult GetRealPath(std::string& realPath);

  bool Exists(bool refresh);
  bool IsDirectory(bool refresh);
  bool IsFile(bool refresh);
  bool IsAccessible(bool refresh);
  ZYLSysResult GetFileTimes(std::int64_t* modification, std::int64_t* access);

  ZYLSysResult CreateDirectory();
  ZYLSysResult DeleteFile();
  ZYLSysResult RemoveDirectory(bool recursive);

  bool HasText() const { return hasText_; }
  const std::string& Text() const { return text_; }
  std::uint32_t Flags() const { return flags_; }
  std::uint16_t PrefixLength() const { return prefix_; }
  bool IsUrl() const { return (flags_ & (ZYLSysPathHttp | ZYLSysPathHttps)) != 0; }

  void DropAttributes();

 private:
  // A cache cell shared by the copies of one path; its record is replaced as
  // a whole under its mutex.
  template <typename Record>
  struct Cell {
    std::mutex mutex;  // guards record
    std::shared_ptr<const Record> record;
    std::shared_ptr<const Record> Load() {
      std::lock_guard<std::mutex> lock(mutex);
      return record;
    }
    void Store(std::shared_ptr<const Record> value) {
      std::lock_guard<std::mutex> lock(mutex);
      record = std::move(value);
    }
  };

  ZYLSysResult SetText(std::string text);
  ZYLSysResult Canonicalize();
  ZYLSysResult FetchAttributes(std::shared_ptr<const Attributes>& attributes);

  std::string text_;  // UTF-8
  bool hasText_ = false;
  std::uint32_t flags_ = ZYLSysPathInvalid;
  std::uint16_t prefix_ = 0;
  std::shared_ptr<Cell<std::string>> realPath_;
  std::shared_ptr<Cell<Attributes>> attributes_;
};
