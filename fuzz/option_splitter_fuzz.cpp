// Feeds arbitrary text to the option splitter and then through the tools that
// consume its vectors: the option checker, the command-line table and the
// tokenizer. Every one must finish; the splitter's C vector must match its
// std::vector form; no piece is longer than the text; and a text without
// quotes, backslashes or tabs must split exactly like a plain split at runs
// of spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args_tokenizer.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_command_line.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> PlainSplit(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == ' ') {
      while (k + 1 < text.size() && text[k + 1] == ' ') ++k;
      pieces.emplace_back();
    } else {
      pieces.back() += text[k];
    }
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> pieces = ZYLSysSplitOptionText(text);
  Check(!pieces.empty());
  std::size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  Check(total <= text.size());
  if (text.find_first_of("\"\\\t") == std::string::npos) Check(pieces == PlainSplit(text));

  // The C form stops at the first NUL, like every C caller.
  const std::string cText = text.c_str();
  char** vector = nullptr;
  int count = 0;
  Check(ZYLSysSplitOptionString(cText.c_str(), &vector, &count) == 0);
  Check(std::vector<std::string>(vector, vector + count) == ZYLSysSplitOptionText(cText));

  int flag = 0;
  int valued = 0;
  int shortA = 0;
  char** firstValue = nullptr;
  ZYLSysLongOption longOptions[] = {{"file", ZYLSysLongOptionWithValues, &firstValue, &valued},
                                    {"flag", ZYLSysLongOptionFlag, nullptr, &flag},
                                    {nullptr, 0, nullptr, nullptr}};
  ZYLSysShortOption shortOptions[] = {{'a', &shortA}, {0, nullptr}};
  int failing = -1;
  const int checked = ZYLSysParseOptions(count, vector, longOptions, shortOptions, &failing);
  Check(checked == 0 ? failing == 0 : (checked == -1 && failing >= 1 && failing < count));
  if (firstValue != nullptr) Check(firstValue > vector && firstValue < vector + count);

  std::vector<const char*> argv(vector, vector + count);
  for (const ZYLSysArgEntry& entry : ZYLSysParseCmdLineEntries(count, argv.data())) {
    Check(entry.valueCount == 0 || entry.valueCount == 1);
  }
  ZYLSysFreeOptionArgs(&vector, count);

  // Tokens of the text at its own first two bytes; the text is used up in
  // at most one call per unit plus the last.
  const std::string separators = cText.substr(0, 2);
  ZYLSysTokenizer tokenizer(QALUnicodeString::FromUTF8(text), size % 2 == 0);
  bool found = true;
  std::size_t calls = 0;
  while (found) {
    tokenizer.NextToken(separators.c_str(), &found);
    Check(++calls <= text.size() + 2);
  }
  return 0;
}
