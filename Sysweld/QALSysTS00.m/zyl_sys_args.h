// The process-wide argument dictionary: the program's command line, parsed
// once into name/value entries, plus run-time arguments any part of the
// system may set, replace or remove later. Names are UTF-8, compared byte by
// byte (case-sensitive); values are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALUnicodeString;

// One argument as the dictionary keeps it.
struct ZYLSysArgEntry {
  std::string name;
  std::optional<std::string> value;
  // 0 without a value, 1 with one ("-maintenance" has 1 and no value text).
  std::int32_t valueCount = 0;
  // 1 for run-time arguments, 0 for command-line ones.
  std::int32_t runtime = 0;
  // ZYLSysArgHash of the name.
  std::uint32_t hash = 0;
};

// djb2 of the name: h = h * 33 + byte from 5381, bytes taken as signed char,
// modulo 2^32.
std::uint32_t ZYLSysArgHash(std::string_view name);

// The entries the command-line table makes of argv[1..argc-1], in order,
// before the first-wins rule is applied:
//  -help -admin -batch /regserver /unregserver: the name, no value;
//  -object -serviceId -objectType -file -Url -Sli -Cas -Ctx, and arguments
//  beginning with -workbench, -env, -direnv: the name (as listed) with the
//  next argument as value, unless they are the last argument;
//  -e: the next argument joined by spaces with the following ones up to one
//  beginning with '-' or '\'; parsing goes on after the first of them;
//  -maintenance as the second and last of two arguments: value count 1
//  without text, and the parse ends;
//  -render=x, -name=value, --name=value: name and value at the first '=';
//  -name, --name: the name without value; anything else: nothing.
std::vector<ZYLSysArgEntry> ZYLSysParseCmdLineEntries(int argc, const char* const* argv);

// Replaces the dictionary's content by the entries of the command line
// (run-time arguments set before are discarded; the first occurrence of a
// name wins). ZYLSysTSInitArgs runs it once per process.
void ZYLSysParseCmdLine(int argc, const char* const* argv);

// Parses the command line into the dictionary the first time it is called in
// the process; later calls do nothing. Always 0.
ZYLSysResult ZYLSysTSInitArgs(int argc, const char* const* argv);

// Sets or replaces a run-time argument; no value (a null pointer or a null
// string) gives an entry without one; values are stored as UTF-8. The
// argument is then mirrored to the hub (after the dictionary's lock is
// released). 0, or E_FAIL when the entry could not be stored.
ZYLSysResult ZYLSysTSAddArg(std::string_view name, const QALUnicodeString* value);
ZYLSysResult ZYLSysTSAddArg(std::string_view name, std::string_view value);

// Removes an argument: 0 when one was removed, E_FAIL when there was none.
ZYLSysResult ZYLSysTSRemoveArg(std::string_view name);

// Looks an argument up: 0 when found (count and flag always written, value
// only when the entry has one), 0x80070002 when the name is absent, E_FAIL
// while no dictionary exists. Null out-pointers are skipped.
ZYLSysResult ZYLSysTSGetArgEx(std::string_view name, int* count, int* runtime, std::string* value);
ZYLSysResult ZYLSysTSGetArg(std::string_view name, int* count, std::string* value);
// The same; the caller's value keeps its content when nothing is found.
ZYLSysResult ZYLSysTSGetArgOrDefault(std::string_view name, int* count, int* runtime, std::string* value);
// The same into the framework's string.
ZYLSysResult ZYLSysTSGetArgEx(std::string_view name, int* count, int* runtime, QALUnicodeString* value);
ZYLSysResult ZYLSysTSGetArg(std::string_view name, int* count, QALUnicodeString* value);
ZYLSysResult ZYLSysTSGetArgOrDefault(std::string_view name, int* count, int* runtime, QALUnicodeString* value);
// Presence tests (a literal null value).
inline ZYLSysResult ZYLSysTSGetArgEx(std::string_view name, int* count, int* runtime, std::nullptr_t) {
  return ZYLSysTSGetArgEx(name, count, runtime, static_cast<std::string*>(nullptr));
}
inline ZYLSysResult ZYLSysTSGetArg(std::string_view name, int* count, std::nullptr_t) {
  return ZYLSysTSGetArg(name, count, static_cast<std::string*>(nullptr));
}

// ---- Mirroring run-time arguments into the hub ------------------------------

// Receives the hub target of one mirrored argument,
// "/VqHub/ZYLSysTSAddArg?ArgName=<name>[&ArgValue=<value>]" with name and
// value percent-encoded. It decides itself whether the hub is on, sends the
// request and ignores its answer. It is called on the adding thread without
// any dictionary lock held, so it may read or set arguments itself.
using ZYLSysArgMirror = void (*)(const std::string& target);

// Installs the mirror (null: arguments are not mirrored, the default).
void ZYLSysTSSetArgMirror(ZYLSysArgMirror mirror);

// The hub target for one argument (see ZYLSysArgMirror); an empty value is
// left out like a missing one.
std::string ZYLSysTSArgMirrorTarget(std::string_view name, const std::string* value);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (RFC 3986 unreserved).
std::string ZYLSysArgPercentEncode(std::string_view text);

// ---- Secrets ------------------------------------------------------------------

// True for arguments whose values are secrets and never traced or shown:
// "Password", "User", "Cas", "SecurityToken" and every name holding "Ticket",
// in any case.
bool ZYLSysArgIsSecret(std::string_view name);

// The value as a trace may show it: "***" for a secret argument, else the
// value itself.
std::string ZYLSysArgValueForTrace(std::string_view name, std::string_view value);

// A command line's arguments as a trace may show them: an option named as a
// secret ("-Password=x", "--cas=x") shows "***" for its value, or, without
// "=", the argument after it is shown as "***".
std::vector<std::string> ZYLSysArgsMaskedForTrace(const std::vector<std::string>& arguments);
