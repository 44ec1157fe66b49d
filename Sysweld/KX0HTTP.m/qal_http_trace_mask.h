// The stack's masking function: the one rule that keeps secrets out of the
// HTTP stack's trace lines. Every part of the stack passes header blocks,
// URLs and cookie texts through it before it traces them.
//
// In a trace text (kText), line by line (a line ends at "\n"):
// - a header line whose name is Cookie, Set-Cookie, Authorization,
//   Proxy-Authorization or SecurityToken (any case; blanks before the ":"
//   allowed) keeps its name, the ":" and the blanks after it, and its value
//   becomes "***" (a closing "\r" stays), and so does each folded
//   continuation line of it (a line that starts with a blank or a tab);
// - in every other line, each URL's user information becomes "***@"
//   ("https://***@host/"), and in every query (from a "?" to the next "#",
//   blank, quote, "<", ">" or line end) the value of each name=value pair
//   whose name is secret for the argument store (ZYLSysArgIsSecret:
//   passwords, users, tickets, security tokens) or is "tgt" becomes "***".
// A cookie text (kCookie: the value of a Cookie or Set-Cookie line on its own)
// becomes "***".
// Everything else stays byte for byte.
#pragma once

#include <string>
#include <string_view>

enum class QALHttpTraceKind { kText, kCookie };

std::string QALHttpMaskForTrace(std::string_view text, QALHttpTraceKind kind = QALHttpTraceKind::kText);
