// A program that runs as a watched child, for the tests of the protocol.
// It installs the child side with its own arguments and reports on standard
// output: "installed port=<listening port>" (or "not installed", exit 3),
// "main" when its main function runs, and "exit callback" when the exit
// callback runs, which ends the program with exit code 0. Its main function
// waits up to 60 s; the program then uninstalls and ends with exit code 5.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Sysweld/QALSysTS00.m/zyl_sys_watched_process.h"

namespace {

void Say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

int ChildMain(int, char**, ZYLSysChildRecord*, void*) {
  Say("main");
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

void OnExit(int, int, int) {
  Say("exit callback");
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  ZYLSysProcess::Handle handle = nullptr;
  ZYLSysProcess::InstallChild(&handle, argc, argv, 1, ChildMain, nullptr, OnExit, nullptr);
  if (handle == nullptr) {
    Say("not installed");
    return 3;
  }
  Say("installed port=" + std::to_string(ZYLSysChildListenPort(handle)));
  ZYLSysProcess::UninstallChild(&handle);
  return 5;
}
