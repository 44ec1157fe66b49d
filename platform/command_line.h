// Splitting a command line into the argument list of a program.
//
// The launcher builds command lines as single texts (a quoted program path
// followed by quoted arguments). Programs are started with execve, never
// through a shell, so the text is split here with the rules the Windows C
// runtime applies when it builds argv; those are the rules the launcher's
// quoting is written for.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Splits `commandLine` into argv.
//
// The first item, the program, follows the runtime's program-name rule: a
// double quote toggles quoting and is dropped, backslashes are plain
// characters, and the item ends at a blank (space or tab) outside quotes.
//
// Every further item follows the argument rules:
//  - items are separated by runs of blanks outside quotes;
//  - 2n backslashes followed by a double quote give n backslashes, and the
//    quote toggles quoting;
//  - 2n+1 backslashes followed by a double quote give n backslashes and a
//    literal quote;
//  - backslashes not followed by a double quote are literal;
//  - inside quotes, two double quotes give one literal quote and quoting
//    goes on;
//  - "" gives an empty item.
//
// Blanks before the program are skipped; a text that is empty or all blanks
// gives an empty list.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace platform
