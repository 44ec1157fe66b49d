// ZYLInsMediaCheck: the media checker's console program. It runs one check or
// generation on its command line and exits with the run's return value.
#include <string>
#include <vector>

#include "launcher/mediachecker/zyl_ins_media_checker.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  ZYLInsMediaChecker checker;
  checker.Execute(arguments);
  return checker.GetReturnVal();
}
