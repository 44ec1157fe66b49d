// The media checker's console: every text the checker shows goes through
// TracePrint, which a process-wide quiet switch silences.
#pragma once

#include <string>

class ZYLInsMsg {
 public:
  ZYLInsMsg() = delete;

  // Prints the short help (false) or the extended help (true).
  static void PrintHelp(bool extended);
  // The help texts as PrintHelp prints them (without TracePrint's line end).
  static std::string HelpText(bool extended);

  // The switch is process-wide and stays as last set.
  static void SetQuiet(bool quiet);
  static bool IsQuiet();

  // Writes a non-empty text and a line end to standard output, unless quiet.
  static void TracePrint(const std::string& text);
};
