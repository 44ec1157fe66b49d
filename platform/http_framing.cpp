/*
 * Works out from an answer's header block and status how the end of its body is found.
 * ForEachValue walks the lines and passes matching values to a visitor, which has ForEachItem
 * split them at commas; a visitor answering false stops both walks. The pieces are views into the
 * caller's head, so that text must stay alive during the call. No state is kept between calls.
 */
#include "platform/http_framing.h"

namespace platform {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Folds `name` alone, so a capital in lowerName could never match.
bool SameName(std::string_view name, std::string_view lowerName) {
  if (name.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (LowerAscii(name[i]) != lowerName[i]) return false;
  }
  return true;
}

// Calls visit(value) for each header line named `lowerName`; stops when
// visit answers false and then answers false.
template <typename Visit>
bool ForEachValue(std::string_view head, std::string_view lowerName, Visit visit) {
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    const std::string_view line = head.substr(0, end);
    // Moves on before the line is judged, so the `continue` below cannot loop forever; a last line
    // without LF leaves head empty.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the status line, or no header at all
    if (SameName(TrimBlanks(line.substr(0, colon)), lowerName) && !visit(TrimBlanks(line.substr(colon + 1)))) {
      return false;
    }
  }
  return true;
}

// Calls visit(item) for each item of a comma-separated list, blanks trimmed.
template <typename Visit>
bool ForEachItem(std::string_view list, Visit visit) {
  for (;;) {
    const std::size_t comma = list.find(',');
    // Empty items are visited too: "5," gives "5" and then "", which ParseDecimal refuses.
    if (!visit(TrimBlanks(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool ParseDecimal(std::string_view text, std::uint64_t* value) {
  // The limit counts digits, not size, so twenty zeros are refused as well.
  if (text.empty() || text.size() > 19) return false;  // 19 digits cannot overflow 64 bits
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  *value = number;
  return true;
}

}  // namespace

bool HttpAnswerContentLength(std::string_view head, bool* present, std::uint64_t* length) {
  bool found = false;
  std::uint64_t agreed = 0;
  const bool valid = ForEachValue(head, "content-length", [&](std::string_view value) {
    return ForEachItem(value, [&](std::string_view item) {
      std::uint64_t number = 0;
      // `found` lets the first number pass uncompared; in "5, 48" the 5 becomes `agreed` and 48
      // then fails.
      if (!ParseDecimal(item, &number) || (found && number != agreed)) return false;
      found = true;
      agreed = number;
      return true;
    });
  });
  *present = found;
  *length = valid ? agreed : 0;
  // After a conflict *present can be true although the result is false, so callers test the result
  // first.
  return valid;
}

HttpAnswerFraming FrameHttpAnswer(std::string_view head, int status, bool answersHead) {
  HttpAnswerFraming out;
  // Decided before any header is read, so contradicting lengths cannot make these answers invalid.
  if (answersHead || (status >= 100 && status < 200) || status == 204 || status == 304) {
    out.framing = HttpBodyFraming::kNone;
    return out;
  }
  bool chunked = false;
  ForEachValue(head, "transfer-encoding", [&](std::string_view value) {
    ForEachItem(value, [&](std::string_view item) {
      chunked = chunked || SameName(item, "chunked");
      return true;
    });
    return true;
  });
  if (chunked) {
    out.framing = HttpBodyFraming::kChunked;
    return out;
  }
  bool present = false;
  // On failure out.length has been set to 0 and framing keeps its default.
  if (!HttpAnswerContentLength(head, &present, &out.length)) return out;  // kInvalid
  out.framing = present ? HttpBodyFraming::kLength : HttpBodyFraming::kToClose;
  return out;
}

}  // namespace platform
