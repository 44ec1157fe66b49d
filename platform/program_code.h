// The code of an ELF program: what the loader maps to run it.
//
// Two files are the same program when the loader runs the same code from
// them, whatever else differs: the ELF header's unused bytes, the section
// tables, bytes after the mapped parts, a run path rewritten by patchelf (it
// adds a segment and moves the tables, leaving the code where it was). The
// code is the file's bytes of each loadable segment that may be executed
// (PT_LOAD with PF_X), in the order of the program headers; a program also
// names its build with the GNU build-id note, which every build of a
// distribution's package carries and no other build shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace platform {

struct ProgramCode {
  struct Segment {
    std::uint64_t offset = 0;  // in the file
    std::uint64_t size = 0;    // bytes the file holds for it (p_filesz)
  };
  // The executable loadable segments, in program header order.
  std::vector<Segment> segments;
  // The descriptor of the NT_GNU_BUILD_ID note ("GNU" owner); empty when the
  // program has none.
  std::string buildId;
  // Whether the file holds every byte of every loadable segment: a cut copy
  // of a program is not that program.
  bool complete = false;
};

// Whether `head`, a file's first bytes, begins with the ELF magic number.
bool IsElfImage(std::string_view head);

// Reads the ELF header, program headers and notes of the program open as
// `file` (32 or 64 bits, either byte order). False when the file is no ELF
// program or its headers lie outside it; reads at most 64 KiB of program
// headers and 64 KiB of notes, whatever the headers claim.
bool ReadProgramCode(RegularFile& file, ProgramCode& code);

// Whether the executable segments of `a` and `b` hold the same bytes: the
// same number of segments, of the same sizes, with equal content (compared
// block by block, stopping at the first difference). A read error or a file
// shorter than its headers say is no match.
bool SameCode(RegularFile& a, const ProgramCode& codeA, RegularFile& b, const ProgramCode& codeB);

}  // namespace platform
