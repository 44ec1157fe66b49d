/*
 * Splits option and command-line text into arguments, and checks an argument vector against tables
 * of long and short options. Option text goes through two passes, one folding backslashes and
 * blanks and one cutting at spaces and quotes, and ends up as separately allocated strings.
 * Command lines are split by the platform layer and packed into one malloc block. The two results
 * have different release functions, which must not be mixed. The parser copies nothing: it counts
 * in the caller's tables and leaves pointers into the caller's vector there.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_command_line.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "platform/command_line.h"
#include "platform/module.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// First pass: backslash runs before a quote are halved, other backslash runs
// are kept with the character after them, blank runs become one space and
// the character after a blank run is taken as it is.
std::string FoldBackslashesAndBlanks(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      std::size_t run = 0;
      while (i < text.size() && text[i] == '\\') {
        ++run;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        // Two backslashes and a quote leave one backslash and the quote; an odd run rounds down,
        // so three also leave one.
        folded.append(run / 2, '\\');
        folded += '"';
        ++i;
      } else {
        folded.append(run, '\\');
        if (i < text.size()) {
          folded += text[i];
          ++i;
        }
      }
    } else if (IsBlank(c)) {
      while (i < text.size() && IsBlank(text[i])) {
        ++i;
      }
      folded += ' ';
      // The character after the blanks skips the backslash rule, so a backslash standing there is
      // copied and does not count towards a run before a quote.
      if (i < text.size()) {
        folded += text[i];
        ++i;
      }
    } else {
      folded += c;
      ++i;
    }
  }
  return folded;
}

}  // namespace

// The list starts with one empty argument and every space opens another, so empty text gives one
// empty argument, and a leading or trailing blank gives an empty one at that end.
std::vector<std::string> ZYLSysSplitOptionText(std::string_view text) {
  const std::string folded = FoldBackslashesAndBlanks(text);
  std::vector<std::string> arguments(1);
  std::size_t i = 0;
  const std::size_t size = folded.size();
  while (i < size) {
    const char c = folded[i];
    if (c == ' ') {
      arguments.emplace_back();
      ++i;
      continue;
    }
    if (c == '"') {
      // The quoted part closes at the last quote before the first blank that
      // follows a later quote; without such a blank, at the last quote.
      std::size_t lastQuote = std::string::npos;
      // In "a"b"c d the blank fixes the last quote as the one before c. The text up to it is taken
      // with its inner quote, then the c, giving a"bc, and d starts the next argument. A blank
      // before any later quote is part of the quoted text. With no later quote at all, the opening
      // quote is an ordinary character.
      std::size_t end = size;
      for (std::size_t k = i + 1; k < size; ++k) {
        if (folded[k] == '"') {
          lastQuote = k;
        } else if (IsBlank(folded[k]) && lastQuote != std::string::npos) {
          end = k;
          break;
        }
      }
      if (lastQuote != std::string::npos) {
        arguments.back().append(folded, i + 1, lastQuote - i - 1);
        arguments.back().append(folded, lastQuote + 1, end - lastQuote - 1);
        i = end;
        continue;
      }
    }
    arguments.back() += c;
    ++i;
  }
  return arguments;
}

// Answers 0 or -1, and writes the two outputs only on success. The array has no null entry at its
// end, so the count is needed both to walk it and to free it.
int ZYLSysSplitOptionString(const char* text, char*** vector, int* count) {
  if (text == nullptr || vector == nullptr || count == nullptr) {
    return -1;
  }
  const std::vector<std::string> arguments = ZYLSysSplitOptionText(text);
  char** owned = new (std::nothrow) char*[arguments.size()]();
  if (owned == nullptr) {
    return -1;
  }
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    owned[k] = new (std::nothrow) char[arguments[k].size() + 1];
    if (owned[k] == nullptr) {
      // Only the k strings already made are released; the array itself goes with them.
      ZYLSysFreeOptionArgs(&owned, static_cast<int>(k));
      return -1;
    }
    std::memcpy(owned[k], arguments[k].c_str(), arguments[k].size() + 1);
  }
  *vector = owned;
  *count = static_cast<int>(arguments.size());
  return 0;
}

// The count must be the one the split gave. Clearing the caller's pointer makes a second call do
// nothing.
void ZYLSysFreeOptionArgs(char*** vector, int count) {
  if (vector == nullptr || *vector == nullptr) {
    return;
  }
  for (int k = 0; k < count; ++k) {
    delete[] (*vector)[k];
  }
  delete[] *vector;
  *vector = nullptr;
}

namespace {

// The parser refuses an option whose counter passes 1, so counts left from an earlier parse would
// make it refuse valid input. A short entry without a counter ends its table, while a long entry
// without one is merely skipped.
void ResetOptionCounters(ZYLSysLongOption* longOptions, ZYLSysShortOption* shortOptions) {
  for (ZYLSysShortOption* s = shortOptions; s != nullptr && s->option != 0 && s->counter != nullptr; ++s) {
    *s->counter = 0;
  }
  for (ZYLSysLongOption* l = longOptions; l != nullptr && l->name != nullptr; ++l) {
    if (l->counter == nullptr) {
      continue;
    }
    *l->counter = 0;
    if (l->firstValue != nullptr) {
      *l->firstValue = nullptr;
    }
  }
}

ZYLSysLongOption* FindLongOption(ZYLSysLongOption* longOptions, const char* name) {
  for (ZYLSysLongOption* l = longOptions; l != nullptr && l->name != nullptr; ++l) {
    if (l->counter != nullptr && std::strcmp(l->name, name) == 0) {
      return l;
    }
  }
  return nullptr;
}

ZYLSysShortOption* FindShortOption(ZYLSysShortOption* shortOptions, unsigned char option) {
  for (ZYLSysShortOption* s = shortOptions; s != nullptr && s->option != 0 && s->counter != nullptr; ++s) {
    if (s->option == option) {
      return s;
    }
  }
  return nullptr;
}

// A dash followed by a digit is a value, so -5 can be given to an option and a short option group
// cannot begin with a digit. An empty argument is a value too; a lone dash is not.
bool IsValueArgument(const char* argument) {
  return argument[0] != '-' || (argument[1] >= '0' && argument[1] <= '9');
}

// Handles one option argument; false when it is refused.
bool AcceptOption(const char* argument, ZYLSysLongOption* longOptions, ZYLSysShortOption* shortOptions,
                  ZYLSysLongOption*& current) {
  if (argument[1] == '-') {
    ZYLSysLongOption* option = FindLongOption(longOptions, argument + 2);
    // The counter goes up before the test, so a repeated option is refused with its counter at 2.
    if (option == nullptr || ++*option->counter > 1) {
      return false;
    }
    current = option->kind == ZYLSysLongOptionWithValues ? option : nullptr;
    return true;
  }
  // Every letter is an option of its own: -vq counts v and q, and -vv is refused. The current long
  // option is left alone, so in --in a -v b both a and b belong to --in.
  for (const char* c = argument + 1; *c != '\0'; ++c) {
    ZYLSysShortOption* option = FindShortOption(shortOptions, static_cast<unsigned char>(*c));
    if (option == nullptr || ++*option->counter > 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Element 0 is skipped as the program name's place. An option with values counts itself and each
// value, so --in a b leaves 3. Parsing stops at the first refused argument, with the counts made
// so far left in the tables.
int ZYLSysParseOptions(int count, char** vector, ZYLSysLongOption* longOptions, ZYLSysShortOption* shortOptions,
                       int* failingIndex) {
  ResetOptionCounters(longOptions, shortOptions);
  if (failingIndex != nullptr) {
    *failingIndex = 0;
  }
  ZYLSysLongOption* current = nullptr;
  for (int index = 1; index < count; ++index) {
    const char* argument = vector[index];
    bool accepted = argument != nullptr;
    if (accepted && IsValueArgument(argument)) {
      // A value needs an open long option that takes values; one that takes none closes the
      // previous one, so a value after it is refused.
      accepted = current != nullptr;
      if (accepted) {
        if (current->firstValue != nullptr && *current->firstValue == nullptr) {
          *current->firstValue = &vector[index];
        }
        ++*current->counter;
      }
    } else if (accepted) {
      // A kind-2 option must have had a value before the next option.
      accepted = !(current != nullptr && *current->counter == 1) &&
                 AcceptOption(argument, longOptions, shortOptions, current);
    }
    if (!accepted) {
      if (failingIndex != nullptr) {
        *failingIndex = index;
      }
      return -1;
    }
  }
  return 0;
}

// One block holds the pointers, a closing null and then the text, so a single free releases
// everything. With 8-byte pointers, "ab" and "c" take 24 + 3 + 2 = 29 bytes. The strings must not
// be freed one by one.
char** ZYLSysMakeArgBlock(const std::vector<std::string>& arguments) {
  std::size_t bytes = (arguments.size() + 1) * sizeof(char*);
  for (const std::string& argument : arguments) {
    bytes += argument.size() + 1;
  }
  auto* block = static_cast<char**>(std::malloc(bytes));
  if (block == nullptr) {
    return nullptr;
  }
  char* text = reinterpret_cast<char*>(block + arguments.size() + 1);
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    block[k] = text;
    std::memcpy(text, arguments[k].c_str(), arguments[k].size() + 1);
    text += arguments[k].size() + 1;
  }
  block[arguments.size()] = nullptr;
  return block;
}

void ZYLSysFreeCmdLineArgs(char** argv) { std::free(argv); }

namespace {

// When the allocation fails the count is 0, so it never promises entries that a null block lacks.
char** BlockOrNothing(const std::vector<std::string>& arguments, int* argc) {
  char** block = ZYLSysMakeArgBlock(arguments);
  if (argc != nullptr) {
    *argc = block == nullptr ? 0 : static_cast<int>(arguments.size());
  }
  return block;
}

}  // namespace

void ZYLSysGetCmdLineArgs(std::string_view commandLine, int* argc, char*** argv) {
  char** block = BlockOrNothing(platform::SplitCommandLine(std::string(commandLine)), argc);
  if (argv != nullptr) {
    *argv = block;
  } else {
    // Without an argv to receive it the block has no owner, so it is freed here and the caller
    // gets the count alone.
    ZYLSysFreeCmdLineArgs(block);
  }
}

void ZYLSysGetCmdLineArgs(std::u16string_view commandLine, int* argc, char*** argv) {
  ZYLSysGetCmdLineArgs(QALUnicodeString::FromUTF16(commandLine).ToStdString(), argc, argv);
}

// With no arguments the answer is null, not a block holding just the closing null. Any block
// returned belongs to the caller, who releases it with ZYLSysFreeCmdLineArgs.
char** ZYLSysGetProcessCmdLineArgs(int* argc) {
  const std::vector<std::string> arguments = platform::ProgramArguments();
  if (arguments.empty()) {
    if (argc != nullptr) {
      *argc = 0;
    }
    return nullptr;
  }
  return BlockOrNothing(arguments, argc);
}

std::vector<std::string> ZYLSysGetCmdLineStrings() { return platform::ProgramArguments(); }
