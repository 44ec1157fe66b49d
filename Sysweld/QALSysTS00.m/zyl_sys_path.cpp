/*
 * Builds, splits, queries and changes path texts that may be absolute, relative, a URL or a marker
 * text resolved by a bound function. Text comes in as UTF-8 or UTF-16, is checked and classified
 * once, and is kept as UTF-8 with its kind flags and prefix length. ZYLSysPath is a thin owner of
 * a ZYLSysPathImpl, which does the work and keeps the resolved path and file attributes in cells
 * that copies share. Code that changes the text or the file swaps in fresh cells, so copies keep
 * their own answers. The rest opens, writes and closes streams and converts file times.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_dir_iterator.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path_impl.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"
#include "platform/user.h"

namespace {

constexpr std::string_view kMarker("\x01\x02\\", 3);
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// An error without a code must still come out as a failure, so it becomes E_FAIL and not a result
// made from 0.
ZYLSysResult FromError(const platform::Error& error) {
  return error.code == 0 ? E_FAIL : ZYLSysMakeHResult(error.code, 7);
}

// UTF-16 units of well-formed UTF-8 text: one per sequence, two for the
// four-byte sequences (surrogate pairs).
std::size_t Utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (binary 10xxxxxx) are skipped and only lead bytes count. C3 A9 adds 1; a
    // sequence that starts with F0 adds 2 for its surrogate pair.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// UTF-16 to UTF-8; false for an unpaired surrogate (it has no UTF-8 form,
// and a replacement character would name another file).
bool Utf16ToUtf8(std::u16string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high surrogate directly followed by a low one is a pair and both are stepped over; any
    // other surrogate ends the conversion before the output is touched.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return false;
    }
  }
  // Three bytes for each unit is enough: a single unit needs at most three, and a pair needs four
  // where six are reserved. The excess is cut off afterwards.
  out.resize(text.size() * 3);
  char* end = ZYLSysUTF16ToUTF8(text.data(), text.data() + text.size(), out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return true;
}

// Well-formed UTF-8 to UTF-16.
std::u16string Utf8ToUtf16(std::string_view text) {
  // One unit for each byte is enough, since even a four-byte sequence gives only two units.
  std::u16string out(text.size(), u'\0');
  char16_t* end = ZYLSysUTF8ToUTF16(text.data(), text.data() + text.size(), out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

bool IsUtf8(std::string_view text) { return ZYLSysUTF8Validate(text.data(), text.size()) == 0; }

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Kind flags and prefix length of a text, from its beginning.
void Classify(std::string_view text, std::uint32_t& flags, std::uint16_t& prefix) {
  if (StartsWith(text, kMarker)) {
    flags = ZYLSysPathMarker;
    prefix = 3;
  } else if (StartsWith(text, kHttp)) {
    flags = ZYLSysPathHttp;
    prefix = 7;
  } else if (StartsWith(text, kHttps)) {
    flags = ZYLSysPathHttps;
    prefix = 8;
  } else if (StartsWith(text, "/")) {
    flags = ZYLSysPathAbsolute;
    prefix = 1;
  } else {
    flags = ZYLSysPathRelative;
    prefix = 0;
  }
}

bool IsUrlKind(std::uint32_t flags) { return (flags & (ZYLSysPathHttp | ZYLSysPathHttps)) != 0; }

// The character rule: URL texts hold printable ASCII only; in file paths
// every character but NUL may appear.
bool HasValidCharacters(std::string_view text, bool url) {
  if (url) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  }
  return text.find('\0') == std::string_view::npos;
}

// The lexical normal form of an absolute path: "/" runs collapse, "." goes,
// ".." removes the component before it and stops at the root.
std::string NormalizeAbsolute(std::string_view text) {
  std::vector<std::string_view> components;
  std::size_t at = 0;
  // The bound includes text.size(), so the component after the last slash is handled too; at then
  // becomes size + 1 and the loop ends. For "/a//b/./../c" the list grows to a, b, loses b at
  // "..", and gives "/a/c".
  while (at <= text.size()) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view component = text.substr(at, slash - at);
    if (component == "..") {
      // With nothing left to remove, ".." is dropped, so "/../a" becomes "/a".
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    at = slash + 1;
  }
  std::string normal;
  normal.reserve(text.size());
  for (const auto component : components) {
    normal.push_back('/');
    normal.append(component);
  }
  // No components left means the root itself, which must not turn into an empty text.
  return normal.empty() ? std::string("/") : normal;
}

// Functions of the platform's group library "KX0GROUP", bound by name once
// per process. Where the program offers none, marker paths cannot be
// resolved (E_NOTIMPL) and URLs have no attributes.
using GetRealPathFunction = ZYLSysResult (*)(const char16_t* path, char16_t** realPath, int, int, int);
using HttpInfoFunction = ZYLSysResult (*)(const char* url, ZYLSysStat* record);

// The cast trusts the name: Function has to be the exact signature of the function bound under it,
// because nothing checks this at run time.
template <typename Function>
Function BindGroupFunction(const char* name) {
  ZYLSysLoadResult result;
  return reinterpret_cast<Function>(ZYLSysLoadFunction(result, "KX0GROUP", name).function);
}

GetRealPathFunction BoundGetRealPath() {
  // The static keeps a null result as well, so a function that is not there at the first call is
  // not looked for again.
  static const GetRealPathFunction function = BindGroupFunction<GetRealPathFunction>("ZYLGetRealPath");
  return function;
}

HttpInfoFunction BoundHttpInfo() {
  static const HttpInfoFunction function = BindGroupFunction<HttpInfoFunction>("HttpInfo");
  return function;
}

ZYLSysTracer* g_pathTrace = nullptr;

// The one diagnostic of paths: a UTF-8 text that did not build, shown up to a
// bounded length.
void TraceBuildFailure(const char* text) {
  ZYLSysTrace::CreateTracer(&g_pathTrace, "ZYLSysPath");
  if (g_pathTrace == nullptr) return;
  constexpr std::size_t kShown = 256;
  // Cutting at 256 bytes may split a character, which matters only for the trace line.
  const std::string shown = text == nullptr ? std::string("(null)") : std::string(text).substr(0, kShown);
  g_pathTrace->Print("%s : Path is %s", "BuildFromUTF8 Failed", shown.c_str());
}

// A process-wide text published once: the first value stored wins.
class PublishedText {
 public:
  const std::string* Get() const { return text_.load(std::memory_order_acquire); }
  const std::string* Publish(std::string value) {
    auto* fresh = new (std::nothrow) std::string(std::move(value));
    if (fresh == nullptr) return nullptr;
    const std::string* expected = nullptr;
    // If two threads publish at once, the loser deletes its own string and returns the winner's,
    // which the failed exchange has put into expected. Null is returned only when memory runs out.
    if (!text_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      delete fresh;
      return expected;
    }
    return fresh;
  }

 private:
  std::atomic<const std::string*> text_{nullptr};
};

PublishedText& TempFolderText() {
  static PublishedText text;
  return text;
}

PublishedText& PublicDocumentsText() {
  static PublishedText text;
  return text;
}

// The variable is read once for the process. Unset gives no setting at all, while text that is no
// number gives 0.
std::optional<int> DstSetting() {
  static const std::optional<int> setting = []() -> std::optional<int> {
    std::string value;
    if (!platform::GetEnvironmentVariable("QALDSTSETTING", value)) return std::nullopt;
    return std::atoi(value.c_str());
  }();
  return setting;
}

}  // namespace

// ---------------------------------------------------------------------------
// ZYLSysPathImpl

ZYLSysPathImpl::ZYLSysPathImpl()
    : realPath_(std::make_shared<Cell<std::string>>()), attributes_(std::make_shared<Cell<Attributes>>()) {}

// Copies the pointers to the two cells, not the cells, so what one copy finds out about the file
// serves the other as long as neither changes.
ZYLSysPathImpl::ZYLSysPathImpl(const ZYLSysPathImpl& other) = default;
ZYLSysPathImpl& ZYLSysPathImpl::operator=(const ZYLSysPathImpl& other) = default;

// Takes new cells instead of emptying the old ones, which may belong to copies that still have the
// old text.
void ZYLSysPathImpl::Reset() {
  text_.clear();
  hasText_ = false;
  flags_ = ZYLSysPathInvalid;
  prefix_ = 0;
  realPath_ = std::make_shared<Cell<std::string>>();
  attributes_ = std::make_shared<Cell<Attributes>>();
}

// Lets go of the shared cell without clearing it, so only this object asks the file system again.
void ZYLSysPathImpl::DropAttributes() { attributes_ = std::make_shared<Cell<Attributes>>(); }

ZYLSysResult ZYLSysPathImpl::BuildFromUTF8(const char* text) {
  if (text == nullptr) {
    Reset();
    TraceBuildFailure(nullptr);
    return E_FAIL;
  }
  return BuildFromUTF8(std::string_view(text));
}

ZYLSysResult ZYLSysPathImpl::BuildFromUTF8(std::string_view text) {
  // The object is emptied before the text is looked at, so a failed build leaves no old path
  // behind. For the same reason the text passed in must not be a view of this object's own text.
  Reset();
  const ZYLSysResult result = text.empty() || !IsUtf8(text) ? E_INVALIDARG : SetText(std::string(text));
  if (ZYLSysFailed(result)) TraceBuildFailure(std::string(text).c_str());
  return result;
}

ZYLSysResult ZYLSysPathImpl::BuildFromUTF16(const char16_t* text) {
  if (text == nullptr) {
    Reset();
    return E_FAIL;
  }
  return BuildFromUTF16(std::u16string_view(text));
}

ZYLSysResult ZYLSysPathImpl::BuildFromUTF16(std::u16string_view text) {
  Reset();
  if (text.empty()) return E_FAIL;
  std::string utf8;
  // Names on Linux are UTF-8: a lone surrogate has no UTF-8 form, and
  // replacing it would name another file.
  if (!Utf16ToUtf8(text, utf8)) return E_INVALIDARG;
  return SetText(std::move(utf8));
}

// The common end of the UTF-8 and UTF-16 builds: classify, check, trim, store, normalise. It
// expects valid UTF-8, and on failure the object is empty.
ZYLSysResult ZYLSysPathImpl::SetText(std::string text) {
  std::uint32_t flags = ZYLSysPathInvalid;
  std::uint16_t prefix = 0;
  Classify(text, flags, prefix);
  // A bare prefix ("http://", the marker) names nothing; the root "/" is a
  // whole path.
  const bool bare = flags != ZYLSysPathAbsolute && prefix >= text.size();
  if (bare || Utf16Units(text) > kZYLSysPathMaxUnits ||
      !HasValidCharacters(std::string_view(text).substr(prefix), IsUrlKind(flags))) {
    Reset();
    return E_FAIL;
  }
  if (text.size() > prefix && text.back() == '/') text.pop_back();
  text_ = std::move(text);
  hasText_ = true;
  flags_ = flags;
  prefix_ = prefix;
  const ZYLSysResult result = Canonicalize();
  if (ZYLSysFailed(result)) Reset();
  return result;
}

ZYLSysResult ZYLSysPathImpl::BuildRelativeName(std::string_view name) {
  Reset();
  // The last component of a path is a name relative to its folder, whatever
  // its first characters are.
  if (name.empty() || Utf16Units(name) > kZYLSysPathMaxUnits || !HasValidCharacters(name, false)) return E_FAIL;
  text_.assign(name);
  hasText_ = true;
  // Marked canonical at once, since a single name has nothing to normalise.
  flags_ = ZYLSysPathRelative | ZYLSysPathCanonical;
  prefix_ = 0;
  return S_OK;
}

// Only absolute texts are rewritten. A relative "a/../b" and a marker text keep their form and
// just get the flag, and URLs are left alone altogether. The flag saves the work on later calls.
ZYLSysResult ZYLSysPathImpl::Canonicalize() {
  if (!hasText_ || (flags_ & ZYLSysPathInvalid) != 0) return E_FAIL;
  if (IsUrl() || (flags_ & ZYLSysPathCanonical) != 0) return S_OK;
  if ((flags_ & ZYLSysPathAbsolute) != 0) text_ = NormalizeAbsolute(text_);
  flags_ |= ZYLSysPathCanonical;
  return S_OK;
}

// Joins a component, which may itself contain slashes or "..", to the text; AppendName is the
// strict form for a single name. On an absolute "/a", the component ".." therefore leads to "/".
// If a check fails, the text stays as it was, although the kept attributes are already gone.
ZYLSysResult ZYLSysPathImpl::AppendComponent(std::string_view component) {
  if (!hasText_) return E_FAIL;
  if (component == ".") return S_OK;
  DropAttributes();
  if (Utf16Units(component) > kZYLSysPathMaxUnits || !HasValidCharacters(component, false)) return E_FAIL;
  // At most one slash is taken from each end, so "/b/" joins as "b" and the separator is added
  // below exactly once.
  if (!component.empty() && component.back() == '/') component.remove_suffix(1);
  if (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string text = text_;
  // For a URL an empty component still adds the closing slash; for a file path it changes nothing.
  if (IsUrl()) {
    // Reading the last character is valid because a text that is present is never empty.
    if (text.back() != '/') text.push_back('/');
    text.append(component);
  } else if (!component.empty()) {
    if (text.back() != '/') text.push_back('/');
    text.append(component);
  }
  // The joined text is checked apart from the component, as two parts within the limit can exceed
  // it together. The work is done on a copy, so failing here changes nothing.
  if (Utf16Units(text) > kZYLSysPathMaxUnits) return E_FAIL;
  text_ = std::move(text);
  // The longer text has to be normalised again, and the resolved path of the shorter one no longer
  // applies.
  flags_ &= ~ZYLSysPathCanonical;
  realPath_ = std::make_shared<Cell<std::string>>();
  return Canonicalize();
}

ZYLSysResult ZYLSysPathImpl::SplitParent(ZYLSysPathImpl* parent, std::string* name) const {
  if (!hasText_ || (flags_ & ZYLSysPathInvalid) != 0) return E_FAIL;
  const bool absolute = (flags_ & ZYLSysPathAbsolute) != 0;
  if (absolute && text_.size() == 1) {
    // The root has no parent and is its own name.
    if (name != nullptr) *name = text_;
    return S_FALSE;
  }
  // The root's "/" counts as a separator, so "/a" has the parent "/".
  const std::size_t start = absolute ? 0 : prefix_;
  std::size_t end = text_.size();
  // A URL can end in a slash after an empty append, and the name is then the part before that
  // slash.
  if (end > start && text_[end - 1] == '/') --end;
  std::size_t found = std::string::npos;
  for (std::size_t i = end; i > start; --i) {
    if (text_[i - 1] == '/') {
      found = i - 1;
      break;
    }
  }
  if (found == std::string::npos) {
    if (name != nullptr) *name = text_.substr(0, end);
    return S_FALSE;
  }
  if (name != nullptr) *name = text_.substr(found + 1, end - found - 1);
  if (parent != nullptr) {
    std::string parentText = text_.substr(0, found);
    // "a//b" has the parent "a", not "a/".
    const std::size_t keep = std::max<std::size_t>(start, absolute ? 1 : 0);
    while (parentText.size() > keep && parentText.back() == '/') parentText.pop_back();
    // For "/a" the slash is found at 0 and nothing is left before it, so the parent is written as
    // the root.
    if (parentText.empty() && absolute) parentText = "/";
    parent->Reset();
    if (!parentText.empty()) {
      Classify(parentText, parent->flags_, parent->prefix_);
      parent->text_ = std::move(parentText);
      parent->hasText_ = true;
      // Part of a canonical text is canonical, so the parent skips SetText and is filled in
      // directly.
      parent->flags_ |= ZYLSysPathCanonical;
    }
  }
  return S_OK;
}

// Resolves the text through the bound function and keeps a success in the cell that copies share.
// Failures are not kept, so the next call tries again, and on failure the caller's string is
// unchanged.
ZYLSysResult ZYLSysPathImpl::GetRealPath(std::string& realPath) {
  if (auto cached = realPath_->Load()) {
    realPath = *cached;
    return S_OK;
  }
  const GetRealPathFunction resolve = BoundGetRealPath();
  if (resolve == nullptr) return E_NOTIMPL;
  char16_t* resolved = nullptr;
  const std::u16string text = Utf8ToUtf16(text_);
  const ZYLSysResult result = resolve(text.c_str(), &resolved, 0, 0, 1);
  // Takes ownership before the result is checked, so a buffer handed back together with a failure
  // is freed too.
  std::unique_ptr<char16_t[]> owned(resolved);
  if (ZYLSysFailed(result)) return result;
  if (!owned) return E_FAIL;
  std::string utf8;
  if (!Utf16ToUtf8(owned.get(), utf8)) return E_INVALIDARG;
  realPath_->Store(std::make_shared<const std::string>(utf8));
  realPath = std::move(utf8);
  return S_OK;
}

// Always asks anew and never touches the cell; GetAttributes decides what is kept. A success has
// to come with a record, because IsDirectory, IsFile and GetFileTimes read it without checking.
ZYLSysResult ZYLSysPathImpl::FetchAttributes(std::shared_ptr<const Attributes>& attributes) {
  attributes.reset();
  if (!hasText_) return E_FAIL;
  std::string target = text_;
  // The file system knows nothing of a marker text, so the question goes to the path it resolves
  // to.
  if ((flags_ & ZYLSysPathMarker) != 0) {
    const ZYLSysResult result = GetRealPath(target);
    if (ZYLSysFailed(result)) return result;
  }
  auto record = std::make_shared<Attributes>();
  if (IsUrl()) {
    const HttpInfoFunction info = BoundHttpInfo();
    if (info == nullptr) return ZYLSysPathNoUrlInfo;
    const ZYLSysResult result = info(text_.c_str(), &record->stat);
    if (ZYLSysFailed(result)) return result;
    record->isDirectory = (record->stat.mode & ZYLSysStatDirectory) != 0;
    record->isRegular = (record->stat.mode & ZYLSysStatRegular) != 0;
    attributes = std::move(record);
    return result;
  }
  platform::FileInfo info;
  // The last argument asks about the target of a link, so a link to a folder counts as a folder
  // here. RemoveDirectory and Remove pass false to see the link itself.
  if (const platform::Error error = platform::GetFileInfo(target, info, true)) return FromError(error);
  ZYLSysAttributesToStat(&info, &record->stat);
  record->isDirectory = info.isDirectory;
  record->isRegular = info.isRegular;
  attributes = std::move(record);
  return S_OK;
}

ZYLSysResult ZYLSysPathImpl::GetAttributes(bool refresh, std::shared_ptr<const Attributes>& attributes) {
  // Without refresh the answer can be as old as the last fetch by this object or by a copy that
  // shares the cell.
  if (!refresh) {
    attributes = attributes_->Load();
    if (attributes) return S_OK;
  }
  const ZYLSysResult result = FetchAttributes(attributes);
  // A URL's answer is never kept; a failed fetch drops an older record, so a
  // later cached question does not see a file that is gone.
  if (!IsUrl()) attributes_->Store(ZYLSysSucceeded(result) ? attributes : nullptr);
  return result;
}

bool ZYLSysPathImpl::Exists(bool refresh) {
  std::shared_ptr<const Attributes> attributes;
  return ZYLSysSucceeded(GetAttributes(refresh, attributes));
}

bool ZYLSysPathImpl::IsDirectory(bool refresh) {
  std::shared_ptr<const Attributes> attributes;
  return ZYLSysSucceeded(GetAttributes(refresh, attributes)) && attributes->isDirectory;
}

bool ZYLSysPathImpl::IsFile(bool refresh) {
  std::shared_ptr<const Attributes> attributes;
  return ZYLSysSucceeded(GetAttributes(refresh, attributes)) && attributes->isRegular;
}

bool ZYLSysPathImpl::IsAccessible(bool refresh) {
  if (!hasText_) return false;
  // No answer is kept for a URL, so it is asked every time, and existing is all that counts as
  // accessible.
  if (IsUrl()) return Exists(true);
  std::string target = text_;
  if ((flags_ & ZYLSysPathMarker) != 0 && ZYLSysFailed(GetRealPath(target))) return false;
  std::shared_ptr<const Attributes> attributes;
  if (ZYLSysFailed(GetAttributes(refresh, attributes))) return false;
  // A regular file must open for reading. (A missing write permission says
  // nothing about reading on Linux, so read-only files are opened too.)
  if (!attributes->isRegular) return true;
  return !platform::CheckOpensForReading(target);
}

// Uses kept attributes when there are any, so a caller that needs current times has to refresh
// first, for example through Exists(true).
ZYLSysResult ZYLSysPathImpl::GetFileTimes(std::int64_t* modification, std::int64_t* access) {
  std::shared_ptr<const Attributes> attributes;
  const ZYLSysResult result = GetAttributes(false, attributes);
  if (ZYLSysFailed(result)) return result;
  if (modification != nullptr) *modification = attributes->stat.modificationTime;
  if (access != nullptr) *access = attributes->stat.accessTime;
  return S_OK;
}

namespace {

// Folders, files and removal work on file paths only: a URL or a marker text
// names nothing in the file system.
bool NamesLocalFile(const ZYLSysPathImpl& path) {
  return path.HasText() && (path.Flags() & (ZYLSysPathAbsolute | ZYLSysPathRelative)) != 0;
}

const ZYLSysResult kInvalidName = ZYLSysMakeHResult(platform::kInvalidName, 7);

// Makes the folder and every missing folder above it, all with the same mode. A folder that is
// already there is a success. It serves both CreateDirectory and the private data folder, which
// pass different modes.
ZYLSysResult MakeDirectoryWithParents(ZYLSysPathImpl& path, std::uint32_t mode) {
  if (path.IsDirectory(true)) return S_OK;
  if (!NamesLocalFile(path)) return path.HasText() ? kInvalidName : E_FAIL;
  // The missing ancestors, nearest first; they are made from the top down.
  std::vector<ZYLSysPathImpl> missing;
  ZYLSysPathImpl current = path;
  // Climbs until a parent exists or there is none left. For "/a/b/c/d" with only "/a" present, the
  // list becomes "/a/b/c", "/a/b"; the reverse loop then makes "/a/b" before "/a/b/c".
  for (;;) {
    ZYLSysPathImpl parent;
    if (current.SplitParent(&parent, nullptr) != S_OK) break;
    if (parent.IsDirectory(false) || parent.IsDirectory(true)) break;
    missing.push_back(parent);
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    platform::MakeDirectoryWithMode(it->Text(), mode);  // a failure shows at the last step
  }
  // The check at the top stored that there is no folder, so that answer is dropped before the
  // folder is made.
  path.DropAttributes();
  const platform::Error error = platform::MakeDirectoryWithMode(path.Text(), mode);
  if (!error) return S_OK;
  // Someone else may have made it meanwhile; anything else in its place is
  // a failure, not a folder.
  if (error.code == platform::kAlreadyExists && path.IsDirectory(true)) return S_OK;
  return FromError(error);
}

}  // namespace

ZYLSysResult ZYLSysPathImpl::CreateDirectory() { return MakeDirectoryWithParents(*this, 0777); }

ZYLSysResult ZYLSysPathImpl::DeleteFile() {
  // May rely on a kept record; if the file has gone since, the removal itself reports the error.
  if (!IsFile(false) || !NamesLocalFile(*this)) return E_FAIL;
  const platform::Error error = platform::RemoveFile(text_);
  // Dropped whether or not the removal worked, so the next question goes to the file system.
  DropAttributes();
  return error ? FromError(error) : S_OK;
}

ZYLSysResult ZYLSysPathImpl::RemoveDirectory(bool recursive) {
  // Refreshes, because removing a whole tree must not rest on an old answer.
  if (!NamesLocalFile(*this) || !IsDirectory(true)) return E_FAIL;
  platform::FileInfo self;
  // The folder itself must not be a link: its target's files are not ours
  // to remove.
  if (platform::GetFileInfo(text_, self, false) || !self.isDirectory) return E_FAIL;
  // Folders are opened relative to their parent's descriptor without
  // following links, and names are taken as bytes: a folder swapped for a
  // link during the walk is removed as a link, and a name that is not UTF-8
  // is removed like any other. Without recursive, sub-folders stay and the
  // folder itself then cannot go.
  platform::Error error = recursive ? platform::RemoveTree(text_) : platform::RemoveFilesIn(text_);
  // The folder is removed only after its files went without an error; the first error is the one
  // returned.
  if (!error && !recursive) error = platform::RemoveDirectory(text_);
  DropAttributes();
  return error ? FromError(error) : S_OK;
}

// ---------------------------------------------------------------------------
// ZYLSysPath

ZYLSysPath::ZYLSysPath() : impl_(new (std::nothrow) ZYLSysPathImpl()) {}
// Defined here, where ZYLSysPathImpl is complete and can be deleted. The implementation pointer
// may be null when memory ran out, so each method that uses it checks it first.
ZYLSysPath::~ZYLSysPath() = default;

ZYLSysPath::ZYLSysPath(const ZYLSysPath& other)
    : impl_(other.impl_ ? new (std::nothrow) ZYLSysPathImpl(*other.impl_) : new (std::nothrow) ZYLSysPathImpl()) {}

// Builds the copy first and then swaps, so the old contents are released only after the new ones
// are ready.
ZYLSysPath& ZYLSysPath::operator=(const ZYLSysPath& other) {
  if (this != &other) {
    ZYLSysPath copy(other);
    Swap(copy);
  }
  return *this;
}

// The source receives the fresh empty implementation and can be used again as an empty path.
ZYLSysPath::ZYLSysPath(ZYLSysPath&& other) noexcept : impl_(new (std::nothrow) ZYLSysPathImpl()) {
  impl_.swap(other.impl_);
}

ZYLSysPath& ZYLSysPath::operator=(ZYLSysPath&& other) noexcept {
  // A swap, so the source ends up with this object's former path rather than an empty one.
  impl_.swap(other.impl_);
  return *this;
}

void ZYLSysPath::Swap(ZYLSysPath& other) noexcept { impl_.swap(other.impl_); }

ZYLSysResult ZYLSysPath::BuildFromUTF8(const char* text) { return impl_ ? impl_->BuildFromUTF8(text) : E_POINTER; }
ZYLSysResult ZYLSysPath::BuildFromUTF8(std::string_view text) {
  return impl_ ? impl_->BuildFromUTF8(text) : E_POINTER;
}
ZYLSysResult ZYLSysPath::BuildFromUTF16(const char16_t* text) {
  return impl_ ? impl_->BuildFromUTF16(text) : E_POINTER;
}
ZYLSysResult ZYLSysPath::BuildFromUTF16(std::u16string_view text) {
  return impl_ ? impl_->BuildFromUTF16(text) : E_POINTER;
}

ZYLSysResult ZYLSysPath::BuildFromString(const QALUnicodeString& text) {
  if (!impl_) return E_POINTER;
  if (text.IsNull() || text.IsEmpty()) {
    impl_->Reset();
    return E_FAIL;
  }
  // Text goes in by the form in which it is stored, which avoids a conversion before the checks.
  return text.IsWideStorage() ? impl_->BuildFromUTF16(text.UTF16View()) : impl_->BuildFromUTF8(text.NarrowView());
}

ZYLSysResult ZYLSysPath::BuildFromTempDirectory() {
  if (!impl_) return E_POINTER;
  // The folder is determined once for the process, so a later change of the environment is not
  // seen. Threads that get here together may each work it out, but all continue with the text
  // published first.
  const std::string* folder = TempFolderText().Get();
  if (folder == nullptr) {
    std::string text = platform::TemporaryFolderPath();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    folder = TempFolderText().Publish(std::move(text));
    if (folder == nullptr) return E_OUTOFMEMORY;
  }
  return impl_->BuildFromUTF8(std::string_view(*folder));
}

ZYLSysResult ZYLSysPath::BuildFromPublicDocuments() {
  if (!impl_) return E_POINTER;
  // Published only after the folder has been made, so a failed attempt is repeated on the next
  // call, while later successful calls do no file work.
  const std::string* folder = PublicDocumentsText().Get();
  if (folder == nullptr) {
    // The XDG data folder of the user (the app cards of the watched-process
    // protocol live below it, private to the user).
    std::string text;
    std::string home;
    // The body is empty because text already holds the answer. An unset or relative value moves on
    // to HOME and then to the account's home folder; a HOME of "/home/u" gives
    // "/home/u/.local/share".
    if (platform::GetEnvironmentVariable("XDG_DATA_HOME", text) && StartsWith(text, "/")) {
    } else if (platform::GetEnvironmentVariable("HOME", home) && StartsWith(home, "/")) {
      text = home + "/.local/share";
    } else if (const auto account = platform::FindUserById(platform::CurrentUserId());
               account && StartsWith(account->home, "/")) {
      text = account->home + "/.local/share";
    } else {
      impl_->Reset();
      return E_FAIL;
    }
    ZYLSysPathImpl made;
    const ZYLSysResult built = made.BuildFromUTF8(std::string_view(text));
    if (ZYLSysFailed(built)) {
      impl_->Reset();
      return built;
    }
    // Mode 0700 keeps the folders made here closed to other users, unlike the 0777 of
    // CreateDirectory.
    if (ZYLSysFailed(MakeDirectoryWithParents(made, 0700))) {
      impl_->Reset();
      return E_FAIL;
    }
    folder = PublicDocumentsText().Publish(made.Text());
    if (folder == nullptr) return E_OUTOFMEMORY;
  }
  return impl_->BuildFromUTF8(std::string_view(*folder));
}

ZYLSysResult ZYLSysPath::AppendUTF8(const char* component) {
  return component == nullptr ? E_INVALIDARG : AppendUTF8(std::string_view(component));
}

ZYLSysResult ZYLSysPath::AppendUTF8(std::string_view component) {
  if (!impl_) return E_FAIL;
  // Checked here because AppendComponent counts units and joins bytes on the assumption that they
  // are valid UTF-8.
  if (!IsUtf8(component)) return E_INVALIDARG;
  return impl_->AppendComponent(component);
}

ZYLSysResult ZYLSysPath::Append(const QALUnicodeString& component) {
  if (component.IsNull()) return E_INVALIDARG;
  return component.IsWideStorage() ? AppendUTF16(component.UTF16View()) : AppendUTF8(component.NarrowView());
}

ZYLSysResult ZYLSysPath::AppendName(const char* name) {
  return name == nullptr ? E_INVALIDARG : AppendName(std::string_view(name));
}

ZYLSysResult ZYLSysPath::AppendName(const QALUnicodeString& name) {
  if (name.IsNull()) return E_INVALIDARG;
  return name.IsWideStorage() ? AppendName(name.UTF16View()) : AppendName(name.NarrowView());
}

ZYLSysResult ZYLSysPath::AppendUTF16(std::u16string_view component) {
  if (!impl_) return E_FAIL;
  std::string utf8;
  if (!Utf16ToUtf8(component, utf8)) return E_INVALIDARG;
  return impl_->AppendComponent(utf8);
}

// Refuses what AppendUTF8 would accept: "a/b", "..", "." and an empty text. The set of forbidden
// characters is given with its length of 3, since otherwise its NUL would end it early.
ZYLSysResult ZYLSysPath::AppendName(std::string_view name) {
  if (!impl_) return E_FAIL;
  // One name that stays inside the folder; "\" is refused too, because a
  // name written on Windows would mean a path there.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos ||
      !IsUtf8(name)) {
    return E_INVALIDARG;
  }
  return impl_->AppendComponent(name);
}

ZYLSysResult ZYLSysPath::AppendName(std::u16string_view name) {
  std::string utf8;
  if (!Utf16ToUtf8(name, utf8)) return E_INVALIDARG;
  return AppendName(std::string_view(utf8));
}

std::string ZYLSysPath::ToUTF8(int* error) const {
  // A failure already in *error is left alone and the call does nothing, so a caller can chain
  // several calls and look at the code once at the end.
  if (error != nullptr && *error < 0) return {};
  const bool ok = impl_ && impl_->HasText();
  if (error != nullptr) *error = ok ? S_OK : E_FAIL;
  return ok ? impl_->Text() : std::string();
}

std::u16string ZYLSysPath::ToUTF16(int* error) const {
  if (error != nullptr && *error < 0) return {};
  const bool ok = impl_ && impl_->HasText();
  if (error != nullptr) *error = ok ? S_OK : E_FAIL;
  return ok ? Utf8ToUtf16(impl_->Text()) : std::u16string();
}

QALUnicodeString ZYLSysPath::ToString(int* error) const {
  // Without an error argument the code starts at 0, so an older failure cannot block the call.
  int code = error != nullptr ? *error : 0;
  const std::string text = ToUTF8(&code);
  if (error != nullptr) *error = code;
  return ZYLSysFailed(code) ? QALUnicodeString() : QALUnicodeString::FromUTF8(text);
}

ZYLSysResult ZYLSysPath::GetText(QALUnicodeString& text) const {
  int error = 0;
  text = ToString(&error);
  return error;
}

ZYLSysResult ZYLSysPath::GetTextUTF8(std::string& text) const {
  int error = 0;
  text = ToUTF8(&error);
  return error;
}

// Without a parent, as for "/" or a single relative name, the result is an empty path and *error
// is S_FALSE, which is not a failure.
ZYLSysPath ZYLSysPath::GetParent(int* error) const {
  ZYLSysPath parent;
  if (error != nullptr && *error < 0) return parent;
  ZYLSysResult result = E_FAIL;
  if (impl_ && parent.impl_) result = impl_->SplitParent(parent.impl_.get(), nullptr);
  if (error != nullptr) *error = result;
  return parent;
}

ZYLSysPath ZYLSysPath::GetFileName(int* error) const {
  ZYLSysPath name;
  if (error != nullptr && *error < 0) return name;
  if (!impl_ || !name.impl_) {
    if (error != nullptr) *error = E_FAIL;
    return name;
  }
  std::string text;
  const ZYLSysResult result = impl_->SplitParent(nullptr, &text);
  if (error != nullptr) *error = result;
  // A path that is one component, or the root, is its own file name and is returned whole with its
  // kind. Otherwise "/a/b.txt" gives the relative path "b.txt".
  if (result == S_FALSE) return *this;
  if (result == S_OK) {
    const ZYLSysResult built = name.impl_->BuildRelativeName(text);
    if (error != nullptr && ZYLSysFailed(built)) *error = built;
  }
  return name;
}

bool ZYLSysPath::Exists(bool refresh) { return impl_ && impl_->Exists(refresh); }
bool ZYLSysPath::IsDirectory(bool refresh) { return impl_ && impl_->IsDirectory(refresh); }
bool ZYLSysPath::IsFile(bool refresh) { return impl_ && impl_->IsFile(refresh); }
bool ZYLSysPath::IsAccessible(bool refresh) { return impl_ && impl_->IsAccessible(refresh); }

ZYLSysResult ZYLSysPath::GetStat(ZYLSysStat* record, bool refresh) {
  if (!impl_) return E_FAIL;
  if (record == nullptr) return E_POINTER;
  std::shared_ptr<const ZYLSysPathImpl::Attributes> attributes;
  const ZYLSysResult result = impl_->GetAttributes(refresh, attributes);
  if (ZYLSysFailed(result)) return result;
  *record = attributes->stat;
  return S_OK;
}

ZYLSysResult ZYLSysPath::GetFileTimes(std::int64_t* modification, std::int64_t* access) {
  return impl_ ? impl_->GetFileTimes(modification, access) : E_FAIL;
}

// Only the low eight bits of the flags are given out. Without an implementation the answer is 1,
// the same kind that ZYLSysFOpen passes for a text that is no URL.
int ZYLSysPath::GetKind() const { return impl_ ? static_cast<int>(impl_->Flags() & 0xFF) : 1; }

ZYLSysResult ZYLSysPath::CreateDirectory() { return impl_ ? impl_->CreateDirectory() : E_FAIL; }

ZYLSysResult ZYLSysPath::Remove(bool recursive) {
  if (!impl_ || !NamesLocalFile(*impl_)) return E_FAIL;
  platform::FileInfo self;
  // This comes before the questions below, because they follow links and would report the target's
  // kind.
  if (!platform::GetFileInfo(impl_->Text(), self, false) && self.isSymlink) {
    // A link is removed as a link, never through it.
    const platform::Error error = platform::RemoveFile(impl_->Text());
    impl_->DropAttributes();
    return error ? FromError(error) : S_OK;
  }
  if (impl_->IsFile(false)) return impl_->DeleteFile();
  if (impl_->IsDirectory(false)) return impl_->RemoveDirectory(recursive);
  return E_FAIL;
}

std::unique_ptr<ZYLSysDirIterator> ZYLSysPath::OpenDirIterator(std::string_view pattern,
                                                               const ZYLSysDirIteratorOptions* options, int* error) {
  // An iterator is returned even if the path or the earlier *error is bad; it is then simply not
  // opened successfully, and *error tells why. Null comes back only when memory runs out.
  auto iterator = std::unique_ptr<ZYLSysDirIterator>(new (std::nothrow) ZYLSysDirIterator(impl_.get()));
  if (!iterator) {
    if (error != nullptr && *error >= 0) *error = E_OUTOFMEMORY;
    return iterator;
  }
  if (error != nullptr && *error < 0) return iterator;
  const ZYLSysResult result = iterator->Open(impl_.get(), pattern, options);
  if (error != nullptr) *error = result;
  return iterator;
}

std::unique_ptr<ZYLSysDirIterator> ZYLSysPath::OpenDirIterator(const char* pattern,
                                                               const ZYLSysDirIteratorOptions* options, int* error) {
  return OpenDirIterator(std::string_view(pattern == nullptr ? "" : pattern), options, error);
}

std::unique_ptr<ZYLSysDirIterator> ZYLSysPath::OpenDirIterator(const QALUnicodeString& pattern,
                                                               const ZYLSysDirIteratorOptions* options, int* error) {
  // The temporary string lives until the whole call has returned, so the view of it stays valid
  // inside.
  return OpenDirIterator(std::string_view(pattern.ToStdString()), options, error);
}

std::unique_ptr<ZYLSysDirIterator> ZYLSysPath::DirBegin(int* error) {
  return OpenDirIterator(std::string_view(), nullptr, error);
}

std::unique_ptr<ZYLSysDirIterator> ZYLSysPath::DirEnd() {
  auto iterator = std::unique_ptr<ZYLSysDirIterator>(new (std::nothrow) ZYLSysDirIterator(impl_.get()));
  // Never opened, only marked as ended, so making it reads no folder.
  if (iterator) iterator->MarkEnded();
  return iterator;
}

ZYLSysResult ZYLSysPath::FOpen(const char* mode, std::FILE** out, bool temporary) {
  if (!impl_) return E_FAIL;
  // Hands over the kind found when the path was built, so it is not guessed from the text again.
  return ZYLSysFOpenAs(impl_->Text(), mode, out, temporary, GetKind());
}

// ---------------------------------------------------------------------------
// Streams

ZYLSysResult ZYLSysFOpen(const char* text, const char* mode, std::FILE** out, bool temporary) {
  return ZYLSysFOpen(std::string_view(text == nullptr ? "" : text), mode, out, temporary);
}

ZYLSysResult ZYLSysFOpen(const QALUnicodeString& text, const char* mode, std::FILE** out, bool temporary) {
  return ZYLSysFOpen(std::string_view(text.ToStdString()), mode, out, temporary);
}

ZYLSysResult ZYLSysFOpen(std::string_view text, const char* mode, std::FILE** out, bool temporary) {
  int kind = 1;
  if (text.rfind(kHttps) == 0) {
    kind = ZYLSysPathHttps;
  } else if (text.rfind(kHttp) == 0) {
    kind = ZYLSysPathHttp;
  }
  return ZYLSysFOpenAs(text, mode, out, temporary, kind);
}

// The branches are tried in order: the two standard stream names win over any kind, then URLs,
// then texts that cannot name a file, then ordinary and temporary files. On each failure *out is
// left as it was.
ZYLSysResult ZYLSysFOpenAs(std::string_view text, const char* mode, std::FILE** out, bool temporary, int kind) {
  if (out == nullptr) return E_POINTER;
  if (mode == nullptr) return E_INVALIDARG;
  const std::string_view modeText(mode);
  // An empty text is allowed only with temporary, where it asks for a file without a name in the
  // temporary folder.
  if (text.empty() && !temporary) return ZYLSysPathInvalidHandle;
  std::FILE* stream = nullptr;
  platform::Error error;
  if (text == "QALSysSTDOUT" || text == "QALSysSTDERR") {
    error = platform::OpenStandardStreamCopy(text == "QALSysSTDOUT" ? 1 : 2, stream);
  } else if ((kind & (ZYLSysPathHttp | ZYLSysPathHttps)) != 0) {
    // A URL is never fetched by a file open: downloads are the HTTP client's
    // work, done on purpose by their callers.
    if (modeText.find_first_of("aw") != std::string_view::npos) return ZYLSysPathAccessDenied;
    return E_NOTIMPL;
  } else if (StartsWith(text, kMarker) || text.find('\0') != std::string_view::npos) {
    return kInvalidName;
  } else if (!temporary) {
    error = platform::OpenFileStream(std::string(text), std::string(modeText), stream);
  } else if (!text.empty()) {
    // A named temporary file has its own fixed mode, and the mode of the caller is not used.
    error = platform::OpenFileStream(std::string(text), "w+bD", stream);
  } else {
    ZYLSysPath folder;
    const ZYLSysResult built = folder.BuildFromTempDirectory();
    if (ZYLSysFailed(built)) return ZYLSysPathCannotMake;
    error = platform::OpenAnonymousTemporaryStream(folder.ToUTF8(), "HTP", stream);
    if (error) return ZYLSysPathCannotMake;
  }
  if (error) return FromError(error);
  *out = stream;
  return S_OK;
}

ZYLSysResult ZYLSysFWrite(std::FILE** stream, const void* data, std::size_t length, std::size_t* written) {
  // Set before any check, so the caller can read the count after every kind of failure.
  if (written != nullptr) *written = 0;
  if (stream == nullptr || *stream == nullptr) return ZYLSysPathInvalidHandle;
  // Tested before data, so a null pointer with length 0 is S_FALSE and not an error.
  if (length == 0) return S_FALSE;
  if (data == nullptr) return E_POINTER;
  // Cleared because fwrite need not set errno; a value left from an earlier call would otherwise
  // be reported as the reason. Success means the stream took the bytes, which may still sit in its
  // buffer.
  errno = 0;
  const std::size_t count = std::fwrite(data, 1, length, *stream);
  if (written != nullptr) *written = count;
  if (count == length) return S_OK;
  return errno != 0 ? ZYLSysResultFromErrno(errno) : E_FAIL;
}

// The caller's pointer is cleared even if closing fails, since the stream is unusable after
// fclose, and a second call returns S_FALSE. A failure matters after writing: buffered data may
// not have reached the file.
ZYLSysResult ZYLSysFClose(std::FILE** stream) {
  if (stream == nullptr || *stream == nullptr) return S_FALSE;
  const int closed = std::fclose(*stream);
  *stream = nullptr;
  return closed == 0 ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// Free functions

ZYLSysResult ZYLSysGetPathKind(const char16_t* text, int* kind, std::size_t n) {
  if (text == nullptr || kind == nullptr) return ZYLSysPathInvalidHandle;
  // A length of 0 means the text ends at its NUL; otherwise exactly n units are looked at.
  const std::u16string_view view = n == 0 ? std::u16string_view(text) : std::u16string_view(text, n);
  const auto begins = [&view](std::u16string_view start) { return view.substr(0, start.size()) == start; };
  n = view.size();
  if (n > 3 && begins(u"\x01\x02\\")) {
    *kind = 5;
  } else if (n > 7 && begins(u"http://")) {
    *kind = 2;
  } else if (n >= 9 && begins(u"https://")) {
    *kind = 10;
  } else if (n >= 1 && view[0] == u'/') {
    *kind = 4;
  } else if (n > 9 && begins(u"QALDLN://")) {
    *kind = 9;
  } else if (view.find(u"://") != std::u16string_view::npos) {
    *kind = 16;
  } else if (n < 2) {
    *kind = -1;
    return E_FAIL;
  } else {
    *kind = 6;
  }
  return S_OK;
}

// Adds the offset, in seconds like the time, only if local daylight saving time is in force at
// that moment: with 3600, a time in such a period moves an hour ahead and one outside it stays. No
// offset, an unknown state or a failed conversion returns the time unchanged.
std::int64_t ZYLSysApplyDstOffset(std::int64_t time, const int* offset) {
  if (offset == nullptr) return time;
  const std::time_t at = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return time;
  return local.tm_isdst > 0 ? time + *offset : time;
}

std::int64_t ZYLSysApplyDstSetting(std::int64_t time) {
  const std::optional<int> setting = DstSetting();
  // The pointer refers to the local copy, which lives until the call returns; null stands for an
  // unset variable.
  return ZYLSysApplyDstOffset(time, setting ? &*setting : nullptr);
}

void ZYLSysFileTimeToTime(std::uint64_t fileTime, std::int64_t* out) {
  if (out == nullptr) return;
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970 in 100 ns
  // Whole seconds, with fractions cut off: 116444736010000000 leaves 10000000 after the
  // subtraction and gives 1.
  const std::int64_t seconds = (static_cast<std::int64_t>(fileTime) - kEpochDifference) / 10000000;
  *out = ZYLSysApplyDstSetting(seconds);
}

ZYLSysResult ZYLSysAttributesToStat(const platform::FileInfo* info, ZYLSysStat* record) {
  if (info == nullptr || record == nullptr) return E_FAIL;
  *record = ZYLSysStat{};
  // Keeps only the nine permission bits and then adds the type, so 04755 on a regular file becomes
  // 0755 plus the regular flag. Anything that is neither folder nor regular file gets no type
  // flag.
  std::uint16_t mode = static_cast<std::uint16_t>(info->permissions & 0777);
  if (info->isDirectory) {
    mode |= ZYLSysStatDirectory;
  } else if (info->isRegular) {
    mode |= ZYLSysStatRegular;
  }
  record->mode = mode;
  record->size = static_cast<std::int64_t>(info->size);
  // All three times go through the same daylight saving setting, so they stay comparable with each
  // other and with ZYLSysFileTimeToTime.
  record->accessTime = ZYLSysApplyDstSetting(info->accessTime);
  record->modificationTime = ZYLSysApplyDstSetting(info->modifyTime);
  record->creationTime = ZYLSysApplyDstSetting(info->createTime);
  return S_OK;
}
