// Counted UTF-16 texts in the shape COM hands them over (BSTR): the pointer
// is at the first unit, the text's length in bytes is the 32-bit value in the
// four bytes before it, and a NUL unit follows the units. The text may hold
// NUL units of its own; the length counts them. Only the two functions below
// make and free one.
#pragma once

#include <cstdint>

namespace platform {

using BSTR = char16_t*;

// A new counted text holding `count` units copied from `units` (zeros when
// `units` is null). Null when the memory is refused or count is too large.
BSTR AllocBSTR(const char16_t* units, std::uint32_t count);

// Frees a text made by AllocBSTR; null is allowed.
void FreeBSTR(BSTR text);

// Length in UTF-16 units (0 for null).
std::uint32_t BSTRLength(BSTR text);

}  // namespace platform
