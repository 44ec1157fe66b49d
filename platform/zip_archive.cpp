/*
 * Unpacks a zip archive into a new folder, checking all of it before writing. The central
 * directory is read directly first, then libarchive walks the entries once to check them and, when
 * the space suffices, a second time to write them. The writing goes to a private folder beside the
 * target, which is renamed into place only when complete. Both walks use one descriptor and the
 * same rules, and ZipReport carries the reason for a refusal along with the totals that the first
 * walk hands on.
 */
#include "platform/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "platform/disk_space.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Frees the reader on every way out of Walk. The archive's descriptor stays open for the second
// walk.
struct ArchiveFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct DirClose {
  void operator()(DIR* handle) const { closedir(handle); }
};

// Serves both as libarchive's read size and as the size of the buffer that entry data is copied
// through.
constexpr std::size_t kBlockSize = 64 * 1024;

Error Refused(ZipReport& report, const std::string& reason);

// Entry names are read as UTF-8 whatever the process's locale: libarchive
// converts names through the calling thread's locale, so the thread uses
// C.UTF-8 while it reads an archive.
class ScopedUtf8Locale {
 public:
  // Only character conversion changes, and only for this thread. If the locale can't be made, the
  // thread keeps its own and the destructor does nothing.
  ScopedUtf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_ != static_cast<locale_t>(nullptr)) previous_ = uselocale(locale_);
  }
  ~ScopedUtf8Locale() {
    if (locale_ != static_cast<locale_t>(nullptr)) {
      // The old locale goes back first, because a locale still in use by a thread must not be
      // freed.
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// Reads a little-endian number of at most 8 bytes: 50 4B 05 06 gives 0x06054B50.
std::uint64_t Little(const unsigned char* at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

// Reads exactly `size` bytes or fails; reaching the end of the file early is kInvalidData. pread
// leaves the file position alone, so this doesn't disturb a reader that relies on it.
Error ReadAt(int fd, std::uint64_t offset, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LastErrno();
    if (got == 0) return Error{kInvalidData, 0};
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// A stretch of the archive read in pieces of a bounded size: Need makes the
// next `size` bytes (one record, at most 46 + 3 * 65535) available whole,
// or gives a null pointer when the stretch ends first.
class PieceReader {
 public:
  PieceReader(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), next_(offset), end_(offset + size) {}

  // A null `data` without an error means the stretch is used up. The pointer holds only until the
  // next Need, which may move or reallocate the buffer.
  Error Need(std::size_t size, const unsigned char*& data) {
    data = nullptr;
    if (filled_ - at_ < size) {
      if (buffer_.size() < std::max(size, kPiece)) buffer_.resize(std::max(size, kPiece));
      // The unread bytes move to the front, so a record that straddles two pieces ends up in one
      // run.
      std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
      filled_ -= at_;
      at_ = 0;
      // Bounded by the room left in the buffer and by the end of the stretch, so nothing beyond
      // the directory is read.
      const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - filled_, end_ - next_));
      if (const Error error = ReadAt(fd_, next_, buffer_.data() + filled_, more)) return error;
      next_ += more;
      filled_ += more;
      if (filled_ < size) return {};
    }
    data = buffer_.data() + at_;
    return {};
  }
  // Call it only for bytes that Need has made available: past `filled_`, the subtraction in Need
  // would wrap.
  void Skip(std::size_t size) { at_ += size; }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  int fd_;
  // The file offset of the next read, which runs ahead of what was handed out. The unread bytes
  // are those from `at_` up to `filled_` in the buffer.
  std::uint64_t next_;
  std::uint64_t end_;
  std::vector<unsigned char> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

// The zip's central directory, read on its own: libarchive turns FIFOs and
// devices into regular files, so the file types and special bits that
// entries made on Unix carry (the high half of their external attributes)
// are checked here, and an entry count above the cap is refused before any
// entry is read.
Error CheckCentralDirectory(int fd, std::uint64_t archiveSize, const ZipLimits& limits, ZipReport& report) {
  constexpr std::size_t kEndSize = 22;
  if (archiveSize < kEndSize) return Refused(report, "not a zip archive: no end of central directory");
  // The end record has 22 fixed bytes and a comment of up to 65535, so it must start within the
  // last 65557 bytes.
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(archiveSize, kEndSize + 65535));
  std::vector<unsigned char> tail(tailSize);
  const std::uint64_t tailStart = archiveSize - tailSize;
  if (const Error error = ReadAt(fd, tailStart, tail.data(), tail.size())) return error;
  std::size_t end = std::string::npos;
  // Searches backwards and takes the last match. The decrement in the condition makes the first
  // position tried tailSize - 22, so a 22-byte file is tried at 0 alone. The comment length must
  // also fit, which weeds out chance signatures.
  for (std::size_t at = tailSize - kEndSize + 1; at-- > 0;) {
    if (Little(&tail[at], 4) == 0x06054B50 && at + kEndSize + Little(&tail[at + 20], 2) <= tailSize) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return Refused(report, "not a zip archive: no end of central directory");
  std::uint64_t entries = Little(&tail[end + 10], 2);
  std::uint64_t directorySize = Little(&tail[end + 12], 4);
  std::uint64_t directoryOffset = Little(&tail[end + 16], 4);
  // A field with all bits set is a marker that the real value is in the zip64 record.
  if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
    // Zip64: the locator just before the end record names the zip64 record.
    unsigned char locator[20];
    unsigned char record[56];
    const std::uint64_t endOffset = tailStart + end;
    // The tests run left to right: the first keeps endOffset - 20 from wrapping below zero, and
    // each signature is looked at only after its bytes were read. A failed read counts as a broken
    // record too.
    if (endOffset < sizeof locator || ReadAt(fd, endOffset - sizeof locator, locator, sizeof locator) ||
        Little(locator, 4) != 0x07064B50 || Little(locator + 8, 8) > archiveSize - sizeof record ||
        ReadAt(fd, Little(locator + 8, 8), record, sizeof record) || Little(record, 4) != 0x06064B50) {
      return Refused(report, "a broken zip64 end of central directory");
    }
    entries = Little(record + 32, 8);
    directorySize = Little(record + 40, 8);
    directoryOffset = Little(record + 48, 8);
  }
  if (entries > limits.maxEntries) {
    return Refused(report, "more than " + std::to_string(limits.maxEntries) + " entries");
  }
  // The offset is tested first so that the subtraction can't wrap. One record takes at most 46 + 3
  // * 65535 = 196651 bytes, so a directory larger than that times its entry count contradicts
  // itself.
  if (directoryOffset > archiveSize || directorySize > archiveSize - directoryOffset ||
      directorySize > entries * (46 + 3 * 65535ull)) {
    return Refused(report, "a broken central directory");
  }
  if (directorySize > limits.maxDirectoryBytes) {
    return Refused(report, "a central directory above " + std::to_string(limits.maxDirectoryBytes) + " bytes");
  }
  PieceReader directory(fd, directoryOffset, directorySize);
  std::uint64_t nameBytes = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const unsigned char* record = nullptr;
    // Two steps per record: the fixed 46 bytes give the three variable lengths, then Need is asked
    // for the whole record.
    if (const Error error = directory.Need(46, record)) return error;
    if (record == nullptr || Little(record, 4) != 0x02014B50) return Refused(report, "a broken central directory");
    const std::uint64_t madeOn = Little(&record[5], 1);
    // The Unix mode is the upper half of the attributes: 0x81A40000 gives 0x81A4, which is octal
    // 0100644, a regular file with mode 0644.
    const auto mode = static_cast<std::uint32_t>(Little(&record[38], 4) >> 16);
    const std::size_t nameSize = Little(&record[28], 2);
    const std::size_t size = 46 + nameSize + Little(&record[30], 2) + Little(&record[32], 2);
    // This may move the buffer, so `record` is set anew; the values needed from the old pointer
    // were copied out above.
    if (const Error error = directory.Need(size, record)) return error;
    if (record == nullptr) return Refused(report, "a broken central directory");
    nameBytes += nameSize;
    if (nameBytes > limits.maxTotalNameBytes) {
      return Refused(report, "entry names above " + std::to_string(limits.maxTotalNameBytes) + " bytes in all");
    }
    if (madeOn == 3) {  // Unix
      // Capped at 200 bytes so that a long name can't bloat the message.
      const std::string shown(reinterpret_cast<const char*>(&record[46]), std::min<std::size_t>(nameSize, 200));
      const std::uint32_t type = mode & 0170000;
      if (type == 0120000) return Refused(report, "a link entry: \"" + shown + "\"");
      // Type 0 passes, as an entry may carry permission bits without a file type. Walk judges the
      // type again through libarchive.
      if (type != 0 && type != 0100000 && type != 0040000) {
        return Refused(report, "an entry that is not a regular file or a folder: \"" + shown + "\"");
      }
      if (mode & 07000) return Refused(report, "setuid, setgid or sticky bits on \"" + shown + "\"");
    }
    directory.Skip(size);
  }
  return {};
}

// Independent of the locale. Bytes outside A to Z stay as they are, so names that differ only in
// the case of accented letters count as different.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The paths an archive has named so far, as a tree of their components: a
// node is found by its parent's number and its name in ASCII lower case, and
// keeps its own component only, so the memory grows with the names' bytes,
// not with their depth squared. The nodes are compact records in one array,
// their spellings one after the other in one text, and the look-up an open
// hash table of node numbers: a few dozen bytes per node beside its name. It
// counts the folders the tree needs and the components of all entries (each
// one a folder look-up when writing).
class TreeCheck {
 public:
  // The table size must be a power of two, because Find and Grow turn a hash into an index with a
  // mask. The limits are held by reference and must outlive the tree.
  explicit TreeCheck(const ZipLimits& limits) : limits_(limits), slots_(1024, 0) {}

  // Walks down from the root, finding or adding one node per component. After a false return some
  // nodes may already be in place, so the tree should not be used further; Walk gives up at that
  // point.
  bool Add(const std::vector<std::string>& components, bool isFolder, std::string& reason) {
    depth_ += components.size();
    if (depth_ > limits_.maxTotalDepth) {
      reason = "entry names deeper than " + std::to_string(limits_.maxTotalDepth) + " folders in all";
      return false;
    }
    std::uint32_t parent = 0;  // the archive's root
    for (std::size_t i = 0; i < components.size(); ++i) {
      const bool last = i + 1 == components.size();
      const bool folder = last ? isFolder : true;
      const std::string& component = components[i];
      std::uint32_t& slot = Find(parent, component);
      if (slot == 0) {
        // Counts folders that are only implied too: "a/b/c.txt" alone adds two.
        if (folder && ++folders_ > limits_.maxFolders) {
          reason = "more than " + std::to_string(limits_.maxFolders) + " folders";
          return false;
        }
        nodes_.push_back(Node{parent, static_cast<std::uint32_t>(names_.size()),
                              static_cast<std::uint16_t>(component.size()), folder, last});
        names_ += component;
        // Numbers start at 1, which leaves 0 free to mean an empty slot in the table and the root
        // as a parent.
        slot = static_cast<std::uint32_t>(nodes_.size());
        // Taken before Grow, which replaces the table and leaves `slot` dangling.
        parent = slot;
        // Keeps the table at most half full, so that a probe always meets an empty slot. With 1024
        // slots the 513th node triggers the doubling.
        if (nodes_.size() * 2 > slots_.size()) Grow();
        continue;
      }
      Node& node = nodes_[slot - 1];
      const std::string spelling = names_.substr(node.nameAt, node.nameSize);
      // The look-up ignores ASCII case, so "docs/b" after "Docs/a" finds the node "Docs" and is
      // refused here. On a file system that ignores case the two would merge.
      if (spelling != component) {
        reason = "names that differ only in case: \"" + spelling + "\" and \"" + component + "\"";
        return false;
      }
      // For example "a/b" after a file "a".
      if (!last && !node.folder) {
        reason = "a file where a folder is needed: \"" + component + "\"";
        return false;
      }
      if (last) {
        // A folder made for earlier entries may be named once by an entry
        // of its own; anything else is a path given twice.
        if (!isFolder || !node.folder || node.named) {
          reason = "a path given twice: \"" + component + "\"";
          return false;
        }
        // After "a/b.txt", an entry "a/" is accepted once and marked here; a second "a/" is
        // refused.
        node.named = true;
      }
      parent = slot;
    }
    return true;
  }

 private:
  struct Node {
    std::uint32_t parent;
    std::uint32_t nameAt;  // the spelling's place in names_
    std::uint16_t nameSize;
    bool folder;
    bool named;
  };

  // The names come from the archive: the hash starts from a value drawn
  // once per process, so no archive can be made to put its names in one
  // run of the table.
  static std::uint64_t Seed() {
    // Drawn once and then fixed, because Grow must compute the same hashes as Find.
    static const std::uint64_t seed = [] {
      std::random_device source;
      return (static_cast<std::uint64_t>(source()) << 32) ^ source();
    }();
    return seed;
  }

  // Hashes the lower-case form, in step with Matches: two names that match must start their probe
  // at the same slot.
  static std::size_t Hash(std::uint32_t parent, const char* name, std::size_t size) {
    std::uint64_t hash = (14695981039346656037ull ^ Seed()) ^ parent;
    for (std::size_t i = 0; i < size; ++i) {
      hash ^= static_cast<unsigned char>(AsciiLower(name[i]));
      hash *= 1099511628211ull;
    }
    // The mask keeps only the low bits, so higher ones are folded into them.
    return static_cast<std::size_t>(hash ^ (hash >> 29));
  }

  bool Matches(const Node& node, std::uint32_t parent, const std::string& name) const {
    if (node.parent != parent || node.nameSize != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (AsciiLower(names_[node.nameAt + i]) != AsciiLower(name[i])) return false;
    }
    return true;
  }

  // The slot of the node (parent, name), or the empty slot where it goes.
  std::uint32_t& Find(std::uint32_t parent, const std::string& name) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = Hash(parent, name.data(), name.size()) & mask;; at = (at + 1) & mask) {
      std::uint32_t& slot = slots_[at];
      if (slot == 0 || Matches(nodes_[slot - 1], parent, name)) return slot;
    }
  }

  // Rebuilds the table from the nodes. They are all distinct, so each takes the first empty slot
  // without any comparison.
  void Grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 1; id <= nodes_.size(); ++id) {
      const Node& node = nodes_[id - 1];
      std::size_t at = Hash(node.parent, names_.data() + node.nameAt, node.nameSize) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = id;
    }
    slots_.swap(slots);
  }

  const ZipLimits& limits_;
  std::vector<Node> nodes_;
  std::string names_;
  std::vector<std::uint32_t> slots_;  // node numbers (index + 1); 0: empty
  std::uint64_t folders_ = 0;
  std::uint64_t depth_ = 0;
};

std::string ArchiveText(archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "unknown error";
}

// Opens (creating when missing) the folders `components[0..count)` below
// `root`, never following a link; the last one's descriptor.
Error OpenFolders(int root, const std::vector<std::string>& components, std::size_t count, UniqueFd& folder) {
  // A duplicate lets `current` own and close whatever it holds without closing the caller's root.
  // With a count of 0 the result is the root itself, as for a file at the top level.
  UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.IsValid()) return LastErrno();
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    // Each folder is opened relative to the one before, so a link put in place of any component
    // makes the open fail instead of leading elsewhere.
    int fd = openat(current.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because someone else may have made the folder since the failed open;
      // the second open then decides.
      if (mkdirat(current.Get(), name, 0700) != 0 && errno != EEXIST) return LastErrno();
      fd = openat(current.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Sets the exact mode whatever the umask took away from mkdirat's.
      if (fd >= 0 && fchmod(fd, 0755) != 0) {
        const Error error = LastErrno();
        close(fd);
        return error;
      }
    }
    if (fd < 0) return LastErrno();
    current.Reset(fd);
  }
  folder = std::move(current);
  return {};
}

Error Refused(ZipReport& report, const std::string& reason) {
  report.reason = reason;
  return Error{kInvalidData, 0};
}

// A write may take only part of the data, so the loop goes on with the rest.
Error WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// One pass over the archive: every entry checked against the rules; with a
// root folder (`root` >= 0) each is also written below it. The check pass
// counts the sizes entries declare, the writing pass the bytes they hold.
Error Walk(int archiveFd, std::uint64_t archiveSize, const ZipLimits& limits, int root, ZipReport& report) {
  // Declared before the reader, so the reader is also freed while this locale is active.
  const ScopedUtf8Locale utf8;
  // libarchive reads from the current position, which an earlier walk has moved.
  if (lseek(archiveFd, 0, SEEK_SET) != 0) return LastErrno();
  ArchivePtr reader(archive_read_new());
  if (!reader) return Error{kNotEnoughMemory, ENOMEM};
  // The zip reader alone: no other format, and no outer compression filter.
  if (archive_read_support_format_zip(reader.get()) != ARCHIVE_OK ||
      archive_read_open_fd(reader.get(), archiveFd, kBlockSize) != ARCHIVE_OK) {
    return Refused(report, "not a zip archive: " + ArchiveText(reader.get()));
  }
  // Avoids overflow by dividing first; maxRatio must not be 0. An archive of 1000 bytes with a
  // ratio of 100 may unpack to 100000.
  const std::uint64_t ratioBudget =
      archiveSize > UINT64_MAX / limits.maxRatio ? UINT64_MAX : archiveSize * limits.maxRatio;
  // The floor spares small archives from the ratio, while maxTotalBytes caps every case. With a
  // floor of 1000000, the 1000-byte archive above gets 1000000 unless the cap is lower.
  const std::uint64_t budget = std::min(limits.maxTotalBytes, std::max(limits.ratioFloorBytes, ratioBudget));
  // New for each walk, or the writing pass would find every path given twice.
  TreeCheck tree(limits);
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::vector<char> block(root >= 0 ? kBlockSize : 0);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings are refused as well, since anything but ARCHIVE_OK ends the walk.
    if (status != ARCHIVE_OK) return Refused(report, "unreadable entry: " + ArchiveText(reader.get()));
    if ((archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP) {
      return Refused(report, "not a zip archive");
    }
    // Counts the entries libarchive really delivers, whatever number the directory declared.
    if (++count > limits.maxEntries) {
      return Refused(report, "more than " + std::to_string(limits.maxEntries) + " entries");
    }
    const char* rawName = archive_entry_pathname_utf8(entry);
    if (rawName == nullptr) return Refused(report, "an entry name that is not UTF-8");
    std::vector<std::string> components;
    std::string reason;
    if (!SplitZipEntryName(rawName, limits, components, reason)) return Refused(report, reason);
    const std::string shown = std::string(rawName).substr(0, 200);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return Refused(report, "a link entry: \"" + shown + "\"");
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
      return Refused(report, "an entry that is not a regular file or a folder: \"" + shown + "\"");
    }
    const auto permissions = archive_entry_perm(entry);
    if (permissions & 07000) return Refused(report, "setuid, setgid or sticky bits on \"" + shown + "\"");
    if (archive_entry_is_encrypted(entry)) return Refused(report, "an encrypted entry: \"" + shown + "\"");
    const bool declared = archive_entry_size_is_set(entry) != 0;
    // An unknown size counts as 0 here; the writing pass then limits the entry by its real bytes.
    // A negative size becomes a huge number and fails the next test.
    const std::uint64_t declaredSize = declared ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    // Compares with what is left instead of adding, so a huge size can't overflow: with a budget
    // of 100 and a total of 30, an entry of 80 is refused because it exceeds 70.
    if (declaredSize > budget - std::min(budget, total)) {
      return Refused(report, "more unpacked bytes than allowed (" + std::to_string(budget) + ") at \"" + shown + "\"");
    }
    if (!tree.Add(components, type == AE_IFDIR, reason)) return Refused(report, reason);
    if (root < 0) {
      total += declaredSize;
      if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
        return Refused(report, "unreadable entry: " + ArchiveText(reader.get()));
      }
      continue;
    }

    UniqueFd folder;
    if (type == AE_IFDIR) {
      if (const Error error = OpenFolders(root, components, components.size(), folder)) return error;
      continue;
    }
    // Makes the parent folders even when the archive has no entries for them.
    if (const Error error = OpenFolders(root, components, components.size() - 1, folder)) return error;
    // O_EXCL makes a clash fail instead of overwriting, for instance where the file system treats
    // two names as equal that TreeCheck holds apart.
    UniqueFd file(openat(folder.Get(), components.back().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsValid()) return LastErrno();
    std::uint64_t written = 0;
    for (;;) {
      const la_ssize_t got = archive_read_data(reader.get(), block.data(), block.size());
      if (got == 0) break;
      if (got < 0) return Refused(report, "a broken entry \"" + shown + "\": " + ArchiveText(reader.get()));
      written += static_cast<std::uint64_t>(got);
      total += static_cast<std::uint64_t>(got);
      // Both limits are tested before the block is written, so bytes beyond them never reach the
      // disk.
      if (declared && written > declaredSize) return Refused(report, "an entry longer than it declares: \"" + shown + "\"");
      if (total > budget) return Refused(report, "more unpacked bytes than allowed (" + std::to_string(budget) + ")");
      if (const Error error = WriteAll(file.Get(), block.data(), static_cast<std::size_t>(got))) return error;
    }
    // Of the archive's permissions only the owner's execute bit counts: 0700 becomes 0755 and 0600
    // becomes 0644.
    if (fchmod(file.Get(), (permissions & 0100) ? 0755 : 0644) != 0) return LastErrno();
    report.bytes = total;
  }
  report.entries = count;
  // Adds a fixed allowance per entry to the declared bytes. Only the check pass sets it, as
  // ExtractZipArchive compares it with the free space before writing.
  if (root < 0) report.neededBytes = total + count * kUnpackBlockBytes;
  return {};
}

}  // namespace

namespace {
// Shared by the code that makes the folder name and the code that recognises it, so the two can't
// drift apart.
constexpr const char* kPartialMark = ".partial-";
constexpr std::size_t kPartialSuffix = 6;  // mkdtemp's XXXXXX
}  // namespace

bool IsPartialUnpackName(const std::string& name) {
  // Judges the shape of the name alone. In ".app.partial-Ab12Cd" the mark is at 4, and 4 + 9 + 6
  // gives the full 19 characters. Searching from the end copes with a target name that contains
  // the mark itself.
  const std::size_t mark = name.rfind(kPartialMark);
  return !name.empty() && name[0] == '.' && mark != std::string::npos && mark > 0 &&
         name.size() == mark + std::char_traits<char>::length(kPartialMark) + kPartialSuffix;
}

// Splits at both kinds of slash: "a//./b\c" gives a, b and c. Use the components only after a true
// return, since a refusal can leave some of them behind.
bool SplitZipEntryName(const std::string& name, const ZipLimits& limits, std::vector<std::string>& components,
                       std::string& reason) {
  components.clear();
  const std::string shown = name.substr(0, 200);
  if (name.empty()) {
    reason = "an empty entry name";
    return false;
  }
  if (name.size() > limits.maxNameBytes) {
    reason = "an entry name above " + std::to_string(limits.maxNameBytes) + " bytes";
    return false;
  }
  if (!Utf8::IsValid(name)) {
    reason = "an entry name that is not UTF-8";
    return false;
  }
  for (const char c : name) {
    // Without the cast, bytes of 0x80 and up could be negative where char is signed, and would
    // pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      reason = "a control character in an entry name";
      return false;
    }
  }
  if (name[0] == '/' || name[0] == '\\') {
    reason = "an absolute entry name: \"" + shown + "\"";
    return false;
  }
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    reason = "an entry name with a drive: \"" + shown + "\"";
    return false;
  }
  std::string component;
  // Runs one step past the end, so that the last component is closed by the same code as the
  // others.
  for (std::size_t at = 0; at <= name.size(); ++at) {
    if (at < name.size() && name[at] != '/' && name[at] != '\\') {
      component += name[at];
      continue;
    }
    // Refused outright instead of resolved, even in "a/../b", which would stay inside the folder.
    if (component == "..") {
      reason = "a \"..\" in an entry name: \"" + shown + "\"";
      return false;
    }
    if (component.size() > limits.maxComponentBytes) {
      reason = "a name part above " + std::to_string(limits.maxComponentBytes) + " bytes";
      return false;
    }
    // Drops empty parts and single dots, so "a/" gives just a.
    if (!component.empty() && component != ".") components.push_back(component);
    component.clear();
  }
  // Catches names such as "./". Walk relies on at least one component when it takes the last one
  // as the file name.
  if (components.empty()) {
    reason = "an entry name without a name: \"" + shown + "\"";
    return false;
  }
  if (components.size() > limits.maxDepth) {
    reason = "an entry deeper than " + std::to_string(limits.maxDepth) + " folders";
    return false;
  }
  return true;
}

Error ExtractZipArchive(const std::string& archivePath, const std::string& targetPath, const ZipLimits& limits,
                        ZipReport& report) {
  report = ZipReport{};
  std::string target = targetPath;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the type test below then refuses. A
  // link as the last part of the path is not followed.
  UniqueFd archiveFd(open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!archiveFd.IsValid()) {
    const Error error = LastErrno();
    report.reason = "cannot open the archive: " + ErrnoText(error.errnoValue);
    return error;
  }
  struct stat info {};
  // Asks about the open descriptor, so the file that is checked is the file that is read.
  if (fstat(archiveFd.Get(), &info) != 0) return LastErrno();
  if (!S_ISREG(info.st_mode)) return Refused(report, "the archive is not a regular file");
  const auto archiveSize = static_cast<std::uint64_t>(info.st_size);
  if (archiveSize > limits.maxArchiveBytes) return Refused(report, "the archive is above the size cap");

  // The whole archive is checked before anything is written.
  if (const Error error = CheckCentralDirectory(archiveFd.Get(), archiveSize, limits, report)) return error;
  if (const Error error = Walk(archiveFd.Get(), archiveSize, limits, -1, report)) return error;
  if (report.entries == 0) {
    // Lets the caller tell an empty archive from a broken one, as both return kInvalidData.
    report.empty = true;
    return Refused(report, "the archive holds no entry");
  }

  const auto slash = target.find_last_of('/');
  // "/opt/app" splits into "/opt" and "app", "/app" into "/" and "app", and a bare "app" into "."
  // and "app".
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    report.reason = "no folder name in the target";
    return Error{kInvalidName, EINVAL};
  }
  // The private folder is opened, renamed and removed relative to this descriptor, so these steps
  // keep to one parent folder even if its path changes meanwhile.
  UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.IsValid()) {
    const Error error = LastErrno();
    report.reason = "cannot open the target's folder: " + ErrnoText(error.errnoValue);
    return error;
  }
  // The target's file system must hold what the entries declare before
  // anything is written: an archive that does not fit is refused, not left
  // to fill the file system and fail half-way.
  std::uint64_t available = 0;
  if (const Error error = AvailableBytes(parent, available)) {
    report.reason = "cannot measure the free space of the target's folder: " + ErrorText(error);
    return error;
  }
  if (report.neededBytes > available) {
    report.reason = "not enough free space in \"" + parent + "\": " + std::to_string(report.neededBytes) +
                    " bytes needed, " + std::to_string(available) + " available";
    return Error{kDiskFull, ENOSPC};
  }
  // A private folder beside the target (mode 0700 until it is complete).
  std::string partial = parent + "/." + base.substr(0, 200) + kPartialMark + "XXXXXX";
  // mkdtemp fills in the X characters in place. Lying beside the target puts the folder on the
  // same file system, which a rename needs, and cutting the base to 200 bytes leaves room for the
  // dot, the mark and the suffix.
  if (mkdtemp(partial.data()) == nullptr) {
    const Error error = LastErrno();
    report.reason = "cannot make the unpacking folder: " + ErrnoText(error.errnoValue);
    return error;
  }
  const std::string partialName = partial.substr(partial.find_last_of('/') + 1);
  UniqueFd partialFd(openat(parentFd.Get(), partialName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // From here on errors are collected instead of returned, so that every failure reaches the
  // clean-up below. This walk applies all the checks again while it writes.
  Error error = partialFd.IsValid() ? Walk(archiveFd.Get(), archiveSize, limits, partialFd.Get(), report) : LastErrno();
  if (!error && fchmod(partialFd.Get(), 0755) != 0) error = LastErrno();
  // RENAME_NOREPLACE also spares an empty folder at the target, which a plain rename would
  // replace. If the name is already taken, `error` stays empty: the call succeeds with
  // completedMeanwhile set, and this copy is removed.
  if (!error && renameat2(parentFd.Get(), partialName.c_str(), parentFd.Get(), base.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) {
      // Only a complete unpack is ever renamed into place.
      report.completedMeanwhile = true;
    } else {
      error = LastErrno();
    }
  } else if (!error) {
    return {};
  }
  // Keeps a more exact reason that Walk has already given.
  if (error && report.reason.empty()) report.reason = "cannot write the unpacked tree: " + ErrorText(error);
  partialFd.Reset();
  (void)RemoveTreeAt(parentFd.Get(), partialName);
  // Reports the unpacking error itself; a failed clean-up does not replace it.
  return error;
}

}  // namespace platform
