/*
 * Turns the two exceptions of std::stoi into a false result with a fixed text, leaving `value`
 * untouched on failure.
 */
#include "launcher/mediachecker/decimal_text.h"

#include <stdexcept>

bool DecimalTextToInt(const std::string& text, int& value, std::string& errorText) {
  try {
    value = std::stoi(text);
    return true;
  } catch (const std::out_of_range&) {
    errorText = "stoi argument out of range";
  } catch (const std::invalid_argument&) {
    errorText = "invalid stoi argument";
  }
  return false;
}
