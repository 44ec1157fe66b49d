// zyl_sys_trace_report: a test program that traces as its arguments ask, so
// that tests can run the trace facility under a configuration of their choice
// (the configuration is read once per process, from the environment) and read
// what reached the console and the trace files.
//
// The first argument names the report file; then, in order (any other
// argument is left alone: it still appears in the trace header's command
// line):
//   create:NAME          ZYLSysTrace::CreateTracer on the slot of NAME
//   print:NAME:TEXT      Print("%s", TEXT) through the slot of NAME
//   warn:NAME:TEXT       PrintWarning
//   error:NAME:TEXT      ReportError("source.cpp", 42, ...)
//   long:NAME:N          Print of a message of N characters "x"
//   repeat:NAME:N:TEXT   N lines "TEXT <i>"
//   release:NAME         ZYLSysTrace::ReleaseTracer
//   folder:              ZYLSysTrace::GetTraceDirectory
// It writes to the report file one line per command: "create NAME 1" (a
// tracer was stored) or "0", "print NAME <result>", "folder <result> <path>".
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) return 3;
  std::map<std::string, ZYLSysTracer*> slots;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::size_t colon = argument.find(':');
    if (colon == std::string::npos) continue;
    const std::string command = argument.substr(0, colon);
    std::string rest = argument.substr(colon + 1);
    const std::size_t second = rest.find(':');
    const std::string name = rest.substr(0, second);
    const std::string text = second == std::string::npos ? std::string() : rest.substr(second + 1);
    ZYLSysTracer*& slot = slots[name];
    int result = 0;
    if (command == "create") {
      ZYLSysTrace::CreateTracer(&slot, name.c_str());
      result = slot != nullptr ? 1 : 0;
    } else if (command == "print") {
      result = slot != nullptr ? slot->Print("%s", text.c_str()) : -2;
    } else if (command == "warn") {
      result = slot != nullptr ? slot->PrintWarning("%s", text.c_str()) : -2;
    } else if (command == "error") {
      result = slot != nullptr ? slot->ReportError("source.cpp", 42, "%s", text.c_str()) : -2;
    } else if (command == "long") {
      const std::string message(static_cast<std::size_t>(std::atoi(text.c_str())), 'x');
      result = slot != nullptr ? slot->Print("%s", message.c_str()) : -2;
    } else if (command == "repeat") {
      const std::size_t third = text.find(':');
      const int count = std::atoi(text.substr(0, third).c_str());
      const std::string line = third == std::string::npos ? std::string() : text.substr(third + 1);
      for (int n = 0; n < count && result == 0; ++n) {
        result = slot != nullptr ? slot->Print("%s %d", line.c_str(), n) : -2;
      }
    } else if (command == "release") {
      ZYLSysTrace::ReleaseTracer(&slot);
      result = slot == nullptr ? 1 : 0;
    } else if (command == "folder") {
      char folder[4096];
      result = ZYLSysTrace::GetTraceDirectory(folder, sizeof folder);
      std::fprintf(report, "folder %d %s\n", result, result == 0 ? folder : "");
      continue;
    } else {
      continue;
    }
    std::fprintf(report, "%s %s %d\n", command.c_str(), name.c_str(), result);
  }
  for (auto& entry : slots) ZYLSysTrace::ReleaseTracer(&entry.second);
  return std::fclose(report) == 0 ? 0 : 4;
}
