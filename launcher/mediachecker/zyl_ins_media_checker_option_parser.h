// Turns the checker's argument list into its settings. Only the form of each
// option is judged here (known option, value present, number well formed);
// what the options mean together is the option verifier's matter.
#pragma once

#include <string>
#include <vector>

class ZYLInsMediaChecker;

class ZYLInsMediaCheckerOptionParser {
 public:
  explicit ZYLInsMediaCheckerOptionParser(ZYLInsMediaChecker& checker) : m_checker(checker) {}

  // Reads the list (its first element, the program's name, is skipped).
  void StartParser(const std::vector<std::string>& arguments);
  void ReadOptions(const std::vector<std::string>& arguments);
  // 0: taken without value, 1: taken with its value, 2: help printed,
  // 3: error (the checker's error message says why).
  int IdentifyAndSetOption(const std::string& option, const std::string& value);
  // 0 (go on), 2 (help printed) or 3 (option error) once reading has ended.
  int GetOptionReturnVal() const { return m_state; }

  // "-" followed by at least one character, all of them decimal digits.
  static bool IsANumber(const std::string& iStr);

 private:
  bool HasValue(const std::string& option, const std::string& value);
  int AddVolumesToCheck(const std::string& value);

  ZYLInsMediaChecker& m_checker;
  int m_state = 0;
};
