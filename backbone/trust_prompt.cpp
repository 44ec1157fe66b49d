#include "backbone/trust_prompt.h"

#include <cstdint>

#include "platform/utf8.h"

namespace TrustPrompt {
namespace {

// Characters that move or hide text rather than show it: C0 and C1
// controls, DEL, the line and paragraph separators, the direction marks,
// embeddings, overrides and isolates, and the zero-width characters.
bool IsHidden(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
}

}  // namespace

std::string ShownUrl(const std::string& url) {
  std::string shown;
  const char* at = url.data();
  const char* const end = url.data() + url.size();
  std::size_t characters = 0;
  while (at < end) {
    if (characters == kMaxShownUrlCharacters) {
      shown += "\xE2\x80\xA6";  // an ellipsis: the address goes on
      break;
    }
    const Utf8::Decoded decoded = Utf8::Decode(at, end);
    if (!decoded.valid || IsHidden(decoded.code)) {
      shown += '?';
    } else {
      shown.append(at, decoded.length);
    }
    at += decoded.length;
    ++characters;
  }
  return shown;
}

std::string Text(const std::string& url) {
  return "An application is contacting the Vantorix Launcher, asking it to use the following URL as a trusted third "
         "party.\n\n\t" +
         ShownUrl(url) +
         "\n\n\tPlease confirm this URL corresponds to the Vantorix server you're currently connected to.";
}

}  // namespace TrustPrompt
