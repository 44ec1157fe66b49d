// What ends or cripples the daemon, said where its operator looks first.
//
// Run by the service manager, the daemon's standard output and standard
// error go to the system journal (systemctl status, journalctl -u). The
// daemon's console copy of its log lines is off there (the start-up chatter
// belongs in the log file alone); what ends the daemon, or leaves it running
// without serving, is the exception: it is logged at error level and written
// as one line on standard error, beside the log file. In the console mode
// the same line reaches the terminal.
#pragma once

#include <string>

namespace ServiceReport {

// Writes `message` as one line on standard error (line ends inside it
// become blanks), for what was logged already.
void WriteLine(const std::string& message);

// Logs `message` at error level and writes it as one line on standard error.
void Fatal(const std::string& message);

// The daemon runs on but lacks something it needs (it serves no URL): as
// Fatal, and the service's status text carries `summary` from now on, so
// that the service manager does not show it plainly "Running".
void Crippled(const std::string& message, const std::string& summary);

}  // namespace ServiceReport
