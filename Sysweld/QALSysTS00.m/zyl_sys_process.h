// Starting another program: the program is found in PATH, one command line
// is built with the quoting the flags ask for (it is what the "SysProc"
// tracer shows), and the program is started with the tokens themselves as
// its arguments (the command line is never split again, so no quoting mode
// can change or add arguments), never through a shell. The caller can wait
// for the program and get its exit status.
//
// Linux form:
//  - a bare name is looked up in the folders of PATH (":"-separated; empty
//    and relative entries skipped), never in the current folder, and without ".exe" or
//    ".bat" probing; a name holding "/" is used as it is; a file is found
//    when it is a regular file this process may execute;
//  - the program inherits this process's standard input, output and error
//    (muted output sends output and error to /dev/null); "hidden" has no
//    meaning without windows and is only logged;
//  - the custom environment is laid over this process's own environment: an
//    entry replaces the variable of exactly its name and no other;
//  - both spawn methods start the program the same way: in the shell-execute
//    form the command line holds only the parameters and the program path
//    is put before them;
//  - an exit by a signal gives 128 + the signal number, as a shell reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class ProcessHandle;
}

constexpr std::uint32_t QALLibMuteBoth = 0x1;
constexpr std::uint32_t QALLibWaitProcess = 0x2;
constexpr std::uint32_t QALLibConsoleProcess = 0x4;
constexpr std::uint32_t QALLibProcessArgEscapeNone = 0x8;
constexpr std::uint32_t QALLibProcessArgEscape = 0x10;
constexpr std::uint32_t QALStartProcessFirstArgIsProgName = 0x100;
constexpr std::uint32_t QALStartProcessArgQuoteLegacy = 0x200;
constexpr std::uint32_t QALLibProcessMuteOutput = 0x400;
constexpr std::uint32_t QALLibProcessMuteUI = 0x800;
constexpr std::uint32_t QALStartProcessUseShellExecute = 0x1000;

// The exit status given for a program that cannot be found.
constexpr int kQALStartProcessNotFound = -99;

// Command lines longer than this (in UTF-16 units, without the terminator)
// are refused.
constexpr std::size_t kQALStartProcessMaxCommandLine = 32767;

// Starts `program` with `arguments`. `processId` and `exitStatus` (both
// optional) are set to 0 first, then to the program's id once started and
// to its exit status after the wait (QALLibWaitProcess). `customEnvironment`
// (optional) holds "NAME=value" entries, ended by an empty entry or the end
// of the list. 0 on success, -1 on failure; a program that cannot be found
// gives exit status -99. `handle` (optional) receives the started program's
// handle when the start does not wait for it, so that the caller can watch,
// wait for and stop that very process (never a later one with its id).
int QALStartProcessEx(std::string_view program, const std::vector<std::string>& arguments, std::uint32_t flags,
                      std::uint32_t* processId, int* exitStatus,
                      const std::vector<std::string>* customEnvironment = nullptr,
                      platform::ProcessHandle* handle = nullptr);

// Finds `program`: 0 with the file found in `found`; -1 when PATH is empty
// (`found` is the program as given); -2 when not found.
int QALWhence(std::string& found, std::string_view program);
// The same against the search path given (the value of PATH).
int QALWhenceInPath(std::string& found, std::string_view program, std::string_view searchPath);

// The pieces the start builds, for its trace lines and for tests.
//
// One argument quoted the way Windows programs split their command line:
// unchanged when non-empty and free of blank, tab, newline, vertical tab and
// double quote; otherwise in double quotes, with backslashes doubled where
// they precede a quote or the closing quote.
std::string QALStartProcessQuoteArgument(std::string_view argument);
// The command line of tokens joined by single blanks, each copied as it is
// (QALLibProcessArgEscapeNone), by the legacy rule (QALStartProcessArgQuoteLegacy:
// as it is, or in double quotes when QALLibMuteBoth is set), or quoted
// when needed.
std::string QALStartProcessCommandLine(const std::vector<std::string>& tokens, std::uint32_t flags);
// The names of the set flags joined by " | ", "None" when none is set.
std::string QALStartProcessFlagNames(std::uint32_t flags);
// The arguments as a trace shows them: the values of secret options
// ("-Password=x", "-Cas x", any ticket) replaced by "***".
std::vector<std::string> QALStartProcessMaskedArguments(const std::vector<std::string>& arguments);
// The environment the program gets: the custom entries first, then every
// variable of `base` whose name no custom entry has.
std::vector<std::string> QALStartProcessEnvironment(const std::vector<std::string>& custom,
                                                    const std::vector<std::string>& base);
// The "SysProc" lines of every start (secrets masked) go to the "SysProc"
// tracer when the trace configuration lists it, and to this sink when one is
// set (tests).
void QALStartProcessSetTraceSink(std::function<void(const std::string&)> sink);
