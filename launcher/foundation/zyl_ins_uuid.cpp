/*
 * Draws 128 random bits as eight 16-bit values, overwrites the six bits that mark a random UUID,
 * and prints the values in hexadecimal.
 */
#include "launcher/foundation/zyl_ins_uuid.h"

#include <cstdint>
#include <cstdio>

#include "launcher/foundation/zyl_ins_exception.h"
#include "platform/random.h"

std::string ZYLInsUuid::Generate(bool upperCase) {
  // Eight 16-bit draws, as the text form has always been built.
  std::uint16_t draw[8];
  if (const platform::Error error = platform::FillRandom(draw, sizeof draw)) {
    throw ZYLInsException("getrandom failed.", error);
  }
  draw[3] = static_cast<std::uint16_t>((draw[3] & 0x0FFF) | 0x4000);  // version 4
  // The mask keeps fourteen bits: 0xFFFF becomes 0xBFFF and 0x0000 becomes 0x8000, so this group
  // starts with 8, 9, A or B.
  draw[4] = static_cast<std::uint16_t>((draw[4] & 0x3FFF) | 0x8000);  // variant bits 10
  const char* format = upperCase ? "%04X%04X-%04X-%04X-%04X-%04X%04X%04X" : "%04x%04x-%04x-%04x-%04x-%04x%04x%04x";
  // 32 digits, four hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, format, draw[0], draw[1], draw[2], draw[3], draw[4], draw[5], draw[6], draw[7]);
  return text;
}
