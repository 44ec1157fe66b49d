// How the checker shows values that come from outside (file names, paths,
// manifest values) in its messages, console lines and report. A medium's
// names may hold any byte but "/" and NUL: shown raw, an escape sequence would
// reach the terminal, a line feed could fake a line of the checker's own, and
// a control character or a stray byte would make the XML report unreadable.
#pragma once

#include <string>

// The text with every byte that could change what a reader sees made visible:
// C0 control characters, DEL and bytes that are not part of well-formed UTF-8
// become \xNN (two upper-case hexadecimal digits). With keepLayout, line feeds
// and tabs stay as they are (for the checker's own texts, laid out with them).
std::string PrintableText(const std::string& text, bool keepLayout = false);

// True when the name is well-formed UTF-8 (no overlong forms, no surrogates)
// and holds no C0 control character and no DEL: a name that a manifest can
// carry and that every reader can show.
bool IsPrintableName(const std::string& name);
bool IsValidUtf8(const std::string& text);

// A value between two double-quote characters. A backslash or a double quote
// inside it is preceded by a backslash, and the rest is shown as PrintableText
// does, so the value always ends at the first double quote that has no
// backslash before it: a name such as a"b'c cannot be read two ways.
std::string Quoted(const std::string& text);
