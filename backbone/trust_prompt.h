// The question the helper puts to the person at the desktop when the daemon
// meets a web server it does not know: may the server be trusted as the
// encryption service of a web page?
//
// The server's address comes from a web page, so it is shown as data only:
// every control or invisible formatting character (line breaks, tabs,
// direction overrides) and every invalid byte becomes "?", and at most
// kMaxShownUrlCharacters characters are shown, so the address stands on its
// own line and cannot write the question's wording.
#pragma once

#include <cstddef>
#include <string>

namespace TrustPrompt {

inline constexpr const char* kCaption = "Vantorix Launcher";
inline constexpr std::size_t kMaxShownUrlCharacters = 256;

// The answers (the daemon reads them): trust for this request, trust and
// remember, refuse, and no answer to be had.
inline constexpr int kOnlyOnce = 42;
inline constexpr int kAlways = 43;
inline constexpr int kNo = 40;
inline constexpr int kFailed = 44;

// A question waits at most this long for its turn and its answer.
inline constexpr int kAnswerDeadlineSeconds = 120;

// The address as the question shows it (see above).
std::string ShownUrl(const std::string& url);

// The question's whole text for that address.
std::string Text(const std::string& url);

}  // namespace TrustPrompt
