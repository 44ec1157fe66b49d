/*
 * Extracts the executable parts and the build-id of an ELF file and compares the executable parts
 * of two files. ReadProgramCode checks the fixed header, loads the program header table and walks
 * it once, noting offsets and sizes in a ProgramCode; the code bytes stay in the file. SameCode
 * reads them later through the still open files, so each ProgramCode must be passed with the file
 * it was read from.
 */
#include "platform/program_code.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

constexpr std::uint32_t kLoadSegment = 1;  // PT_LOAD
constexpr std::uint32_t kNoteSegment = 4;  // PT_NOTE
constexpr std::uint32_t kExecutable = 1;   // PF_X
constexpr std::uint32_t kBuildIdNote = 3;  // NT_GNU_BUILD_ID
// Bounds of what is read of headers that a file may claim to be of any size.
constexpr std::size_t kMaxHeaderTable = 64 * 1024;
// One budget for all the note segments of a file together.
constexpr std::size_t kMaxNotes = 64 * 1024;
constexpr std::size_t kCompareBlock = 1 << 16;

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool ReadExactly(RegularFile& file, std::uint64_t offset, char* buffer, std::size_t size) {
  for (std::size_t have = 0; have < size;) {
    std::size_t got = 0;
    // A read may deliver less than asked, so the loop goes on from where it stopped. Zero bytes
    // without an error means the end of the file; without that test the loop would never finish.
    if (file.ReadAt(offset + have, buffer + have, size - have, got) || got == 0) return false;
    have += got;
  }
  return true;
}

// Integers of the file's byte order.
class Fields {
 public:
  Fields(std::string_view bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}
  // Folds bytes in from the most significant down: 34 12 in a little-endian file is taken as 12,
  // then 34, giving 0x1234. The caller keeps offset + width within the view.
  std::uint64_t At(std::size_t offset, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(bytes_[offset + (bigEndian_ ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  std::string_view bytes_;
  bool bigEndian_;
};

// The build-id among the notes `notes` (each: name size, descriptor size,
// type, then name and descriptor, each padded to `align`).
std::string BuildIdOf(std::string_view notes, bool bigEndian, std::uint64_t align) {
  const auto padded = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
  // The three 4-byte fields of a note take 12 bytes. Padding can carry `at` past the end, where
  // the subtraction would wrap, so that is tested first.
  for (std::uint64_t at = 0; at <= notes.size() && notes.size() - at >= 12;) {
    const Fields note(notes.substr(at), bigEndian);
    const std::uint64_t nameSize = note.At(0, 4), descSize = note.At(4, 4), type = note.At(8, 4);
    const std::uint64_t descAt = at + 12 + padded(nameSize);
    if (descAt > notes.size() || descSize > notes.size() - descAt) break;
    if (type == kBuildIdNote && nameSize == 4 && notes.substr(at + 12, 4) == std::string_view("GNU\0", 4)) {
      return std::string(notes.substr(descAt, descSize));
    }
    at = descAt + padded(descSize);
  }
  return "";
}

}  // namespace

bool IsElfImage(std::string_view head) { return head.substr(0, 4) == std::string_view("\x7f" "ELF", 4); }

bool ReadProgramCode(RegularFile& file, ProgramCode& code) {
  code = ProgramCode{};
  const std::uint64_t fileSize = file.Info().size;
  char header[64] = {};
  // 52 bytes are a whole 32-bit ELF header; the unread rest of the buffer stays zero.
  if (fileSize < 52 || !ReadExactly(file, 0, header, std::min<std::uint64_t>(fileSize, sizeof header))) return false;
  const std::string_view ident(header, sizeof header);
  if (!IsElfImage(ident)) return false;
  const bool wide = ident[4] == 2;  // ELFCLASS64
  if ((ident[4] != 1 && !wide) || (ident[5] != 1 && ident[5] != 2) || (wide && fileSize < 64)) return false;
  const Fields elf(ident, ident[5] == 2);
  const std::uint64_t tableAt = wide ? elf.At(32, 8) : elf.At(28, 4);
  const std::uint64_t entrySize = wide ? elf.At(54, 2) : elf.At(42, 2);
  const std::uint64_t entries = wide ? elf.At(56, 2) : elf.At(44, 2);
  // Both factors are 16-bit fields, so their product cannot overflow here. Entries may be longer
  // than the 56 or 32 bytes needed, since the walk steps by the file's own entrySize.
  if (entrySize < (wide ? 56u : 32u) || entries == 0 || entries * entrySize > kMaxHeaderTable ||
      tableAt > fileSize || entries * entrySize > fileSize - tableAt) {
    return false;
  }
  std::string table(static_cast<std::size_t>(entries * entrySize), '\0');
  if (!ReadExactly(file, tableAt, table.data(), table.size())) return false;
  code.complete = true;
  std::size_t notesRead = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const Fields entry(std::string_view(table).substr(i * entrySize, entrySize), ident[5] == 2);
    const std::uint64_t type = entry.At(0, 4);
    const std::uint64_t flags = wide ? entry.At(4, 4) : entry.At(24, 4);
    const std::uint64_t offset = wide ? entry.At(8, 8) : entry.At(4, 4);
    const std::uint64_t size = wide ? entry.At(32, 8) : entry.At(16, 4);
    const std::uint64_t align = wide ? entry.At(48, 8) : entry.At(28, 4);
    // Written without adding offset and size, whose sum could wrap. In a file of 1000 bytes,
    // offset 900 with size 100 fits and size 101 does not.
    const bool inFile = offset <= fileSize && size <= fileSize - offset;
    if (type == kLoadSegment) {
      // One loadable segment outside the file, executable or not, clears this for good; an
      // executable one is still listed below.
      code.complete = code.complete && inFile;
      if ((flags & kExecutable) != 0) code.segments.push_back(ProgramCode::Segment{offset, size});
    } else if (type == kNoteSegment && code.buildId.empty() && inFile && size <= kMaxNotes - notesRead) {
      notesRead += static_cast<std::size_t>(size);
      std::string notes(static_cast<std::size_t>(size), '\0');
      if (ReadExactly(file, offset, notes.data(), notes.size())) {
        code.buildId = BuildIdOf(notes, ident[5] == 2, align == 8 ? 8 : 4);
      }
    }
  }
  return true;
}

bool SameCode(RegularFile& a, const ProgramCode& codeA, RegularFile& b, const ProgramCode& codeB) {
  // Two files without executable segments do not match: there is no code to call the same.
  if (codeA.segments.size() != codeB.segments.size() || codeA.segments.empty()) return false;
  for (std::size_t i = 0; i < codeA.segments.size(); ++i) {
    if (codeA.segments[i].size != codeB.segments[i].size) return false;
  }
  std::vector<char> mine(kCompareBlock), theirs(kCompareBlock);
  for (std::size_t i = 0; i < codeA.segments.size(); ++i) {
    const ProgramCode::Segment& one = codeA.segments[i];
    const ProgramCode::Segment& other = codeB.segments[i];
    for (std::uint64_t done = 0; done < one.size;) {
      // A segment of 70000 bytes is compared as 65536 and then 4464.
      const auto block = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareBlock, one.size - done));
      if (!ReadExactly(a, one.offset + done, mine.data(), block) ||
          !ReadExactly(b, other.offset + done, theirs.data(), block) ||
          std::memcmp(mine.data(), theirs.data(), block) != 0) {
        return false;
      }
      done += block;
    }
  }
  return true;
}

}  // namespace platform
