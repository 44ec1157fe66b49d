// Feeds arbitrary bytes, as a file, to the reader of a program's code that
// root runs on every program a page names (platform/program_code.h). Whatever
// the headers claim, the reader must return, read within its bounds, and
// when it calls a program complete every executable segment lies in the
// file, so the program's code equals itself.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/file_system.h"
#include "platform/program_code.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The file each input is written to, removed when the fuzzer exits.
struct InputFile {
  std::string path = "/tmp/program_code_fuzz." + std::to_string(::getpid());
  ~InputFile() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile input;
  const std::string& path = input.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  platform::RegularFile file, again;
  if (platform::RegularFile::OpenForReading(path, file) || platform::RegularFile::OpenForReading(path, again)) {
    return 0;
  }
  platform::ProgramCode code;
  if (!platform::ReadProgramCode(file, code)) return 0;
  Check(platform::IsElfImage(std::string(reinterpret_cast<const char*>(data), size)));
  if (code.complete) {
    for (const auto& segment : code.segments) Check(segment.offset <= size && segment.size <= size - segment.offset);
    if (!code.segments.empty()) Check(platform::SameCode(file, code, again, code));
  }
  return 0;
}
