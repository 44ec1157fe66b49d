#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"

#include <string>

#include "Sysweld/KX0HTTP.m/qal_sys_url.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

namespace {

constexpr std::string_view kMask = "***";
// What ends a URL or a query inside a trace line.
constexpr std::string_view kUrlDelimiters = " \t\r\"'<>";
// What ends a query: the same, and "#".
constexpr std::string_view kQueryEnd = " \t\r\"'<>#";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSecretHeader(std::string_view name) {
  for (const std::string_view secret : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization",
                                        "SecurityToken"}) {
    if (EqualsNoCase(name, secret)) return true;
  }
  return false;
}

bool IsSecretQueryName(std::string_view name) { return ZYLSysArgIsSecret(name) || EqualsNoCase(name, "tgt"); }

// The query from `begin` (just after its "?") to its end: each secret
// name=value pair keeps its name and "=".
std::size_t MaskQuery(std::string_view line, std::size_t begin, std::string& out) {
  // Every search stays inside the query, so a line of many queries is
  // masked in one pass.
  std::size_t end = line.find_first_of(kQueryEnd, begin);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view query = line.substr(0, end);
  std::size_t pair = begin;
  while (pair <= end) {
    std::size_t pairEnd = query.find('&', pair);
    if (pairEnd == std::string_view::npos) pairEnd = end;
    const std::string_view text = line.substr(pair, pairEnd - pair);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && IsSecretQueryName(text.substr(0, equals))) {
      out.append(text.substr(0, equals + 1));
      out.append(kMask);
    } else {
      out.append(text);
    }
    if (pairEnd < end) out += '&';
    pair = pairEnd + 1;
  }
  return end;
}

// Writes the line with the value that starts at `value` masked: the blanks
// before it and a closing "\r" stay.
void MaskValueFrom(std::string_view line, std::size_t value, std::string& out) {
  while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
  std::size_t valueEnd = line.size();
  if (valueEnd > value && line[valueEnd - 1] == '\r') --valueEnd;
  out.append(line.substr(0, value));
  if (valueEnd > value) out.append(kMask);
  out.append(line.substr(valueEnd));
}

// Masks one line; answers whether it was (the value of) a secret header, so
// that a folded continuation line of that header is masked too.
bool MaskLine(std::string_view line, bool afterSecretHeader, std::string& out) {
  if (afterSecretHeader && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    MaskValueFrom(line, 0, out);
    return true;
  }
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (IsSecretHeader(name)) {
      MaskValueFrom(line, colon + 1, out);
      return true;
    }
  }
  for (std::size_t i = 0; i < line.size();) {
    if (line.compare(i, 3, "://") == 0) {
      out.append("://");
      const std::size_t start = i + 3;
      // The authority never holds the next "://", so the scans stay linear.
      std::string_view authority = line.substr(start, QALSysUrlAuthorityEnd(line, start) - start);
      authority = authority.substr(0, authority.find_first_of(kUrlDelimiters));
      const std::size_t at = authority.rfind('@');
      if (at != std::string_view::npos) {
        out.append(kMask);
        i = start + at;  // the "@" and the host are copied from here
      } else {
        i = start;
      }
      continue;
    }
    if (line[i] == '?') {
      out += '?';
      i = MaskQuery(line, i + 1, out);
      continue;
    }
    out += line[i++];
  }
  return false;
}

}  // namespace

std::string QALHttpMaskForTrace(std::string_view text, QALHttpTraceKind kind) {
  if (kind == QALHttpTraceKind::kCookie) return text.empty() ? std::string() : std::string(kMask);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  bool afterSecretHeader = false;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    afterSecretHeader = MaskLine(text.substr(start, end - start), afterSecretHeader, out);
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}
