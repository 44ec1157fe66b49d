// Cutting command lines and option texts into argument vectors, and checking
// a vector against tables of short and long options.
//
// Texts are UTF-8 (the process always runs in UTF-8 mode). The C-shaped
// vectors below are owned by the caller and freed with the matching function;
// the std::vector forms are for code that prefers RAII.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// ---- Option texts -----------------------------------------------------------

// Splits one option text into arguments, in two passes:
//  1. backslashes: a run of n backslashes followed by a double quote gives
//     n/2 backslashes and the quote; any other run is copied unchanged with
//     the character after it. Blanks: a run of spaces and tabs becomes one
//     space, and the character after the run is copied as it is (so a
//     backslash right after a blank is never an escape).
//  2. arguments: outside quotes every space ends an argument. A double quote
//     opens a quoted part that runs to the last double quote before the first
//     blank that follows a later double quote (or to the end of the text); the
//     two outer quotes are dropped, inner quotes and blanks are kept, and the
//     text after the closing quote up to the blank joins the argument. A quote
//     with no later quote is an ordinary character.
// An empty text gives one empty argument; trailing blanks give a last empty
// argument.
std::vector<std::string> ZYLSysSplitOptionText(std::string_view text);

// The same as an owned vector of `*count` texts: 0, or -1 for a null argument.
// Free it with ZYLSysFreeOptionArgs.
int ZYLSysSplitOptionString(const char* text, char*** vector, int* count);

// Frees every text and the vector, and nulls `*vector`.
void ZYLSysFreeOptionArgs(char*** vector, int count);

// ---- Option checking ----------------------------------------------------------

// One short option: its character (0 ends the table) and its occurrence
// counter (a null counter also ends the table).
struct ZYLSysShortOption {
  int option;
  int* counter;
};

// Kinds of long options.
constexpr int ZYLSysLongOptionFlag = 1;       // takes no values
constexpr int ZYLSysLongOptionWithValues = 2;  // takes one or more following values

// One long option: its name (null ends the table), its kind, the slot that
// receives the position of its first value in the vector, and its counter
// (1 for the option itself plus one per value). Entries without a counter are
// ignored.
struct ZYLSysLongOption {
  const char* name;
  int kind;
  char*** firstValue;
  int* counter;
};

// Checks arguments 1 to count-1 of `vector` (argument 0 is the program):
// "--name" is a long option, "-abc" the short options a, b and c, anything
// else (or "-" followed by a digit) is a value of the current long option of
// kind 2. Errors: a value without such an option, an unknown option, an
// option given twice, a kind-2 option followed by another option before any
// value. Counters and value slots are reset first. 0 when every argument was
// accepted; -1 with `*failingIndex` set to the argument's index otherwise.
int ZYLSysParseOptions(int count, char** vector, ZYLSysLongOption* longOptions, ZYLSysShortOption* shortOptions,
                       int* failingIndex);

// ---- Command lines --------------------------------------------------------------

// Splits a command-line text into argv with the Windows C-runtime rules the
// system's command lines are quoted for (platform/command_line.h). The result
// is one block: argc+1 pointers (the last null) followed by the texts; free it
// with ZYLSysFreeCmdLineArgs. On failure *argc is 0 and *argv null.
void ZYLSysGetCmdLineArgs(std::string_view commandLine, int* argc, char*** argv);
// The same for a UTF-16 command line; the texts come out as UTF-8.
void ZYLSysGetCmdLineArgs(std::u16string_view commandLine, int* argc, char*** argv);

// The process's own arguments (as it was started) as such a block; null with
// *argc 0 when they cannot be read.
char** ZYLSysGetProcessCmdLineArgs(int* argc);

// The process's own arguments as texts.
std::vector<std::string> ZYLSysGetCmdLineStrings();

// Frees a block made by ZYLSysGetCmdLineArgs or ZYLSysGetProcessCmdLineArgs.
void ZYLSysFreeCmdLineArgs(char** argv);

// Makes such a block from a list of texts; null when it cannot be allocated.
char** ZYLSysMakeArgBlock(const std::vector<std::string>& arguments);
